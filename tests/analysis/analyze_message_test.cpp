// The analysis driver: what it visits, in which order, under which label.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/analysis.h"

namespace tarnwick {
namespace {

// 0 multipart/mixed { 1 text/plain, 2 TEXT/HTML, 3 text/calendar, 4 image/png,
// 5 message/rfc822 { 5.1 text/plain } }; every text holds "key".
const char* const kMessage =
    "Subject: key one\r\n"
    "X-Key: key two key\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
    "\r\n"
    "--b\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "plain key\r\n"
    "--b\r\n"
    "Content-Type: TEXT/HTML\r\n"
    "\r\n"
    "<p>key</p>\r\n"
    "--b\r\n"
    "Content-Type: text/calendar\r\n"
    "\r\n"
    "BEGIN:VCALENDAR key\r\n"
    "--b\r\n"
    "Content-Type: image/png\r\n"
    "\r\n"
    "key\r\n"
    "--b\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "Subject: inner key\r\n"
    "\r\n"
    "inner key\r\n"
    "--b--\r\n";

// Each call parses kMessage afresh. The image part holds "key" too, so a scan that strayed outside
// the text, HTML and header sources would show up as an extra match in the expected lists.
ParsedMessage message() { return parse_message(ParserLimits{}, kMessage, "test.eml"); }

// scope/part/header@offset for each match, in order.
std::vector<std::string> where(const MessageAnalysis& analysis) {
    std::vector<std::string> out;
    // A body match has an empty header name and a header match an empty part id, so the blank
    // field tells them apart: "text/1/@6" against "header//X-Key@8".
    for (const RegexMatch& match : analysis.regex_matches)
        out.push_back(match.scope + "/" + match.part_id + "/" + match.header_name + "@" + std::to_string(match.offset));
    return out;
}

TEST(AnalyzeMessage, NothingAskedGivesTheDefaultRecord) {
    AnalysisOptions options;
    options.auth.native_dns = false;
    options.max_regex_matches = 0;  // no limit is looked at either
    const MessageAnalysis analysis = analyze_message(message(), options);
    EXPECT_TRUE(analysis.html_parts.empty());
    EXPECT_TRUE(analysis.calendar_parts.empty());
    EXPECT_TRUE(analysis.regex_matches.empty());
    EXPECT_FALSE(analysis.authentication_enabled);
    // A match limit of 0 does not count as already reached when there is no pattern to run, so
    // neither the cut flag nor its warning appears.
    EXPECT_FALSE(analysis.regex_truncated);
    EXPECT_TRUE(analysis.warnings.empty());
    EXPECT_EQ(analysis.authentication.dmarc.result, "not-checked");
}

TEST(AnalyzeMessage, ScopesChooseThePartsAndTheirLabels) {
    const ParsedMessage parsed = message();
    struct Case {
        RegexScope scope;
        std::vector<std::string> expected;
    };
    // Offsets count from the start of each part's own text: "key" follows the six bytes of "plain
    // " in part 1, and the sixteen of "BEGIN:VCALENDAR " in part 3. The calendar counts as text
    // here, while the HTML part is left to its own scope although its type is text/html as well.
    const std::vector<std::string> texts = {"text/1/@6", "text/3/@16", "text/5.1/@6"};
    // Only the outer message's fields are scanned; the embedded "Subject: inner key" gives no
    // entry. Offsets are relative to the field's value, so "key two key" matches at 0 and 8.
    const std::vector<std::string> headers = {"header//Subject@0", "header//X-Key@0", "header//X-Key@8"};
    // Body parts come in tree order whatever their label, which puts the HTML match between two
    // text ones, and the header matches follow after the last part.
    std::vector<std::string> all = {"text/1/@6", "html/2/@3", "text/3/@16", "text/5.1/@6"};
    all.insert(all.end(), headers.begin(), headers.end());
    const Case cases[] = {
        {RegexScope::text, texts},
        {RegexScope::html, {"html/2/@3"}},
        {RegexScope::headers, headers},
        {RegexScope::all, all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.scope));
        AnalysisOptions options;
        options.regex = {"key"};
        options.regex_scope = c.scope;
        const MessageAnalysis analysis = analyze_message(parsed, options);
        EXPECT_EQ(where(analysis), c.expected);
        EXPECT_FALSE(analysis.regex_truncated);
        EXPECT_TRUE(analysis.warnings.empty());
        EXPECT_TRUE(analysis.html_parts.empty());  // the HTML analysis was not asked for
    }
}

TEST(AnalyzeMessage, HeaderMatchesComeFieldByFieldThenPatternByPattern) {
    AnalysisOptions options;
    options.regex = {"two", "k.y"};
    options.regex_scope = RegexScope::headers;
    // With case ignored, "k.y" would also match the "Key" of the name X-Key if names were scanned;
    // the expected list has only the two lower-case matches from its value.
    options.regex_ignore_case = true;
    const MessageAnalysis analysis = analyze_message(message(), options);
    std::vector<std::string> seen;
    for (const RegexMatch& match : analysis.regex_matches) seen.push_back(match.header_name + ":" + match.pattern + ":" + match.value);
    // Within a field the pattern order beats the position: in "key two key" the match of "two" at
    // offset 4 is listed before the "key" at offset 0, because "two" is the first pattern.
    EXPECT_EQ(seen, (std::vector<std::string>{"Subject:k.y:key", "X-Key:two:two", "X-Key:k.y:key", "X-Key:k.y:key"}));
}

TEST(AnalyzeMessage, LimitWarningOnceAndLast) {
    AnalysisOptions options;
    options.regex = {"e", "k"};
    options.regex_scope = RegexScope::all;
    // "e" and "k" each match once in "plain key" and again in "<p>key</p>", so the first two parts
    // already offer four matches and the limit of three is passed with more parts and the headers
    // still to come.
    options.max_regex_matches = 3;
    const MessageAnalysis analysis = analyze_message(message(), options);
    EXPECT_EQ(analysis.regex_matches.size(), 3u);
    EXPECT_TRUE(analysis.regex_truncated);
    EXPECT_EQ(analysis.warnings,
              (std::vector<std::string>{"Regex extraction reached a configured input, match, or execution-step limit"}));

    // The match limit is raised out of reach so that only the input limit can set the flag. It
    // cuts several parts and fields, yet the warning must still appear once.
    options.max_regex_matches = 1000;
    options.max_regex_input_bytes = 2;  // every scanned text is longer
    const MessageAnalysis cut = analyze_message(message(), options);
    EXPECT_TRUE(cut.regex_truncated);
    EXPECT_EQ(cut.warnings.size(), 1u);
}

// The cut flag means a match was left out: a list filled exactly by the
// first part stays unflagged when nothing after it (a later part, the header
// scan, a later pattern) holds one more match, and is flagged when one does.
TEST(AnalyzeMessage, AFullListIsCutOnlyWhenOneMoreMatchExists) {
    struct Case {
        const char* name;
        std::string subject;
        std::string second_part;
        std::vector<std::string> patterns;
        RegexScope scope;
        bool truncated;
    };
    // The first part's text, "inv 1 inv 2", gives this pattern exactly two matches, which fills
    // the limit of 2 set below; each case then varies what is left to find.
    const std::vector<std::string> inv = {"inv [0-9]"};
    const Case cases[] = {
        {"later part, none in it", "none", "none", inv, RegexScope::text, false},
        {"later part, one in it", "none", "inv 3", inv, RegexScope::text, true},
        {"header scan, none in it", "none", "none", inv, RegexScope::all, false},
        {"header scan, one in it", "inv 9", "none", inv, RegexScope::all, true},
        {"later pattern, none", "none", "none", {"inv [0-9]", "zzz"}, RegexScope::all, false},
        {"later pattern, one more", "none", "none", {"inv [0-9]", "inv"}, RegexScope::text, true},
        {"later pattern, one more in a later part", "none", "n", {"inv [0-9]", "n"}, RegexScope::text, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = "Subject: " + c.subject +
                                 "\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                                 "--b\r\nContent-Type: text/plain\r\n\r\ninv 1 inv 2\r\n"
                                 "--b\r\nContent-Type: text/plain\r\n\r\n" +
                                 c.second_part + "\r\n--b--\r\n";
        AnalysisOptions options;
        options.regex = c.patterns;
        options.regex_scope = c.scope;
        options.max_regex_matches = 2;
        const MessageAnalysis analysis = analyze_message(parse_message(ParserLimits{}, text, "t.eml"), options);
        // This must stop the test on failure, since the next check indexes the second match.
        ASSERT_EQ(analysis.regex_matches.size(), 2u);
        // The kept matches are the first ones found, so whatever a later part, header or pattern
        // adds cannot displace "inv 2".
        EXPECT_EQ(analysis.regex_matches[1].value, "inv 2");
        EXPECT_EQ(analysis.regex_truncated, c.truncated);
        EXPECT_EQ(analysis.warnings.size(), c.truncated ? 1u : 0u);
    }
}

TEST(AnalyzeMessage, AuthenticationRunsForEachOfItsSwitches) {
    const ParsedMessage parsed = message();
    for (int which = 0; which < 4; ++which) {
        AnalysisOptions options;
        options.regex = {"zzz"};
        // The pattern matches nothing, so the single warning expected below can come only from
        // this input limit; a warning from authentication would raise the count to two.
        options.max_regex_input_bytes = 1;  // the limit warning is added after authentication
        // The pointers refer to this round's options, so the array has to be rebuilt inside the
        // loop. Each round turns on one switch, which proves that any of the four is enough alone.
        bool* switches[] = {&options.auth.authres, &options.auth.verify_dkim, &options.auth.evaluate_dmarc,
                            &options.auth.secure_mail};
        *switches[which] = true;
        const MessageAnalysis analysis = analyze_message(parsed, options);
        EXPECT_TRUE(analysis.authentication_enabled);
        EXPECT_EQ(analysis.warnings.size(), 1u);
    }
}

}  // namespace
}  // namespace tarnwick
