// One message and one analysis whose every text field is hostile, through
// every report format: each output must parse with an independent reader
// and give back each field whole, in its own place.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "format_support.h"
#include "report/detail/records.h"

namespace tarnwick {
namespace {

using namespace formats_test;

// Turns on the raw header values and body previews, which are off by default, and leaves the other
// options at their initial values, digests included. Only the JSON test varies pretty; the XML
// test passes true both times.
ReportOptions everything_on(bool pretty) {
    ReportOptions options;
    options.raw_headers = true;
    options.body_preview = true;
    options.pretty_json = pretty;
    return options;
}

// The values the readers must give back, in this order, as E[0], E[1], ...
std::vector<std::string> probe_values() {
    // Both Python scripts address these values by position, so a new one belongs at the end;
    // inserting it earlier would shift the later E[n] in both scripts. E[2] starts with an equals
    // sign that JSON and XML must return unchanged, while the CSV test expects an apostrophe
    // before it.
    return {
        hostile("source"),          hostile("kind"),           "=" + hostile("Subject-value"),
        hostile("dkim-reason"),     hostile("dkim-domain"),    hostile("html-text"),
        hostile("regex-value"),     hostile("property-value"), hostile("css-text"),
        hostile("dmarc-result"),    hostile("header-name"),    hostile("metadata-value"),
        hostile("method-property-value"),
    };
}

TEST(HostileRecords, JsonGivesEveryFieldBack) {
    const ParsedMessage message = hostile_message();
    const MessageAnalysis analysis = hostile_analysis();
    for (bool pretty : {true, false}) {
        // A new stream for each layout keeps the output to one JSON document, since json.loads
        // rejects a second document after the first.
        std::ostringstream out;
        write_json_message(out, message, everything_on(pretty), &analysis);
        // The script reads the report as data and the probe values as E. The length check on dkim
        // matters because a value that broke out of its string could add a second entry while the
        // first still compared equal.
        expect_python(out.str(),
                      "d = json.loads(data)\n"
                      "a = d['analysis']\n"
                      "auth = a['authentication']\n"
                      "assert d['source'] == E[0] and d['source_kind'] == E[1]\n"
                      "assert d['headers'][0]['value'] == E[2]\n"
                      "assert len(auth['dkim']) == 1 and auth['dkim'][0]['reason'] == E[3]\n"
                      "assert auth['dkim'][0]['domain'] == E[4]\n"
                      "assert a['html_parts'][0]['text'] == E[5]\n"
                      "assert a['regex_matches'][0]['value'] == E[6]\n"
                      "assert a['calendar_parts'][0]['properties'][0]['value'] == E[7]\n"
                      "assert a['html_parts'][0]['selector_matches'][0]['text'] == E[8]\n"
                      "assert auth['dmarc']['result'] == E[9]\n"
                      "assert d['headers'][-1]['name'] == E[10]\n"
                      "assert d['source_metadata'][0]['value'] == E[11]\n"
                      "m = auth['authentication_results'][0]['methods'][0]\n"
                      "assert m['properties'][0]['value'] == E[12]\n",
                      probe_values());
    }
}

// XML has no way to carry C0 controls (other than TAB, LF and CR) or
// U+FFFE/U+FFFF: they are dropped or replaced, and everything else comes
// back exactly.
TEST(HostileRecords, XmlIsWellFormedAndGivesEveryFieldBack) {
    const ParsedMessage message = hostile_message();
    const MessageAnalysis analysis = hostile_analysis();
    // At level 0 the message element is the root of the document; at level 1 it sits inside a
    // wrapper that the test writes itself, because xml_of returns the message alone.
    for (std::uint64_t level : {0u, 1u}) {
        std::string document(kXmlDeclaration);
        if (level == 1) document += "<tarnwick-results>\n";
        document += xml_of(message, everything_on(true), &analysis, level);
        if (level == 1) document += "</tarnwick-results>\n";
        expect_xmllint(document);
        // X applies the losses XML forces to the expected side only: U+0001 disappears, U+FFFE
        // becomes U+FFFD, and TAB, LF and CR stay. A CR in a value must therefore be written as a
        // character reference, since an XML parser turns a literal CR into LF. findall does not
        // count the root itself, hence the added term in the message count. Of the two part
        // elements, one is directly under the message and the other lies deeper.
        expect_python(document,
                      "def X(s):\n"
                      "    return ''.join('\\ufffd' if c in '\\ufffe\\uffff' else c for c in s\n"
                      "                   if ord(c) >= 0x20 or c in '\\t\\n\\r')\n"
                      "root = ET.fromstring(data)\n"
                      "m = root if root.tag == 'message' else root.find('message')\n"
                      "assert len(root.findall('.//message')) + (root.tag == 'message') == 1\n"
                      "auth = m.find('analysis/authentication')\n"
                      "assert m.find('source').text == X(E[0]) and m.get('source-kind') == X(E[1])\n"
                      "assert m.find('headers/header/value').text == X(E[2])\n"
                      "dkim = auth.findall('dkim')\n"
                      "assert len(dkim) == 1 and dkim[0].find('reason').text == X(E[3])\n"
                      "assert dkim[0].get('domain') == X(E[4])\n"
                      "html = m.find('analysis/html-part')\n"
                      "assert html.find('text').text == X(E[5])\n"
                      "assert m.find('analysis/regex-match').text == X(E[6])\n"
                      "assert m.find('analysis/calendar-part/property').text == X(E[7])\n"
                      "assert html.find('css-match/text').text == X(E[8])\n"
                      "assert len(auth.findall('dmarc')) == 1 and auth.find('dmarc').get('result') == X(E[9])\n"
                      "assert m.findall('headers/header')[-1].get('name') == X(E[10])\n"
                      "assert m.find('source-metadata/item').text == X(E[11])\n"
                      "p = auth.find('authentication-results/method/property')\n"
                      "assert p.get('value') == X(E[12])\n"
                      "assert len(m.findall('.//part')) == 2 and len(m.findall('part')) == 1\n",
                      probe_values());
    }
}

TEST(HostileRecords, CsvRowHasItsCellsInPlace) {
    const ParsedMessage message = hostile_message();
    const MessageAnalysis analysis = hostile_analysis();
    std::ostringstream out;
    write_csv_header(out);
    // The same message is written with and without an analysis, so the two rows may differ only in
    // cells that come from the analysis.
    write_csv_message_row(out, message, &analysis);
    write_csv_message_row(out, message, nullptr);
    const std::vector<std::string> columns = {
        "record_type", "source_index", "source_kind", "source", "source_key", "message_id", "date", "from", "to",
        "subject", "raw_size", "raw_sha256", "part_count", "attachment_count", "warning_count", "html_link_count",
        "html_image_count", "calendar_event_count", "regex_match_count", "authentication_results_count",
        "received_spf_count", "dkim_count", "dmarc_result", "secure_mail_count", "error"};
    // Spreadsheets take a cell that starts with an equals sign as a formula, so the CSV writer is
    // expected to put an apostrophe first and leave the rest of the value unchanged.
    auto header_cell = [](const std::string& name) { return "'=" + hostile(name + "-value"); };
    std::vector<std::string> with_analysis = {
        "message", "7", hostile("kind"), hostile("source"), hostile("key"), header_cell("Message-ID"),
        header_cell("Date"), header_cell("From"), header_cell("To"), header_cell("Subject"), "20", hostile("digest"),
        "2", "1", "2", "1", "1", "3", "1", "1", "1", "1", hostile("dmarc-result"), "1", ""};
    std::vector<std::string> without_analysis = with_analysis;
    // Counting from zero, cells 15 to 21 run from html_link_count to dkim_count and read 0 without
    // an analysis. Cell 22, dmarc_result, is then empty, not the "not-checked" that an analysis
    // without authentication gives, and cell 23 is secure_mail_count.
    for (std::size_t i = 15; i <= 21; ++i) without_analysis[i] = "0";
    without_analysis[22] = "";
    without_analysis[23] = "0";
    expect_strict_csv(out.str(), {columns, with_analysis, without_analysis});
}

// A new analysis, and one on which authentication ran but found nothing,
// hold the report's initial values; every format shows them the same way.
TEST(HostileRecords, InitialValuesOfAnUnauthenticatedReport) {
    // No member is set, so the expectations below read the defaults of the types themselves.
    const MessageAnalysis analysis;
    const AuthenticationReport& auth = analysis.authentication;
    EXPECT_FALSE(analysis.authentication_enabled);
    EXPECT_FALSE(analysis.regex_truncated);
    EXPECT_TRUE(analysis.html_parts.empty() && analysis.calendar_parts.empty() && analysis.regex_matches.empty() &&
                analysis.warnings.empty());
    EXPECT_TRUE(auth.authentication_results.empty() && auth.received_spf.empty() && auth.dkim.empty() &&
                auth.secure_mail.empty() && auth.warnings.empty());
    EXPECT_EQ(auth.dns_queries, 0u);
    const DmarcResult& dmarc = auth.dmarc;
    // The empty strings are worth checking too, because the JSON report prints these members even
    // when they hold nothing.
    const std::vector<std::pair<std::string, std::string>> fields = {
        {dmarc.evidence_source, "local-evaluation"}, {dmarc.result, "not-checked"}, {dmarc.policy, "none"},
        {dmarc.dkim_alignment, "relaxed"},           {dmarc.spf_alignment, "relaxed"}, {dmarc.reason, ""},
        {dmarc.author_domain, ""},                   {dmarc.policy_domain, ""},    {dmarc.organizational_domain, ""},
        {dmarc.policy_source, ""},
    };
    for (const auto& [value, expected] : fields) EXPECT_EQ(value, expected);
    EXPECT_FALSE(dmarc.dkim_aligned || dmarc.spf_aligned || dmarc.author_domain_nonexistent || dmarc.testing_mode);
    EXPECT_TRUE(dmarc.aligned_dkim_domains.empty() && dmarc.aligned_spf_domains.empty() && dmarc.tree_walk.empty() &&
                dmarc.warnings.empty());
    const DkimSignatureResult dkim;
    EXPECT_EQ(dkim.evidence_source, "local-verification");
    EXPECT_EQ(dkim.result, "not-checked");
    EXPECT_EQ(dkim.key_type, "rsa");
    // Records that hold what a message header claims start as reported-untrusted, whereas the DKIM
    // and DMARC results above start with a local source, so a reader of the report can tell
    // claimed results from computed ones.
    EXPECT_EQ(AuthResultsHeader{}.evidence_source, "reported-untrusted");
    EXPECT_EQ(ReceivedSpfRecord{}.evidence_source, "reported-untrusted");

    // Not enabled: no authentication in XML or text; CSV still reads the
    // initial DMARC result; JSON carries the object with its initial values.
    ParsedMessage message;
    const std::string xml = xml_of(message, no_digests(), &analysis);
    EXPECT_LACKS(xml, "<authentication");
    const std::string text = text_of(message, no_digests(), &analysis);
    EXPECT_LACKS(text, "DMARC");
    // The row ends with dmarc_result, secure_mail_count and error. The error cell is empty, so the
    // last comma stands directly before the CR LF.
    EXPECT_TRUE(csv_row_of(message, &analysis).ends_with(",not-checked,0,\r\n"));
    std::ostringstream json;
    write_json_message(json, message, no_digests(), &analysis);
    // The dm after the last comparison is Python's assertion message, so a mismatch prints the
    // whole dmarc object.
    expect_python(json.str(),
                  "a = json.loads(data)['analysis']\n"
                  "assert a['authentication_enabled'] is False\n"
                  "auth = a['authentication']\n"
                  "assert auth['dns_queries'] == 0 and auth['dkim'] == [] and auth['secure_mail'] == []\n"
                  "dm = auth['dmarc']\n"
                  "assert (dm['evidence_source'], dm['result'], dm['policy'], dm['dkim_alignment'],\n"
                  "        dm['spf_alignment'], dm['dkim_aligned']) == ('local-evaluation', 'not-checked', 'none',\n"
                  "        'relaxed', 'relaxed', False), dm\n");
}

}  // namespace
}  // namespace tarnwick
