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

// A value that keeps its line breaks continues two spaces deeper than the
// line it belongs to, so what follows a line break in the mail can never
// stand where the report's own lines stand.
TEST(TextReport, MultiLineValuesCannotForgeReportLines) {
    const std::string forged = "ok\n==== Message 2 ====\n    DKIM [local-verification] bank.example/s: pass";
    struct Case {
        const char* name;
        std::function<void(ParsedMessage&, MessageAnalysis&)> fill;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"metadata", [&](ParsedMessage& m, MessageAnalysis&) { m.provenance.metadata = {{"uid", forged}}; },
         "Source metadata:\n  uid: ok\n    ==== Message 2 ====\n"
         "        DKIM [local-verification] bank.example/s: pass\n"},
        {"html text", [&](ParsedMessage&, MessageAnalysis& a) { a.html_parts.push_back({"1", forged, {}, {}, {}, false, {}}); },
         "  HTML part 1:\n    Text: ok\n      ==== Message 2 ====\n"
         "          DKIM [local-verification] bank.example/s: pass\n"},
        {"css match",
         [&](ParsedMessage&, MessageAnalysis& a) {
             a.html_parts.push_back({"1", "", {}, {}, {{"p", "p", forged, {}}}, false, {}});
         },
         "  HTML part 1:\n    CSS p -> <p> ok\n      ==== Message 2 ====\n"
         "          DKIM [local-verification] bank.example/s: pass\n"},
        {"calendar value",
         [&](ParsedMessage&, MessageAnalysis& a) {
             a.calendar_parts.push_back({"2", "", 0, {{"vcalendar", "x-note", forged, {}}}, false, {}});
         },
         "  Calendar part 2: method=, events=0\n    vcalendar/x-note: ok\n      ==== Message 2 ====\n"
         "          DKIM [local-verification] bank.example/s: pass\n"},
        {"regex match",
         [&](ParsedMessage&, MessageAnalysis& a) { a.regex_matches.push_back({"o.*", "text", "0", "", 0, 3, forged}); },
         "  Regex o.* [text] offset=0 length=3: ok\n    ==== Message 2 ====\n"
         "        DKIM [local-verification] bank.example/s: pass\n"},
        {"preview",
         [&](ParsedMessage& m, MessageAnalysis&) {
             m.root.content_type.value = "text/plain";
             m.root.text = forged + "\n";
         },
         "  Part 0: text/plain, encoding=7bit, raw=0 bytes, decoded=0 bytes\n    Preview: ok\n"
         "      ==== Message 2 ====\n          DKIM [local-verification] bank.example/s: pass\n      \n"},
    };
    ReportOptions options = no_digests();
    options.body_preview = true;
    for (const Case& c : cases) {
        ParsedMessage message;
        message.provenance.source = "box";
        MessageAnalysis analysis;
        c.fill(message, analysis);
        const std::string text = text_of(message, options, &analysis);
        EXPECT_NE(text.find(c.expected), std::string::npos) << c.name << ":\n" << text;
        for (const std::string& line : lines_of(text)) {
            EXPECT_FALSE(line.starts_with("====")) << c.name;
            EXPECT_FALSE(line.starts_with("    DKIM [")) << c.name;
        }
    }
}

TEST(TextReport, SingleLineValuesEscapeLineBreaks) {
    ParsedMessage message;
    message.headers = {{"Subject", "a\r\nb", "a\r\n==== Message 2 ===="}, {"X-Note", "c\nd", "c\nd\x1b[2J"}};
    const std::string text = text_of(message, no_digests(), nullptr);
    EXPECT_NE(text.find("\nSubject: a\\x0D\\x0A==== Message 2 ====\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nX-Headers:\n  X-Note: c\\x0Ad\\x1B[2J\n"), std::string::npos) << text;
}

TEST(TextReport, HeaderLinesAndBlocks) {
    struct Case {
        const char* name;
        std::vector<HeaderField> headers;
        bool raw_headers;
        std::string present;
        std::string absent;
    };
    const std::vector<Case> cases = {
        {"no headers, raw listing still labelled", {}, true, "Attachments: 0\nHeaders:\nMIME structure:\n", "X-Headers:"},
        {"no headers, no blocks", {}, false, "Attachments: 0\nMIME structure:\n", "Authentication-Results:"},
        {"only the first Subject", {{"subject", "one", "one"}, {"Subject", "two", "two"}}, false,
         "\nSubject: one\n", "two"},
        {"an empty first Subject hides the rest", {{"Subject", "", ""}, {"Subject", "two", "two"}}, false,
         "Attachments: 0\nMIME structure:\n", "Subject"},
        {"x-headers keep their spelling, one block line",
         {{"x-custom", "1", "1"}, {"Date", "d", "d"}, {"X-Other", "2", "2"}}, false,
         "\nDate: d\nX-Headers:\n  x-custom: 1\n  X-Other: 2\nMIME structure:\n", "\nHeaders:"},
        {"table order, not message order",
         {{"Message-ID", "<m@x>", "<m@x>"}, {"To", "t", "t"}, {"From", "f", "f"}, {"Subject", "s", "s"}}, false,
         "\nSubject: s\nFrom: f\nTo: t\nMessage-ID: <m@x>\n", "Date:"},
        {"authentication-results listed, raw values in the raw listing",
         {{"Authentication-Results", "=?x?q?mx?=; spf=pass", "mx; spf=pass"},
          {"authentication-results", "b", "b"}},
         true,
         "Authentication-Results:\n  mx; spf=pass\n  b\nHeaders:\n  Authentication-Results: =?x?q?mx?=; spf=pass\n"
         "  authentication-results: b\n",
         "X-Headers:"},
    };
    for (const Case& c : cases) {
        ParsedMessage message;
        message.headers = c.headers;
        ReportOptions options = no_digests();
        options.raw_headers = c.raw_headers;
        const std::string text = text_of(message, options, nullptr);
        EXPECT_NE(text.find(c.present), std::string::npos) << c.name << ":\n" << text;
        EXPECT_EQ(text.find(c.absent), std::string::npos) << c.name << ":\n" << text;
    }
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
    MimePart leaf("1.1");
    leaf.content_type.value = "application/octet-stream";
    leaf.transfer_encoding = "base64";
    leaf.filename = "a.bin";
    leaf.disposition = "attachment";
    leaf.decode_truncated = true;
    leaf.raw_sha256 = std::string(64, 'f');
    leaf.warnings = {"Invalid base64"};
    leaf.raw = {0, 0, 9};
    leaf.decoded = {0, 0, 5};
    inner.children.push_back(leaf);
    root.children.push_back(inner);

    const std::string text = text_of(message, ReportOptions{}, nullptr);
    const std::string expected =
        "Tarnwick inspection report\n"
        "Source: standard input\n"
        "Source kind: maildir\n"
        "Source record: 4\n"
        "Source flags: R S\n"
        "Mbox envelope: MAILER-DAEMON Tue Dec  1 00:00:00 2026\n"
        "Raw message size: 2048 bytes (2.000 KiB)\n"
        "Raw message SHA-256: " + std::string(64, 'e') + "\n"
        "MIME parts: 3\n"
        "Attachments: 1\n"
        "MIME structure:\n"
        "  Part 0: multipart/mixed, encoding=7bit, raw=0 bytes, decoded=0 bytes\n"
        "    raw-sha256=\n"
        "    decoded-sha256=\n"
        "    Part 1: multipart/alternative, encoding=7bit, raw=0 bytes, decoded=0 bytes\n"
        "      raw-sha256=\n"
        "      decoded-sha256=\n"
        "      Part " "1.1: application/octet-stream, encoding=base64, raw=9 bytes, decoded=5 bytes "
        "[decode-truncated], filename=a.bin, disposition=attachment, attachment=yes\n"
        "        raw-sha256=" + std::string(64, 'f') + "\n"
        "        decoded-sha256=\n"
        "        Warning: Invalid base64\n";
    EXPECT_EQ(text, expected);
}

TEST(TextReport, AnalysisSectionWithAndWithoutAuthentication) {
    ParsedMessage message;
    MessageAnalysis analysis;
    const std::string section = "Structured analysis:\n  HTML links: 0\n  HTML images: 0\n  Calendar events: 0\n"
                                "  Regex matches: 0\n";
    std::string text = text_of(message, no_digests(), &analysis);
    EXPECT_TRUE(text.ends_with("decoded=0 bytes\n" + section)) << text;

    // Authentication ran but found nothing: the counts and the DMARC line of
    // a report at its initial values.
    analysis.authentication_enabled = true;
    text = text_of(message, no_digests(), &analysis);
    EXPECT_TRUE(text.ends_with(section +
                               "  Authentication-Results headers: 0\n"
                               "  Received-SPF headers: 0\n"
                               "  DKIM signatures checked: 0\n"
                               "  DMARC [local-evaluation]: not-checked policy=none dkim=relaxed/unaligned "
                               "spf=relaxed/unaligned\n"))
        << text;

    // No key size, no reason: no key item and an empty pair of parentheses.
    DkimSignatureResult dkim;
    dkim.domain = "example.org";
    dkim.selector = "s";
    analysis.authentication.dkim.push_back(dkim);
    text = text_of(message, no_digests(), &analysis);
    EXPECT_NE(text.find("\n    DKIM [local-verification] example.org/s: not-checked algorithm= canonicalization=/ "
                        "body-hash=no-match signature=not-verified ()\n"),
              std::string::npos)
        << text;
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
        EXPECT_FALSE(line.starts_with("====")) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos);
        EXPECT_EQ(line.find('\x1b'), std::string::npos);
        if (line.starts_with("    DKIM [")) ++dkim_lines;
        if (line == "Tarnwick inspection report") ++report_heads;
    }
    EXPECT_EQ(dkim_lines, 1u);
    EXPECT_EQ(report_heads, 1u);
}

}  // namespace
}  // namespace tarnwick
