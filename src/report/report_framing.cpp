// What surrounds the message records of an inspect report (JSON array, XML
// declaration and root, CSV header, text banners) and the records that stand
// in for messages that failed.

#include <string>

#include "report/report.h"

namespace tarnwick {
namespace {

// Has to be the first thing in the document, so open_report_framing writes it ahead of the root
// element.
constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// 25 columns whose order is a contract: write_csv_error_row fills the same positions by hand.
// Adding or moving a column means changing its literal run of commas and zeros too.
constexpr std::string_view kCsvColumns[] = {
    "record_type",      "source_index",       "source_kind",
    "source",           "source_key",         "message_id",
    "date",             "from",               "to",
    "subject",          "raw_size",           "raw_sha256",
    "part_count",       "attachment_count",   "warning_count",
    "html_link_count",  "html_image_count",   "calendar_event_count",
    "regex_match_count", "authentication_results_count", "received_spf_count",
    "dkim_count",       "dmarc_result",       "secure_mail_count",
    "error",
};

// Writes by length, so the view needs no terminator and embedded zero bytes pass through.
void put(std::ostream& out, std::string_view bytes) {
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void write_xml_error(std::ostream& out, const ReportFraming& framing, const Provenance& record,
                     std::string_view error) {
    std::string line;
    // Indented only when a root element encloses it; a lone error starts at the left margin.
    if (framing.xml_root) line.append("  ");
    line.append("<error source-index=\"");
    line.append(std::to_string(record.index));
    line.append("\" source-kind=\"");
    // The same escaping serves attribute values and the element text further down.
    append_xml_escaped(line, record.kind);
    line.append("\" source=\"");
    append_xml_escaped(line, record.source);
    line.append("\" source-key=\"");
    append_xml_escaped(line, record.key);
    line.append("\">");
    append_xml_escaped(line, error);
    line.append("</error>\n");
    put(out, line);
}

// The row has as many cells as the header: five written one by one, 19 from the fixed run, and the
// error last, 25 in all. A failed message has no parsed data, so its counts are 0 and its text
// cells empty.
void write_csv_error_row(std::ostream& out, const Provenance& record, std::string_view error) {
    std::string row = "error,";
    row.append(std::to_string(record.index));
    row.push_back(',');
    append_csv_cell(row, record.kind);
    row.push_back(',');
    append_csv_cell(row, record.source);
    row.push_back(',');
    append_csv_cell(row, record.key);
    // message_id, date, from, to, subject; raw_size; raw_sha256; the ten
    // counts; dmarc_result; secure_mail_count; then the error cell.
    row.append(",,,,,,0,,0,0,0,0,0,0,0,0,0,0,,0,");
    // Goes through the cell encoder because an error text may contain commas or quotes that would
    // shift the columns.
    append_csv_cell(row, error);
    row.append("\r\n");
    put(out, row);
}

void write_text_error(std::ostream& out, bool multi_record, const Provenance& record, std::string_view error) {
    std::string block;
    // A single-message run has no banners, so its error starts directly with the Source line.
    if (multi_record) {
        block.append("==== Message ");
        block.append(std::to_string(record.index));
        block.append(" ERROR ====\n");
    }
    block.append("Source: ");
    append_terminal_safe_text(block, record.source, false);
    block.append("\nError: ");
    append_terminal_safe_text(block, error, false);
    block.push_back('\n');
    put(out, block);
}

}  // namespace

void write_csv_header(std::ostream& out) {
    std::string line;
    for (std::string_view column : kCsvColumns) {
        // The line is empty only before the first column, which makes this test enough to place
        // the commas.
        if (!line.empty()) line.push_back(',');
        line.append(column);
    }
    line.append("\r\n");
    put(out, line);
}

void open_report_framing(std::ostream& out, bool inspect, OutputFormat format, const ReportOptions& options,
                         bool multi_record, ReportFraming& framing) {
    // Reset before the early return, so flags left from an earlier run cannot make
    // close_report_framing write a bracket or end tag that nothing opened.
    framing = ReportFraming{};
    if (!inspect) return;
    switch (format) {
        case OutputFormat::json:
            // A single message stands alone as one JSON value; just multi-record runs get the
            // array.
            if (multi_record) {
                put(out, options.pretty_json ? "[\n" : "[");
                framing.json_array = true;
            }
            break;
        case OutputFormat::xml:
            put(out, kXmlDeclaration);
            if (multi_record) {
                put(out, "<tarnwick-results>\n");
                framing.xml_root = true;
            }
            break;
        case OutputFormat::csv:
            write_csv_header(out);
            break;
        case OutputFormat::jsonl:
        case OutputFormat::text:
            break;
    }
}

void close_report_framing(std::ostream& out, bool inspect, OutputFormat format, const ReportOptions& options,
                          ReportFraming& framing) {
    (void)inspect;
    (void)format;
    // The flags set on opening decide what is closed, not the format. At most one of them is set,
    // as each belongs to a different format.
    if (framing.json_array) {
        // The last item carries no line feed from this framing, so the bracket gets one. Two
        // pretty records give "[", line feed, first, comma, line feed, second, line feed, "]";
        // with no records the opening line feed already suffices.
        if (options.pretty_json && !framing.nothing_written) put(out, "\n");
        put(out, "]\n");
    } else if (framing.xml_root) {
        put(out, "</tarnwick-results>\n");
    }
}

// Call once before each array item, in output order. The first call only clears the flag, and each
// later one writes the comma, so no comma trails the last item.
void begin_json_array_item(std::ostream& out, const ReportOptions& options, ReportFraming& framing) {
    if (framing.nothing_written) {
        framing.nothing_written = false;
        return;
    }
    put(out, options.pretty_json ? ",\n" : ",");
}

void write_message_banner(std::ostream& out, std::uint64_t record_index, const RunStatistics& statistics) {
    std::string banner;
    // A blank line sets the banner off from earlier output once a message has succeeded.
    if (statistics.succeeded != 0) banner.push_back('\n');
    banner.append("==== Message ");
    banner.append(std::to_string(record_index));
    banner.append(" ====\n");
    put(out, banner);
}

// Built by hand as one compact line without a line feed, since the caller alone knows whether a
// comma, a bracket or a new line comes next.
void write_json_error_record(std::ostream& out, const Provenance& record, std::string_view error) {
    std::string line = "{\"record_type\":\"error\",\"source\":";
    append_json_string(line, record.source);
    line.append(",\"source_kind\":");
    append_json_string(line, record.kind);
    line.append(",\"source_key\":");
    append_json_string(line, record.key);
    line.append(",\"source_index\":");
    line.append(std::to_string(record.index));
    line.append(",\"error\":");
    append_json_string(line, error);
    line.push_back('}');
    put(out, line);
}

void write_error_record(std::ostream& out, bool inspect, OutputFormat format, const ReportOptions& options,
                        ReportFraming& framing, bool multi_record, const Provenance& record,
                        const std::string& error, std::ostream& err) {
    // Outside an inspect run the failure goes to err as a plain line, and out is left untouched.
    if (!inspect) {
        std::string line = "Record ";
        line.append(std::to_string(record.index));
        line.append(" failed: ");
        append_terminal_safe_text(line, error, false);
        line.push_back('\n');
        put(err, line);
        return;
    }
    switch (format) {
        case OutputFormat::json:
            // Errors share the array with messages, so they must take their separator from the
            // same flag, or commas would be missing or doubled.
            if (framing.json_array) begin_json_array_item(out, options, framing);
            write_json_error_record(out, record, error);
            // Inside an array the next separator or the closing code supplies the line feed; a
            // lone record has to end its own line.
            if (!framing.json_array) put(out, "\n");
            break;
        case OutputFormat::jsonl:
            // Compact form is required here, because JSONL holds one record to a line.
            write_json_error_record(out, record, error);
            put(out, "\n");
            break;
        case OutputFormat::xml:
            write_xml_error(out, framing, record, error);
            break;
        case OutputFormat::csv:
            write_csv_error_row(out, record, error);
            break;
        case OutputFormat::text:
            write_text_error(out, multi_record, record, error);
            break;
    }
}

}  // namespace tarnwick
