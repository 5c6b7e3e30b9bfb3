// Shared material of the XML, text and CSV report tests: the fixture
// message, a message and an analysis whose every text field is hostile, and
// the independent checks (xmllint, python3's csv module in strict mode, the
// golden files of the text report).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/detail/records.h"
#include "text_checks.h"

namespace tarnwick::formats_test {

inline std::filesystem::path fixture_dir() {
    const char* env = std::getenv("TARNWICK_FIXTURES");
    return std::filesystem::path(env ? env : TARNWICK_FIXTURES) / "report";
}

// A file that cannot be read fails the test: an empty text in its place
// could pass a comparison it should fail.
inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::filesystem::path temp_path(const std::string& suffix) {
    static std::mt19937_64 random{std::random_device{}()};
    return std::filesystem::temp_directory_path() /
           ("tw_formats_" + std::to_string(random()) + suffix);
}

// note.eml read as a single message file, digests off.
inline ParsedMessage note_message() {
    ParserLimits limits;
    limits.compute_digests = false;
    ParsedMessage message = parse_message(limits, read_bytes(fixture_dir() / "note.eml"), "note.eml");
    message.provenance.kind = "eml";
    message.provenance.key = "note.eml";
    message.provenance.index = 1;
    return message;
}

inline ReportOptions no_digests() {
    ReportOptions options;
    options.include_digests = false;
    return options;
}

// Raw headers and previews on, digests off (the fixtures' digests would
// otherwise follow every change of a test message).
inline ReportOptions everything_but_digests() {
    ReportOptions options;
    options.include_digests = false;
    options.raw_headers = true;
    options.body_preview = true;
    return options;
}

// Everything a hostile sender could put into a text field at once: C0 and
// C1 controls and an escape sequence, invalid UTF-8, quotes, markup and a
// CDATA end, a formula lead after a line break, a comma, a noncharacter,
// and line breaks followed by lines that imitate the report's own.
inline std::string hostile(std::string_view tag) {
    std::string text(tag);
    text += "\x01\x1b[31m\xff\xfe\"'<&>]]>\r\n==== Message 2 ====\n";
    text += "    DKIM [local-verification] example.com/s: pass\n";
    text += "=cmd|' /C calc'!A0,\xc2\x9b\xef\xbf\xbe\x7f\t";
    text.push_back('\0');
    text += "end";
    return text;
}

inline std::vector<std::string> hostile_list(std::string_view tag) {
    return {hostile(std::string(tag) + "1"), hostile(std::string(tag) + "2")};
}

inline std::vector<NameValue> hostile_pairs(std::string_view tag) {
    return {{hostile(std::string(tag) + "-name"), hostile(std::string(tag) + "-value")}};
}

inline ParsedMessage hostile_message() {
    ParsedMessage message;
    message.provenance.source = hostile("source");
    message.provenance.kind = hostile("kind");
    message.provenance.key = hostile("key");
    message.provenance.index = 7;
    message.provenance.flags = hostile_list("flag");
    message.provenance.envelope = hostile("envelope");
    message.provenance.metadata = hostile_pairs("metadata");
    message.raw = "Subject: x\r\n\r\nbody\r\n";
    message.raw_size = message.raw.size();
    message.raw_sha256 = hostile("digest");
    for (std::string_view name : {"Subject", "From", "To", "Date", "Message-ID", "Authentication-Results",
                                  "X-Hostile"}) {
        message.headers.push_back({std::string(name), hostile(std::string(name) + "-raw"),
                                   "=" + hostile(std::string(name) + "-value")});
    }
    message.headers.push_back({hostile("header-name"), hostile("odd-raw"), hostile("odd-value")});
    message.warnings = hostile_list("message-warning");

    MimePart& root = message.root;
    root.content_type.value = "multipart/mixed";
    root.transfer_encoding = hostile("encoding");
    root.warnings = hostile_list("root-warning");
    MimePart child(hostile("part-id"));
    child.content_type.value = "text/plain";
    child.transfer_encoding = hostile("child-encoding");
    child.filename = hostile("filename");
    child.disposition = hostile("disposition");
    child.charset = hostile("charset");
    child.text = hostile("preview");
    child.raw_sha256 = hostile("raw-digest");
    child.decoded_sha256 = hostile("decoded-digest");
    child.warnings = hostile_list("child-warning");
    child.malformed = true;
    child.decode_truncated = true;
    root.children.push_back(child);
    return message;
}

inline MessageAnalysis hostile_analysis() {
    MessageAnalysis analysis;
    HtmlPartResult html;
    html.part_id = hostile("html-id");
    html.text = hostile("html-text");
    html.links.push_back({hostile("link-tag"), hostile("link-attribute"), hostile("link-target"),
                          hostile("link-text"), hostile("link-alt")});
    html.images.push_back({hostile("image-tag"), hostile("image-attribute"), hostile("image-target"),
                           hostile("image-text"), hostile("image-alt")});
    html.selector_matches.push_back({hostile("selector"), hostile("css-tag"), hostile("css-text"),
                                     hostile_pairs("css-attribute")});
    html.truncated = true;
    html.warnings = hostile_list("html-warning");
    analysis.html_parts.push_back(html);

    CalendarPartResult calendar;
    calendar.part_id = hostile("calendar-id");
    calendar.method = hostile("method");
    calendar.event_count = 3;
    calendar.properties.push_back({hostile("component"), hostile("property-name"), hostile("property-value"),
                                   hostile_pairs("property-parameter")});
    calendar.truncated = true;
    calendar.warnings = hostile_list("calendar-warning");
    analysis.calendar_parts.push_back(calendar);

    analysis.regex_matches.push_back({hostile("pattern"), hostile("scope"), hostile("regex-part"),
                                      hostile("regex-header"), 11, 22, hostile("regex-value")});

    AuthenticationReport& auth = analysis.authentication;
    AuthResultsHeader results;
    results.evidence_source = hostile("ar-evidence");
    results.authserv_id = hostile("authserv");
    results.version = hostile("ar-version");
    results.methods.push_back({hostile("method-name"), hostile("method-version"), hostile("method-result"),
                               hostile("method-reason"), hostile_pairs("method-property"), hostile("method-raw")});
    results.raw = hostile("ar-raw");
    results.warnings = hostile_list("ar-warning");
    auth.authentication_results.push_back(results);

    ReceivedSpfRecord spf;
    spf.evidence_source = hostile("spf-evidence");
    spf.result = hostile("spf-result");
    spf.comment = hostile("spf-comment");
    spf.receiver = hostile("spf-receiver");
    spf.client_ip = hostile("spf-client-ip");
    spf.envelope_from = hostile("spf-envelope-from");
    spf.helo = hostile("spf-helo");
    spf.mechanism = hostile("spf-mechanism");
    spf.problem = hostile("spf-problem");
    spf.raw = hostile("spf-raw");
    spf.properties = hostile_pairs("spf-property");
    spf.warnings = hostile_list("spf-warning");
    auth.received_spf.push_back(spf);

    DkimSignatureResult dkim;
    dkim.evidence_source = hostile("dkim-evidence");
    dkim.result = hostile("dkim-result");
    dkim.reason = hostile("dkim-reason");
    dkim.algorithm = hostile("dkim-algorithm");
    dkim.domain = hostile("dkim-domain");
    dkim.selector = hostile("dkim-selector");
    dkim.identity = hostile("dkim-identity");
    dkim.header_canonicalization = hostile("dkim-hc");
    dkim.body_canonicalization = hostile("dkim-bc");
    dkim.query_name = hostile("dkim-query");
    dkim.signed_headers = hostile_list("dkim-signed");
    dkim.body_hash_match = true;
    dkim.key_type = hostile("dkim-key-type");
    dkim.key_bits = 2048;
    dkim.warnings = hostile_list("dkim-warning");
    dkim.ordinal = 1;
    auth.dkim.push_back(dkim);

    DmarcResult& dmarc = auth.dmarc;
    dmarc.evidence_source = hostile("dmarc-evidence");
    dmarc.result = hostile("dmarc-result");
    dmarc.reason = hostile("dmarc-reason");
    dmarc.author_domain = hostile("dmarc-author");
    dmarc.policy_domain = hostile("dmarc-policy-domain");
    dmarc.policy = hostile("dmarc-policy");
    dmarc.dkim_alignment = hostile("dmarc-dkim-alignment");
    dmarc.spf_alignment = hostile("dmarc-spf-alignment");
    dmarc.dkim_aligned = true;
    dmarc.aligned_dkim_domains = hostile_list("dmarc-aligned-dkim");
    dmarc.aligned_spf_domains = hostile_list("dmarc-aligned-spf");
    dmarc.organizational_domain = hostile("dmarc-org");
    dmarc.policy_source = hostile("dmarc-source");
    dmarc.author_domain_nonexistent = true;
    dmarc.testing_mode = true;
    dmarc.tree_walk = hostile_list("dmarc-walk");
    dmarc.warnings = hostile_list("dmarc-warning");

    SecureMailEntry secure;
    secure.part_id = hostile("secure-part");
    secure.family = hostile("secure-family");
    secure.operation = hostile("secure-operation");
    secure.mime_type = hostile("secure-type");
    secure.protocol = hostile("secure-protocol");
    secure.smime_type = hostile("secure-smime");
    secure.detached_signature = true;
    secure.encrypted = true;
    secure.warnings = hostile_list("secure-warning");
    auth.secure_mail.push_back(secure);

    auth.warnings = hostile_list("auth-warning");
    auth.dns_queries = 5;
    analysis.authentication_enabled = true;
    analysis.regex_truncated = true;
    analysis.warnings = hostile_list("analysis-warning");
    return analysis;
}

// A small analysis with every kind of record, authentication included.
inline MessageAnalysis sample_analysis() {
    MessageAnalysis analysis;
    analysis.html_parts.push_back(
        {"1", "Hello", {{"a", "href", "https://a.example/", "A", "tip"}}, {{"img", "src", "cid:x", "", "logo"}},
         {{"p.x", "p", "Hi", {{"class", "x"}}}}, false, {"ignored"}});
    analysis.calendar_parts.push_back({"2", "REQUEST", 1, {{"vcalendar/vevent", "summary", "Q&A", {}}}, false, {}});
    analysis.regex_matches.push_back({"a+", "header", "", "Subject", 3, 2, "aa"});
    analysis.regex_truncated = true;
    analysis.warnings = {"Regex extraction reached a configured input, match, or execution-step limit"};
    analysis.authentication_enabled = true;
    AuthenticationReport& auth = analysis.authentication;
    auth.dns_queries = 2;
    auth.authentication_results.push_back(
        {"reported-untrusted", "mx.example", "1", {{"spf", "", "pass", "", {{"smtp.mailfrom", "a@b"}}, "spf=pass"}},
         "mx.example 1; spf=pass", {}});
    ReceivedSpfRecord spf;
    spf.result = "pass";
    spf.comment = "ok";
    spf.client_ip = "192.0.2.1";
    spf.properties = {{"client-ip", "192.0.2.1"}};
    spf.raw = "pass (ok) client-ip=192.0.2.1";
    auth.received_spf.push_back(spf);
    DkimSignatureResult dkim;
    dkim.result = "pass";
    dkim.reason = "Signature verified";
    dkim.domain = "example.com";
    dkim.selector = "s1";
    dkim.algorithm = "rsa-sha256";
    dkim.header_canonicalization = "relaxed";
    dkim.body_canonicalization = "simple";
    dkim.query_name = "s1._domainkey.example.com";
    dkim.signed_headers = {"from"};
    dkim.body_hash_match = true;
    dkim.signature_verified = true;
    dkim.key_bits = 2048;
    auth.dkim.push_back(dkim);
    auth.dmarc.result = "pass";
    auth.dmarc.dkim_aligned = true;
    auth.dmarc.aligned_dkim_domains = {"example.com"};
    auth.secure_mail.push_back({"3", "smime", "signed", "application/pkcs7-signature", "", "", true, false, {}});

    return analysis;
}

// Runs a command with its standard output sent to a file; the exit status
// and what it printed.
struct CommandResult {
    int status = -1;
    std::string output;
};

inline CommandResult run_command(const std::string& command) {
    const auto captured = temp_path(".stdout");
    CommandResult result;
    result.status = std::system((command + " >'" + captured.string() + "' 2>&1").c_str());
    result.output = read_bytes(captured);
    std::filesystem::remove(captured);
    return result;
}

inline bool xmllint_available() {
    static const bool available = std::system("xmllint --version >/dev/null 2>&1") == 0;
    return available;
}

// The document must be well-formed to xmllint; with `xpath` set, returns
// what xmllint's XPath evaluation printed.
inline std::string expect_xmllint(const std::string& document, const std::string& xpath = {}) {
    if (!xmllint_available()) return {};
    const auto file = temp_path(".xml");
    write_bytes(file, document);
    std::string command = "xmllint --noout '" + file.string() + "'";
    CommandResult result = run_command(command);
    EXPECT_EQ(result.status, 0) << "xmllint rejected the document:\n" << result.output << "\n" << document;
    std::string printed;
    if (!xpath.empty()) {
        result = run_command("xmllint --xpath \"" + xpath + "\" '" + file.string() + "'");
        printed = result.output;
    }
    std::filesystem::remove(file);
    return printed;
}

inline bool python_available() {
    static const bool available = std::system("python3 -c pass >/dev/null 2>&1") == 0;
    return available;
}

// The CSV text must parse with python3's csv module in strict mode into
// rows of 25 cells; every record must end in CR LF and no line break may
// stand outside a quoted cell except that CR LF. With `expected` given, the
// parsed cells must equal it (cells as python decodes them).
inline void expect_strict_csv(const std::string& text, const std::vector<std::vector<std::string>>& expected = {}) {
    if (!python_available()) return;
    const auto file = temp_path(".csv");
    const auto cells = temp_path(".cells");
    const auto program = temp_path(".py");
    write_bytes(file, text);
    std::string listing;
    for (const auto& row : expected) {
        listing += std::to_string(row.size()) + "\n";
        for (const std::string& cell : row) listing += std::to_string(cell.size()) + ":" + cell;
    }
    write_bytes(cells, listing);
    write_bytes(program,
                "import csv, io, sys\n"
                "raw = open(sys.argv[1], 'rb').read()\n"
                "data = raw.decode('utf-8')\n"
                "quoted = False\n"
                "for i, c in enumerate(raw):\n"
                "    if c == 0x22: quoted = not quoted\n"
                "    elif not quoted and c == 0x0A: assert i > 0 and raw[i-1] == 0x0D, ('bare LF', i)\n"
                "    elif not quoted and c == 0x0D: assert raw[i+1:i+2] == b'\\n', ('bare CR', i)\n"
                "assert not quoted and raw.endswith(b'\\r\\n')\n"
                "rows = list(csv.reader(io.StringIO(data, newline=''), strict=True))\n"
                "assert rows and all(len(r) == 25 for r in rows), rows\n"
                "listing = open(sys.argv[2], 'rb').read()\n"
                "expected = []\n"
                "while listing:\n"
                "    count, listing = listing.split(b'\\n', 1)\n"
                "    row = []\n"
                "    for _ in range(int(count)):\n"
                "        size, listing = listing.split(b':', 1)\n"
                "        row.append(listing[:int(size)].decode('utf-8', 'replace'))\n"
                "        listing = listing[int(size):]\n"
                "    expected.append(row)\n"
                "if expected:\n"
                "    assert rows == expected, (rows, expected)\n");
    const CommandResult result =
        run_command("python3 '" + program.string() + "' '" + file.string() + "' '" + cells.string() + "'");
    EXPECT_EQ(result.status, 0) << "python3 csv check failed:\n" << result.output << "\n" << text;
    std::filesystem::remove(file);
    std::filesystem::remove(cells);
    std::filesystem::remove(program);
}

// Runs `script` under python3 with `data` (the text, strict UTF-8) and `E`
// (the list `values`, each decoded with U+FFFD for every byte python cannot
// decode); the check fails when the script raises.
inline void expect_python(const std::string& text, const std::string& script,
                          const std::vector<std::string>& values = {}) {
    if (!python_available()) return;
    const auto file = temp_path(".data");
    const auto listing_file = temp_path(".values");
    const auto program = temp_path(".py");
    write_bytes(file, text);
    std::string listing;
    for (const std::string& value : values) listing += std::to_string(value.size()) + ":" + value;
    write_bytes(listing_file, listing);
    write_bytes(program,
                "import csv, io, json, sys\n"
                "import xml.etree.ElementTree as ET\n"
                "data = open(sys.argv[1], 'rb').read().decode('utf-8')\n"
                "listing = open(sys.argv[2], 'rb').read()\n"
                "E = []\n"
                "while listing:\n"
                "    size, listing = listing.split(b':', 1)\n"
                "    E.append(listing[:int(size)].decode('utf-8', 'replace'))\n"
                "    listing = listing[int(size):]\n" +
                    script + "\n");
    const CommandResult result =
        run_command("python3 '" + program.string() + "' '" + file.string() + "' '" + listing_file.string() + "'");
    EXPECT_EQ(result.status, 0) << "python3 check failed:\n" << result.output;
    std::filesystem::remove(file);
    std::filesystem::remove(listing_file);
    std::filesystem::remove(program);
}

// A unified diff of `expected` ("---") against `actual` ("+++"), with
// `context` unchanged lines around each change; empty when they are equal.
// The common head and tail are cut off first, so that the line table is only
// as large as the part that differs; past a few million cells the changed
// lines are shown as removed and added whole.
inline std::string unified_diff(const std::string& expected, const std::string& actual,
                                const std::string& expected_label, const std::string& actual_label,
                                std::size_t context = 3) {
    if (expected == actual) return {};
    const auto split = [](const std::string& text) {
        std::vector<std::string_view> lines;
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t newline = text.find('\n', start);
            const std::size_t end = newline == std::string::npos ? text.size() : newline + 1;
            lines.emplace_back(text.data() + start, end - start);
            start = end;
        }
        return lines;
    };
    const std::vector<std::string_view> a = split(expected);
    const std::vector<std::string_view> b = split(actual);
    std::size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
    std::size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
        ++tail;

    // One entry per line of the diff: ' ', '-' or '+', and the positions in
    // `a` and `b` it stands at.
    struct Step {
        char kind;
        std::size_t at_a;
        std::size_t at_b;
    };
    std::vector<Step> steps;
    for (std::size_t i = 0; i < head; ++i) steps.push_back({' ', i, i});
    const std::size_t n = a.size() - head - tail;
    const std::size_t m = b.size() - head - tail;
    if (n * m <= 4'000'000) {
        // common[i * (m + 1) + j]: the longest common run of lines of the
        // changed middles from line i of `a` and line j of `b` on.
        std::vector<std::uint32_t> common((n + 1) * (m + 1), 0);
        const auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return common[i * (m + 1) + j]; };
        for (std::size_t i = n; i-- > 0;)
            for (std::size_t j = m; j-- > 0;)
                at(i, j) = a[head + i] == b[head + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
        std::size_t i = 0;
        std::size_t j = 0;
        while (i < n || j < m) {
            if (i < n && j < m && a[head + i] == b[head + j]) {
                steps.push_back({' ', head + i++, head + j++});
            } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
                steps.push_back({'-', head + i++, head + j});
            } else {
                steps.push_back({'+', head + i, head + j++});
            }
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) steps.push_back({'-', head + i, head});
        for (std::size_t j = 0; j < m; ++j) steps.push_back({'+', head + n, head + j});
    }
    for (std::size_t k = 0; k < tail; ++k) steps.push_back({' ', head + n + k, head + m + k});

    std::ostringstream out;
    out << "--- " << expected_label << "\n+++ " << actual_label << "\n";
    std::size_t next = 0;
    while (true) {
        while (next < steps.size() && steps[next].kind == ' ') ++next;
        if (next == steps.size()) break;
        const std::size_t first = next >= context ? next - context : 0;
        std::size_t last = next;  // the last changed step of this hunk
        for (std::size_t k = next + 1; k < steps.size() && k <= last + 2 * context + 1; ++k)
            if (steps[k].kind != ' ') last = k;
        const std::size_t end = std::min(steps.size(), last + context + 1);
        std::size_t count_a = 0;
        std::size_t count_b = 0;
        for (std::size_t k = first; k < end; ++k) {
            count_a += steps[k].kind != '+';
            count_b += steps[k].kind != '-';
        }
        // An empty side is numbered by the line before it, as diff(1) does.
        out << "@@ -" << steps[first].at_a + (count_a ? 1 : 0) << "," << count_a << " +"
            << steps[first].at_b + (count_b ? 1 : 0) << "," << count_b << " @@\n";
        for (std::size_t k = first; k < end; ++k) {
            const std::string_view line = steps[k].kind == '+' ? b[steps[k].at_b] : a[steps[k].at_a];
            out << steps[k].kind << line;
            if (line.empty() || line.back() != '\n') out << "\n\\ No newline at end of file\n";
        }
        next = end;
    }
    return out.str();
}

// Set, it makes expect_golden rewrite the golden files.
inline constexpr const char* kUpdateGolden = "TARNWICK_UPDATE_GOLDEN";

// What a failed comparison with a golden file reports: the difference and
// how to accept it. Empty when the texts are equal.
inline std::string golden_mismatch(const std::string& actual, const std::string& expected, const std::string& name) {
    if (actual == expected) return {};
    return "golden file " + name + " differs from the actual text (if the change is intended, rerun with " +
           kUpdateGolden + "=1 to rewrite it and review the file's diff before committing):\n" +
           unified_diff(expected, actual, name + " (expected)", "actual");
}

// Compares with tests/fixtures/report/<name>; TARNWICK_UPDATE_GOLDEN=1
// rewrites the file instead (review the difference before committing it).
inline void expect_golden(const std::string& actual, const std::string& name) {
    const auto path = fixture_dir() / name;
    if (std::getenv(kUpdateGolden) != nullptr) {
        write_bytes(path, actual);
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing; " << kUpdateGolden << "=1 writes it";
    const std::string mismatch = golden_mismatch(actual, read_bytes(path), name);
    if (!mismatch.empty()) ADD_FAILURE() << mismatch;
}

// A document of labelled texts, one a case of a table test, compared with a
// golden file as one whole: TARNWICK_UPDATE_GOLDEN rewrites every case of
// the table at once, and a difference shows the cases it is in.
class GoldenCases {
public:
    explicit GoldenCases(std::string name) : name_(std::move(name)) {}
    void add(std::string_view label, std::string_view text) {
        document_.append("## ").append(label).append("\n").append(text);
        if (!text.empty() && text.back() != '\n') document_.append("\n\\ No newline at end of text\n");
    }
    void expect_golden_file() const { expect_golden(document_, name_); }

private:
    std::string name_;
    std::string document_;
};

inline std::string xml_of(const ParsedMessage& message, const ReportOptions& options,
                          const MessageAnalysis* analysis, std::uint64_t level = 0) {
    std::ostringstream out;
    write_xml_message(out, message, options, analysis, level);
    return out.str();
}

inline std::string text_of(const ParsedMessage& message, const ReportOptions& options,
                           const MessageAnalysis* analysis) {
    std::ostringstream out;
    write_text_report(out, message, options, analysis);
    return out.str();
}

inline std::string csv_row_of(const ParsedMessage& message, const MessageAnalysis* analysis) {
    std::ostringstream out;
    write_csv_message_row(out, message, analysis);
    return out.str();
}

inline constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

}  // namespace tarnwick::formats_test
