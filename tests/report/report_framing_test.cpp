/*
 * Pins the bytes a report writer puts around and between records in JSON, JSON Lines, XML, text
 * and CSV. A full run calls begin_run, then the calls for each record, then end_run, all appending
 * to one string that is compared with the expected report. The expected JSON messages come from
 * write_json_message, so those tests cover the framing and not the content of a message. Some JSON
 * and CSV output also goes through the python oracle.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "python_oracle.h"
#include "report/detail/records.h"

namespace tarnwick {
namespace {

// Built by hand, without parsing. `index` appears both as the source index and in the key: 3 gives
// new/3.
ParsedMessage maildir_message(std::uint64_t index) {
    ParsedMessage message;
    message.raw = "Subject: x\r\n\r\n";
    message.raw_size = message.raw.size();
    message.provenance.source = "box";
    message.provenance.kind = "maildir";
    message.provenance.key = "new/" + std::to_string(index);
    message.provenance.index = index;
    message.headers = {{"Subject", "x", "x"}};
    return message;
}

// The expected error records repeat these values letter for letter, so a change here has to be
// made in each of them.
Provenance failed_record() {
    Provenance record;
    record.index = 2;
    record.kind = "maildir";
    record.source = "box";
    record.key = "new/b";
    return record;
}

// No format escapes anything in this text, so it appears unchanged in each expected report.
// kErrorObject spells it out again.
const std::string kBudgetError = "Global input-byte budget exceeded";

// Plays the run of the worked examples: record 1 parsed, record 2 failed
// under --continue-on-error, record 3 parsed; returns the report bytes. The
// text and XML runs stand a short line in for each message's own bytes.
std::string three_record_run(OutputFormat format, bool pretty) {
    ReportOptions options;
    options.pretty_json = pretty;
    // Has to be the same as in record_json, or the messages of a JSON run would differ from the
    // expected ones.
    options.include_digests = false;
    std::string out;
    // One writer serves the whole run because it keeps state between calls, such as whether a text
    // banner needs a blank line before it.
    const std::unique_ptr<ReportWriter> writer = make_report_writer(format, options, true);
    writer->begin_run(out);
    for (std::uint64_t index = 1; index <= 3; ++index) {
        if (index == 2) {
            // No separator call comes first: error_record brings its own banner, and a separator
            // here would add a message banner for record 2.
            writer->error_record(out, failed_record(), kBudgetError);
            continue;
        }
        const ParsedMessage message = maildir_message(index);
        if (format == OutputFormat::text) {
            writer->separator(out, RecordKind::message, index);
            out += "report " + std::to_string(index) + "\n";
        } else if (format == OutputFormat::xml) {
            writer->separator(out, RecordKind::message, index);
            // The indent is written here; the separator call before it adds no bytes to the XML.
            out += "  <message source-index=\"" + std::to_string(index) + "\"/>\n";
        } else if (format != OutputFormat::csv) {
            // For JSON and JSON Lines the writer places commas and line breaks itself, without a
            // separator call. CSV enters no branch, so its run holds just the header and the error
            // row.
            writer->message_record(out, message, nullptr);
        }
    }
    writer->end_run(out);
    return out;
}

// Renders the message alone with no line break after it; the tests add the brackets, commas and
// line breaks they expect from the writer.
std::string record_json(std::uint64_t index, bool pretty) {
    ReportOptions options;
    options.pretty_json = pretty;
    options.include_digests = false;
    std::ostringstream out;
    write_json_message(out, maildir_message(index), options, nullptr);
    return out.str();
}

const std::string kErrorObject =
    R"({"record_type":"error","source":"box","source_kind":"maildir","source_key":"new/b","source_index":2,)"
    R"("error":"Global input-byte budget exceeded"})";

TEST(ReportFraming, JsonArrayAroundMessagesAndErrors) {
    const std::string pretty = three_record_run(OutputFormat::json, true);
    EXPECT_EQ(pretty, "[\n" + record_json(1, true) + ",\n" + kErrorObject + ",\n" + record_json(3, true) + "\n]\n");
    const std::string compact = three_record_run(OutputFormat::json, false);
    EXPECT_EQ(compact, "[" + record_json(1, false) + "," + kErrorObject + "," + record_json(3, false) + "]\n");
    // The first line feed is also the last byte, so the compact array is a single line.
    EXPECT_EQ(compact.find('\n'), compact.size() - 1);
    // The stricter layout checks cannot be used: the error object stays on one line between
    // indented messages, and compact_exact allows no line feed after the array.
    oracle::expect_python_json(pretty, oracle::JsonCheck::parses);
    oracle::expect_python_json(compact, oracle::JsonCheck::parses);
}

TEST(ReportFraming, JsonLinesRecordsAndErrors) {
    // Pretty printing is asked for but must have no effect, since a record spread over several
    // lines would break the rule of one document per line.
    const std::string lines = three_record_run(OutputFormat::jsonl, true);
    EXPECT_EQ(lines, record_json(1, false) + "\n" + kErrorObject + "\n" + record_json(3, false) + "\n");
    oracle::expect_python_json(lines, oracle::JsonCheck::lines);
}

TEST(ReportFraming, XmlRootAroundMessagesAndErrors) {
    EXPECT_EQ(three_record_run(OutputFormat::xml, true),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<tarnwick-results>\n"
              "  <message source-index=\"1\"/>\n"
              "  <error source-index=\"2\" source-kind=\"maildir\" source=\"box\" source-key=\"new/b\">"
              "Global input-byte budget exceeded</error>\n"
              "  <message source-index=\"3\"/>\n"
              "</tarnwick-results>\n");
}

// The blank line before message 3 comes from that message's separator, because message 1 succeeded
// earlier. The error block itself ends after its Error line.
TEST(ReportFraming, TextBannersAndErrorBlock) {
    EXPECT_EQ(three_record_run(OutputFormat::text, true),
              "==== Message 1 ====\n"
              "report 1\n"
              "==== Message 2 ERROR ====\n"
              "Source: box\n"
              "Error: Global input-byte budget exceeded\n"
              "\n"
              "==== Message 3 ====\n"
              "report 3\n");
}

// An error row keeps every column: text columns the failure cannot fill are empty, the raw size
// and the counts are 0, and the error text comes last.
TEST(ReportFraming, CsvHeaderAndErrorRow) {
    const std::string csv = three_record_run(OutputFormat::csv, true);
    EXPECT_EQ(csv,
              "record_type,source_index,source_kind,source,source_key,message_id,date,from,to,subject,raw_size,"
              "raw_sha256,part_count,attachment_count,warning_count,html_link_count,html_image_count,"
              "calendar_event_count,regex_match_count,authentication_results_count,received_spf_count,dkim_count,"
              "dmarc_result,secure_mail_count,error\r\n"
              "error,2,maildir,box,new/b,,,,,,0,,0,0,0,0,0,0,0,0,0,0,,0,Global input-byte budget exceeded\r\n");
    // 25 is the number of names in the header. A new column changes it here and in
    // HostileTextIsEscapedForEachFormat, along with the literals of both tests.
    oracle::expect_python_csv(csv, 25);
}

TEST(ReportFraming, RunsWithoutRecordsAndSingleRecordModes) {
    struct FramingCase {
        OutputFormat format;
        bool pretty;
        bool multi_record;
        std::string expected;
    };
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // An empty pretty array has one line feed between its brackets, not two, so the line break
    // that follows the last record must depend on there being one. Single-record XML keeps its
    // declaration but gets no root element.
    const std::vector<FramingCase> cases = {
        {OutputFormat::json, true, true, "[\n]\n"},
        {OutputFormat::json, false, true, "[]\n"},
        {OutputFormat::json, true, false, ""},
        {OutputFormat::jsonl, true, true, ""},
        {OutputFormat::text, true, true, ""},
        {OutputFormat::xml, true, true, declaration + "<tarnwick-results>\n</tarnwick-results>\n"},
        {OutputFormat::xml, true, false, declaration},
    };
    for (const FramingCase& c : cases) {
        ReportOptions options;
        options.pretty_json = c.pretty;
        const std::unique_ptr<ReportWriter> writer = make_report_writer(c.format, options, c.multi_record);
        std::string out;
        writer->begin_run(out);
        writer->end_run(out);
        EXPECT_EQ(out, c.expected) << static_cast<int>(c.format) << " " << c.pretty << " " << c.multi_record;
    }
}

// In single-record mode the same failure loses its surroundings: no array brackets in JSON, no
// root element or indent in XML, no banner in text.
TEST(ErrorRecord, SingleFailureInEachFormat) {
    Provenance record = failed_record();
    record.index = 1;
    struct ErrorCase {
        OutputFormat format;
        bool multi_record;
        std::string expected;
    };
    const std::string one = R"({"record_type":"error","source":"box","source_kind":"maildir","source_key":"new/b",)"
                            R"("source_index":1,"error":"boom"})";
    const std::vector<ErrorCase> cases = {
        {OutputFormat::json, true, "[\n" + one + "\n]\n"},
        {OutputFormat::json, false, one + "\n"},
        {OutputFormat::xml, false,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<error source-index=\"1\" source-kind=\"maildir\" source=\"box\" source-key=\"new/b\">boom</error>\n"},
        {OutputFormat::text, false, "Source: box\nError: boom\n"},
    };
    for (const ErrorCase& c : cases) {
        const std::unique_ptr<ReportWriter> writer = make_report_writer(c.format, ReportOptions{}, c.multi_record);
        std::string out;
        writer->begin_run(out);
        writer->error_record(out, record, "boom");
        writer->end_run(out);
        EXPECT_EQ(out, c.expected) << static_cast<int>(c.format);
        if (c.format == OutputFormat::json) oracle::expect_python_json(out, oracle::JsonCheck::parses);
    }
}

TEST(ErrorRecord, HostileTextIsEscapedForEachFormat) {
    Provenance record;
    record.index = 9;
    record.kind = "mbox";
    record.source = "a\"b&c.mbox";
    record.key = "9,x";
    // Each format treats these bytes differently. JSON escapes line feed, tab and ESC; XML drops
    // ESC; CSV keeps all three and quotes the cell; text keeps the tab but escapes line feed, ESC
    // and both bytes of U+009B. In all four, 0xFF becomes U+FFFD.
    const std::string error = "line one\nline\ttwo \x1B[31m\xC2\x9B\xFF";
    const std::string R = "\xEF\xBF\xBD";
    struct ErrorCase {
        OutputFormat format;
        std::string expected;
    };
    const std::vector<ErrorCase> cases = {
        {OutputFormat::jsonl, "{\"record_type\":\"error\",\"source\":\"a\\\"b&c.mbox\",\"source_kind\":\"mbox\","
                              "\"source_key\":\"9,x\",\"source_index\":9,"
                              "\"error\":\"line one\\nline\\ttwo \\u001b[31m\xC2\x9B" + R + "\"}\n"},
        {OutputFormat::xml, "<error source-index=\"9\" source-kind=\"mbox\" source=\"a&quot;b&amp;c.mbox\" "
                            "source-key=\"9,x\">line one\nline\ttwo [31m\xC2\x9B" + R + "</error>\n"},
        {OutputFormat::csv, "error,9,mbox,\"a\"\"b&c.mbox\",\"9,x\",,,,,,0,,0,0,0,0,0,0,0,0,0,0,,0,"
                            "\"line one\nline\ttwo \x1B[31m\xC2\x9B" + R + "\"\r\n"},
        {OutputFormat::text, "==== Message 9 ERROR ====\nSource: a\"b&c.mbox\n"
                             "Error: line one\\x0Aline\ttwo \\x1B[31m\\xC2\\x9B" + R + "\n"},
    };
    // error_record is called without begin_run, so each expected string is the record alone, with
    // no CSV header or XML declaration.
    for (const ErrorCase& c : cases) {
        std::string out;
        // The XML element is shown as a single record's, at the left margin.
        make_report_writer(c.format, ReportOptions{}, c.format != OutputFormat::xml)->error_record(out, record, error);
        EXPECT_EQ(out, c.expected) << static_cast<int>(c.format);
    }
    std::string csv;
    const std::unique_ptr<ReportWriter> writer = make_report_writer(OutputFormat::csv, ReportOptions{}, true);
    // With its header the report has two records; the line feed inside the quoted error cell must
    // not start a third, which would have too few cells.
    writer->begin_run(csv);
    writer->error_record(csv, record, error);
    oracle::expect_python_csv(csv, 25);
}

TEST(MessageBanner, BlankLineOnlyAfterAnEarlierSuccess) {
    const std::unique_ptr<ReportWriter> writer = make_report_writer(OutputFormat::text, ReportOptions{}, true);
    std::string first;
    writer->separator(first, RecordKind::message, 1);
    EXPECT_EQ(first, "==== Message 1 ====\n");
    // A fresh string shows that the blank line depends on what the writer has done before, not on
    // what the output already holds.
    std::string later;
    writer->separator(later, RecordKind::message, 12);
    EXPECT_EQ(later, "\n==== Message 12 ====\n");
}

}  // namespace
}  // namespace tarnwick
