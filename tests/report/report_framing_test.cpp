#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "python_oracle.h"
#include "report/report.h"

namespace tarnwick {
namespace {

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

Provenance failed_record() {
    Provenance record;
    record.index = 2;
    record.kind = "maildir";
    record.source = "box";
    record.key = "new/b";
    return record;
}

const std::string kBudgetError = "Global input-byte budget exceeded";

// Plays the run of the worked examples: record 1 parsed, record 2 failed
// under --continue-on-error, record 3 parsed; returns the report bytes.
std::string three_record_run(OutputFormat format, bool pretty) {
    ReportOptions options;
    options.pretty_json = pretty;
    options.include_digests = false;
    std::ostringstream out;
    ReportFraming framing;
    RunStatistics statistics;
    open_report_framing(out, true, format, options, true, framing);
    for (std::uint64_t index = 1; index <= 3; ++index) {
        ++statistics.attempted;
        if (index == 2) {
            ++statistics.failed;
            write_error_record(out, true, format, options, framing, true, failed_record(), kBudgetError);
            continue;
        }
        const ParsedMessage message = maildir_message(index);
        if (format == OutputFormat::json) {
            if (framing.json_array) begin_json_array_item(out, options, framing);
            write_json_message(out, message, options, nullptr);
        } else if (format == OutputFormat::jsonl) {
            ReportOptions compact = options;
            compact.pretty_json = false;
            write_json_message(out, message, compact, nullptr);
            out << '\n';
        } else if (format == OutputFormat::text) {
            write_message_banner(out, index, statistics);
            out << "report " << index << '\n';
        } else if (format == OutputFormat::xml) {
            out << "  <message source-index=\"" << index << "\"/>\n";
        }
        ++statistics.succeeded;
    }
    close_report_framing(out, true, format, options, framing);
    return out.str();
}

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
    EXPECT_EQ(compact.find('\n'), compact.size() - 1);
    oracle::expect_python_json(pretty, oracle::JsonCheck::parses);
    oracle::expect_python_json(compact, oracle::JsonCheck::parses);
}

TEST(ReportFraming, JsonLinesRecordsAndErrors) {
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

TEST(ReportFraming, CsvHeaderAndErrorRow) {
    const std::string csv = three_record_run(OutputFormat::csv, true);
    EXPECT_EQ(csv,
              "record_type,source_index,source_kind,source,source_key,message_id,date,from,to,subject,raw_size,"
              "raw_sha256,part_count,attachment_count,warning_count,html_link_count,html_image_count,"
              "calendar_event_count,regex_match_count,authentication_results_count,received_spf_count,dkim_count,"
              "dmarc_result,secure_mail_count,error\r\n"
              "error,2,maildir,box,new/b,,,,,,0,,0,0,0,0,0,0,0,0,0,0,,0,Global input-byte budget exceeded\r\n");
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
        ReportFraming framing;
        std::ostringstream out;
        open_report_framing(out, true, c.format, options, c.multi_record, framing);
        close_report_framing(out, true, c.format, options, framing);
        EXPECT_EQ(out.str(), c.expected) << static_cast<int>(c.format) << " " << c.pretty << " " << c.multi_record;
        EXPECT_EQ(framing.json_array, c.format == OutputFormat::json && c.multi_record);
        EXPECT_EQ(framing.xml_root, c.format == OutputFormat::xml && c.multi_record);

        // extract and save write no framing at all.
        std::ostringstream none;
        open_report_framing(none, false, c.format, options, c.multi_record, framing);
        close_report_framing(none, false, c.format, options, framing);
        EXPECT_EQ(none.str(), "");
    }
}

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
        ReportOptions options;
        ReportFraming framing;
        std::ostringstream out;
        open_report_framing(out, true, c.format, options, c.multi_record, framing);
        write_error_record(out, true, c.format, options, framing, c.multi_record, record, "boom");
        close_report_framing(out, true, c.format, options, framing);
        EXPECT_EQ(out.str(), c.expected) << static_cast<int>(c.format);
        if (c.format == OutputFormat::json) oracle::expect_python_json(out.str(), oracle::JsonCheck::parses);
    }
}

TEST(ErrorRecord, HostileTextIsEscapedForEachFormat) {
    Provenance record;
    record.index = 9;
    record.kind = "mbox";
    record.source = "a\"b&c.mbox";
    record.key = "9,x";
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
    for (const ErrorCase& c : cases) {
        ReportOptions options;
        ReportFraming framing;
        std::ostringstream out;
        write_error_record(out, true, c.format, options, framing, true, record, error);
        EXPECT_EQ(out.str(), c.expected) << static_cast<int>(c.format);
    }
    std::ostringstream csv;
    ReportFraming framing;
    write_csv_header(csv);
    write_error_record(csv, true, OutputFormat::csv, ReportOptions{}, framing, true, record, error);
    oracle::expect_python_csv(csv.str(), 25);
}

TEST(ErrorRecord, ExtractAndSaveWriteAFailureLineToStandardError) {
    for (OutputFormat format : {OutputFormat::text, OutputFormat::json, OutputFormat::csv}) {
        ReportFraming framing;
        std::ostringstream out;
        std::ostringstream err;
        write_error_record(out, false, format, ReportOptions{}, framing, true, failed_record(), "bad\r\nthing",
                           err);
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(), "Record 2 failed: bad\\x0D\\x0Athing\n");
    }
}

TEST(MessageBanner, BlankLineOnlyAfterAnEarlierSuccess) {
    RunStatistics statistics;
    std::ostringstream first;
    write_message_banner(first, 1, statistics);
    EXPECT_EQ(first.str(), "==== Message 1 ====\n");
    statistics.succeeded = 1;
    std::ostringstream later;
    write_message_banner(later, 12, statistics);
    EXPECT_EQ(later.str(), "\n==== Message 12 ====\n");
}

}  // namespace
}  // namespace tarnwick
