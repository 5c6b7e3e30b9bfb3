// The driver's HTML and calendar steps: which parts they visit, in which
// order, and the selector errors that fail the whole message.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/analysis.h"

namespace tarnwick {
namespace {

// 0 multipart/mixed { 1 text/html (2 links), 2 TEXT/HTML (none),
// 3 multipart/alternative { 3.1 Text/Calendar (3 events), 3.2 text/html (5 links) } }
const char* const kMessage =
    "Subject: parts\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
    "\r\n"
    "--b\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<p class=x><a href=1>one</a> <a href=2>two</a></p>\r\n"
    "--b\r\n"
    "Content-Type: TEXT/HTML\r\n"
    "\r\n"
    "<p>no links</p>\r\n"
    "--b\r\n"
    "Content-Type: multipart/alternative; boundary=\"c\"\r\n"
    "\r\n"
    "--c\r\n"
    "Content-Type: Text/Calendar; method=REQUEST\r\n"
    "\r\n"
    "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nSUMMARY:a\\, b\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"
    "--c\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<a href=a>1</a><a href=b>2</a><a href=c>3</a><a href=d>4</a><a href=e class=x>5</a>\r\n"
    "--c--\r\n"
    "--b--\r\n";

// Parses the fixture afresh on each call with default limits, so every analysis starts from its
// own message and no test depends on an earlier one.
ParsedMessage message() { return parse_message(ParserLimits{}, kMessage, "test.eml"); }

// Pre-order puts a container before its children and goes through them left to right, so the text
// parts come as 1, 2, 3.1, 3.2. The HTML list therefore goes from 2 to 3.2, as 3.1 lands in the
// calendar list. The mixed-case content types in the fixture must be recognised as well.
TEST(ContentAnalysis, EveryHtmlAndCalendarPartInPreOrder) {
    AnalysisOptions options;
    options.html_inventory = true;
    options.calendar = true;
    const MessageAnalysis analysis = analyze_message(message(), options);
    ASSERT_EQ(analysis.html_parts.size(), 3u);
    EXPECT_EQ(analysis.html_parts[0].part_id, "1");
    EXPECT_EQ(analysis.html_parts[1].part_id, "2");
    EXPECT_EQ(analysis.html_parts[2].part_id, "3.2");
    // The sum over all HTML parts: 2 + 0 + 5 = 7. Part 2 has no links but still has an entry in
    // html_parts.
    EXPECT_EQ(analysis.html_link_count(), 7u);
    EXPECT_EQ(analysis.html_parts[0].text, "");  // html_text is off
    ASSERT_EQ(analysis.calendar_parts.size(), 1u);
    EXPECT_EQ(analysis.calendar_parts[0].part_id, "3.1");
    EXPECT_EQ(analysis.calendar_parts[0].method, "REQUEST");
    EXPECT_EQ(analysis.calendar_event_count(), 3u);
    // BEGIN and END lines are not reported as properties, so only SUMMARY is left. The message
    // holds a backslash before the comma, and the expected value shows it unescaped.
    ASSERT_EQ(analysis.calendar_parts[0].properties.size(), 1u);
    EXPECT_EQ(analysis.calendar_parts[0].properties[0].value, "a, b");
    EXPECT_TRUE(analysis.warnings.empty());
}

// Turns on one analysis at a time. The earlier result is overwritten on each round, so every block
// must check its own result before the next call.
TEST(ContentAnalysis, SwitchesDecideWhichAnalysesRun) {
    AnalysisOptions calendar_only;
    calendar_only.calendar = true;
    MessageAnalysis analysis = analyze_message(message(), calendar_only);
    EXPECT_TRUE(analysis.html_parts.empty());
    EXPECT_EQ(analysis.calendar_parts.size(), 1u);

    AnalysisOptions text_only;
    text_only.html_text = true;
    analysis = analyze_message(message(), text_only);
    ASSERT_EQ(analysis.html_parts.size(), 3u);
    EXPECT_EQ(analysis.html_parts[0].text, "one two");
    EXPECT_EQ(analysis.html_parts[1].text, "no links");
    // Part 1 does hold two links, but they are only collected with html_inventory, so the count
    // stays 0 here.
    EXPECT_EQ(analysis.html_link_count(), 0u);
    EXPECT_TRUE(analysis.calendar_parts.empty());

    AnalysisOptions selector_only;
    // A selector is enough to get HTML results, without either HTML switch. All three parts are
    // listed, even part 2, which has no match.
    selector_only.css = {".x"};
    analysis = analyze_message(message(), selector_only);
    ASSERT_EQ(analysis.html_parts.size(), 3u);
    ASSERT_EQ(analysis.html_parts[0].selector_matches.size(), 1u);
    EXPECT_EQ(analysis.html_parts[0].selector_matches[0].text, "one two");
    ASSERT_EQ(analysis.html_parts[2].selector_matches.size(), 1u);
    EXPECT_EQ(analysis.html_parts[2].selector_matches[0].tag, "a");
    EXPECT_EQ(analysis.html_parts[2].selector_matches[0].text, "5");
    EXPECT_EQ(analysis.html_parts[0].text, "");

    // regex alone still scans HTML parts but makes no HTML result
    AnalysisOptions regex_only;
    // The word occurs once in the HTML parts, in the "no links" paragraph of part 2, which gives
    // the single match.
    regex_only.regex = {"links"};
    regex_only.regex_scope = RegexScope::html;
    analysis = analyze_message(message(), regex_only);
    EXPECT_TRUE(analysis.html_parts.empty());
    EXPECT_EQ(analysis.regex_matches.size(), 1u);
}

// The message has no HTML part, so an error can only arise if the selectors are compiled before
// any part is looked at. Compiling them on the first HTML part instead would let a bad selector
// pass unnoticed here.
TEST(ContentAnalysis, BadSelectorFailsTheMessageBeforeAnyPart) {
    const ParsedMessage plain = parse_message(ParserLimits{}, "Subject: x\r\n\r\nno html here\r\n", "plain.eml");
    // A valid selector does not rescue a bad one after it, as "p" before "div p" shows. With two
    // bad ones the first is reported: "[x" gives the unclosed bracket message and "#" is not
    // mentioned.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{""}, "CSS selector cannot be empty"},
        {{"p", "div p"},
         "Unsupported CSS selector syntax; M3 supports one simple selector without combinators or pseudo-classes: "
         "div p"},
        {{"[x", "#"}, "Unclosed CSS attribute selector"},
    };
    for (const auto& [selectors, text] : cases) {
        AnalysisOptions options;
        options.css = selectors;
        try {
            analyze_message(plain, options);
            // Reached only when nothing was thrown. ADD_FAILURE does not stop the test, so the
            // remaining cases still run.
            ADD_FAILURE() << text;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), text);
        }
    }
}

}  // namespace
}  // namespace tarnwick
