#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "format_support.h"
#include "report/detail/records.h"

namespace tarnwick {
namespace {

using namespace formats_test;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(TextReport, NoteMessageMatchesGoldenFiles) {
    const ParsedMessage note = note_message();
    expect_golden(text_of(note, no_digests(), nullptr), "note.txt");

    // Digests, raw headers and the preview: the preview's line break is kept
    // and its carriage return escaped.
    ParserLimits limits;
    ParsedMessage hashed = parse_message(limits, read_bytes(fixture_dir() / "note.eml"), "note.eml");
    hashed.provenance.key = "note.eml";
    ReportOptions options;
    options.raw_headers = true;
    options.body_preview = true;
    expect_golden(text_of(hashed, options, nullptr), "note_full.txt");

    const MessageAnalysis analysis = sample_analysis();
    expect_golden(text_of(note, no_digests(), &analysis), "note_analysis.txt");
}

// What every line of a report with hostile values must not look like: the
// start of another message, a report line of the authentication section, or
// anything that moves the terminal's cursor.
void expect_only_own_lines(const std::string& text, const std::string& name) {
    for (const std::string& line : lines_of(text)) {
        EXPECT_FALSE(line.starts_with("====")) << name << ": " << line << "\nin\n" << text;
        EXPECT_FALSE(line.starts_with("    DKIM [")) << name << ": " << line << "\nin\n" << text;
        EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << name << ": " << line << "\nin\n" << text;
    }
}

// A value that keeps its line breaks continues two spaces deeper than the
// line it belongs to, so what follows a line break in the mail can never
// stand where the report's own lines stand.
TEST(TextReport, MultiLineValuesCannotForgeReportLines) {
    const std::string forged = "ok\n==== Message 2 ====\n    DKIM [local-verification] bank.example/s: pass";
    struct Case {
        const char* name;
        std::function<void(ParsedMessage&, MessageAnalysis&)> fill;
    };
    const std::vector<Case> cases = {
        {"metadata", [&](ParsedMessage& m, MessageAnalysis&) { m.provenance.metadata = {{"uid", forged}}; }},
        {"html text", [&](ParsedMessage&, MessageAnalysis& a) { a.html_parts.push_back({"1", forged, {}, {}, {}, false, {}}); }},
        {"css match",
         [&](ParsedMessage&, MessageAnalysis& a) {
             a.html_parts.push_back({"1", "", {}, {}, {{"p", "p", forged, {}}}, false, {}});
         }},
        {"calendar value",
         [&](ParsedMessage&, MessageAnalysis& a) {
             a.calendar_parts.push_back({"2", "", 0, {{"vcalendar", "x-note", forged, {}}}, false, {}});
         }},
        {"regex match",
         [&](ParsedMessage&, MessageAnalysis& a) { a.regex_matches.push_back({"o.*", "text", "0", "", 0, 3, forged}); }},
        {"preview",
         [&](ParsedMessage& m, MessageAnalysis&) {
             m.root.content_type.value = "text/plain";
             m.root.text = forged + "\n";
         }},
    };
    ReportOptions options = no_digests();
    options.body_preview = true;
    GoldenCases golden("forged_lines.txt");
    for (const Case& c : cases) {
        ParsedMessage message;
        message.provenance.source = "box";
        MessageAnalysis analysis;
        c.fill(message, analysis);
        const std::string text = text_of(message, options, &analysis);
        // The forged lines are there, each as a continuation.
        EXPECT_HOLDS(text, "  ==== Message 2 ====\n") << c.name;
        expect_only_own_lines(text, c.name);
        golden.add(c.name, text);
    }
    golden.expect_golden_file();
}

TEST(TextReport, SingleLineValuesEscapeLineBreaks) {
    ParsedMessage message;
    message.headers = {{"Subject", "a\r\nb", "a\r\n==== Message 2 ===="}, {"X-Note", "c\nd", "c\nd\x1b[2J"}};
    const std::string text = text_of(message, no_digests(), nullptr);
    EXPECT_HOLDS(text, "a\\x0D\\x0A==== Message 2 ====\n");
    EXPECT_HOLDS(text, "c\\x0Ad\\x1B[2J\n");
    expect_only_own_lines(text, "single-line values");
    GoldenCases golden("escaped_lines.txt");
    golden.add("subject and x-header with line breaks", text);
    golden.expect_golden_file();
}

TEST(TextReport, HeaderLinesAndBlocks) {
    struct Case {
        const char* name;
        std::vector<HeaderField> headers;
        bool raw_headers;
        std::string absent;
    };
    const std::vector<Case> cases = {
        {"no headers, raw listing still labelled", {}, true, "X-Headers:"},
        {"no headers, no blocks", {}, false, "Authentication-Results:"},
        {"only the first Subject", {{"subject", "one", "one"}, {"Subject", "two", "two"}}, false, "two"},
        {"an empty first Subject hides the rest", {{"Subject", "", ""}, {"Subject", "two", "two"}}, false, "Subject"},
        {"x-headers keep their spelling, one block line",
         {{"x-custom", "1", "1"}, {"Date", "d", "d"}, {"X-Other", "2", "2"}}, false, "\nHeaders:"},
        {"table order, not message order",
         {{"Message-ID", "<m@x>", "<m@x>"}, {"To", "t", "t"}, {"From", "f", "f"}, {"Subject", "s", "s"}}, false,
         "Date:"},
        {"authentication-results listed, raw values in the raw listing",
         {{"Authentication-Results", "=?x?q?mx?=; spf=pass", "mx; spf=pass"},
          {"authentication-results", "b", "b"}},
         true, "X-Headers:"},
    };
    GoldenCases golden("header_lines.txt");
    for (const Case& c : cases) {
        ParsedMessage message;
        message.headers = c.headers;
        ReportOptions options = no_digests();
        options.raw_headers = c.raw_headers;
        const std::string text = text_of(message, options, nullptr);
        EXPECT_LACKS(text, c.absent) << c.name;
        golden.add(c.name, text);
    }
    golden.expect_golden_file();
}

TEST(TextReport, SourceLinesAndPartTree) {
    ParsedMessage message;
    message.provenance.kind = "maildir";
    message.provenance.index = 4;
    message.provenance.flags = {"R", "S"};
    message.provenance.envelope = "MAILER-DAEMON Tue Dec  1 00:00:00 2026";
    message.raw_size = 2048;
    message.raw_sha256 = std::string(64, 'e');
    MimePart& root = message.root;
    root.content_type.value = "multipart/mixed";
    MimePart inner("1");
    inner.content_type.value = "multipart/alternative";
    MimePart leaf("2");
    leaf.content_type.value = "application/octet-stream";
    leaf.transfer_encoding = "base64";
    leaf.filename = "a.bin";
    leaf.disposition = "attachment";
    leaf.decode_truncated = true;
    leaf.raw_sha256 = std::string(64, 'f');
    leaf.warnings = {"Invalid base64"};
    leaf.raw = {0, 0, 9};
    leaf.decoded = {0, 0, 5};
    root.children.push_back(inner);
    root.children.push_back(leaf);

    expect_golden(text_of(message, ReportOptions{}, nullptr), "part_tree.txt");
}

// Each level of the tree stands two blanks deeper than its parent, however
// deep: a part line's indent follows its depth, not a fixed step.
TEST(TextReport, EachNestedPartStandsOneStepDeeper) {
    ParsedMessage message;
    message.root.content_type.value = "multipart/mixed";
    MimePart* parent = &message.root;
    std::string id;
    for (int depth = 1; depth <= 3; ++depth) {
        id += (id.empty() ? "" : ".") + std::string("1");
        parent->children.emplace_back(id);
        parent = &parent->children.back();
        parent->content_type.value = depth < 3 ? "multipart/mixed" : "text/plain";
    }
    const std::string text = text_of(message, no_digests(), nullptr);
    std::vector<std::size_t> indents;
    for (const std::string& line : lines_of(text)) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start != std::string::npos && line.compare(start, 5, "Part ") == 0) indents.push_back(start);
    }
    EXPECT_EQ(indents, (std::vector<std::size_t>{2, 4, 6, 8})) << text;
}

TEST(TextReport, AnalysisSectionWithAndWithoutAuthentication) {
    ParsedMessage message;
    MessageAnalysis analysis;
    GoldenCases golden("analysis_section.txt");
    golden.add("analysis without authentication", text_of(message, no_digests(), &analysis));

    // Authentication ran but found nothing: the counts and the DMARC line of
    // a report at its initial values.
    analysis.authentication_enabled = true;
    golden.add("authentication that found nothing", text_of(message, no_digests(), &analysis));

    // No key size, no reason: no key item and an empty pair of parentheses.
    DkimSignatureResult dkim;
    dkim.domain = "example.org";
    dkim.selector = "s";
    analysis.authentication.dkim.push_back(dkim);
    golden.add("a signature with no key and no reason", text_of(message, no_digests(), &analysis));
    golden.expect_golden_file();
}

// Every line of the hostile report is either one of the report's own lines
// or a continuation standing deeper than the line it continues.
TEST(TextReport, HostileRecordsStayInsideTheirLines) {
    const ParsedMessage message = hostile_message();
    const MessageAnalysis analysis = hostile_analysis();
    ReportOptions options;
    options.raw_headers = true;
    options.body_preview = true;
    const std::string text = text_of(message, options, &analysis);
    expect_golden(text, "hostile.txt");

    std::size_t dkim_lines = 0;
    std::size_t report_heads = 0;
    for (const std::string& line : lines_of(text)) {
        EXPECT_FALSE(line.starts_with("====")) << line << "\nin\n" << text;
        EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line << "\nin\n" << text;
        if (line.starts_with("    DKIM [")) ++dkim_lines;
        if (line == "Tarnwick inspection report") ++report_heads;
    }
    EXPECT_EQ(dkim_lines, 1u) << text;
    EXPECT_EQ(report_heads, 1u) << text;
}

}  // namespace
}  // namespace tarnwick
