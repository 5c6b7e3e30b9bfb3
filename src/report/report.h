// Report writers for text, JSON, JSONL, CSV and XML, their encoders and the
// framing of multi-record reports.
#pragma once

#include <cstdint>
#include <iostream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/analysis.h"
#include "auth/auth.h"
#include "message/message.h"
#include "util/util.h"

namespace tarnwick {

enum class OutputFormat : std::int32_t { text = 0, json = 1, jsonl = 2, csv = 3, xml = 4 };

struct ReportOptions {
    bool body_preview = false;
    bool raw_headers = false;
    bool include_digests = true;
    bool pretty_json = true;
    std::uint64_t preview_bytes = 512;
};

// ---- Output text encoders ----
// Every encoder first repairs its input to well-formed UTF-8 (one U+FFFD per
// byte that cannot stay), so every report is valid UTF-8 whatever the mail held.
std::string sanitize_utf8(std::string_view text);
// A complete JSON string literal, quotes included.
std::string escape_json_string(std::string_view text);
// Attribute value or element text, without quotes.
std::string escape_xml(std::string_view text);
// One CSV cell, formula-guarded and quoted when needed.
std::string escape_csv_cell(std::string_view text);
// The appending forms the writers use to avoid one allocation per value.
void append_sanitized_utf8(std::string& out, std::string_view text);
void append_json_string(std::string& out, std::string_view text);
void append_xml_escaped(std::string& out, std::string_view text);
void append_csv_cell(std::string& out, std::string_view text);

std::string part_preview_text(const MimePart& part, std::uint64_t preview_bytes);
std::string format_byte_size(std::uint64_t bytes);

// ---- JSON writer ----
// Output is gathered in a bounded buffer and handed to the stream in large
// writes; whatever is still buffered reaches the stream at flush() or when
// the writer goes away.
class JsonWriter {
public:
    JsonWriter(std::ostream& out, bool pretty);
    ~JsonWriter();
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    void raw(std::string_view bytes) {
        buffer_.append(bytes);
        if (buffer_.size() >= kFlushBytes) flush();
    }
    void raw(char byte) {
        buffer_.push_back(byte);
        if (buffer_.size() >= kFlushBytes) flush();
    }
    void string(std::string_view text);
    void number(std::uint64_t value);
    void boolean(bool value) { raw(value ? std::string_view("true") : std::string_view("false")); }
    void flush();

    std::ostream& out;
    bool pretty;

private:
    static constexpr std::size_t kFlushBytes = 64 * 1024;
    std::string buffer_;
};

void write_json_key(JsonWriter& writer, std::string_view key);
void write_json_newline_indent(JsonWriter& writer, std::uint64_t level);
void write_json_string_array(JsonWriter& writer, const std::vector<std::string>& list, std::uint64_t level);
void write_json_name_values(JsonWriter& writer, const std::vector<NameValue>& list, std::uint64_t level);
void write_json_part(JsonWriter& writer, const MimePart& part, const ReportOptions& options, std::uint64_t level);
// `analysis` may be null: the record then has no "analysis" member.
void write_json_message(std::ostream& out, const ParsedMessage& message, const ReportOptions& options,
                        const MessageAnalysis* analysis);

// Analysis and authentication objects of a message record; the levels inside
// them are fixed because the analysis always sits at level 1.
void write_json_analysis(JsonWriter& writer, const MessageAnalysis& analysis);
void write_json_authentication(JsonWriter& writer, const AuthenticationReport& report);
void write_json_html_link(JsonWriter& writer, const HtmlLink& link);

// ---- Report framing and error records ----
struct ReportFraming {
    bool json_array = false;
    bool xml_root = false;
    bool nothing_written = true;
};

// `inspect` is false for extract and save, which write no framing and whose
// failed records become a line on `err`.
void open_report_framing(std::ostream& out, bool inspect, OutputFormat format, const ReportOptions& options,
                         bool multi_record, ReportFraming& framing);
void close_report_framing(std::ostream& out, bool inspect, OutputFormat format, const ReportOptions& options,
                          ReportFraming& framing);
void begin_json_array_item(std::ostream& out, const ReportOptions& options, ReportFraming& framing);
void write_message_banner(std::ostream& out, std::uint64_t record_index, const RunStatistics& statistics);
void write_error_record(std::ostream& out, bool inspect, OutputFormat format, const ReportOptions& options,
                        ReportFraming& framing, bool multi_record, const Provenance& record,
                        const std::string& error, std::ostream& err = std::cerr);
// One compact JSON error object, no line feed.
void write_json_error_record(std::ostream& out, const Provenance& record, std::string_view error);
void write_csv_header(std::ostream& out);

// ---- Per-format message writers (XML, CSV, text) ----
void write_xml_message(std::ostream& out, const ParsedMessage& message, const ReportOptions& options,
                       const MessageAnalysis* analysis, std::uint64_t indent_level);
void write_csv_message_row(std::ostream& out, const ParsedMessage& message, const MessageAnalysis* analysis);
void write_text_report(std::ostream& out, const ParsedMessage& message, const ReportOptions& options,
                       const MessageAnalysis* analysis);
// The pieces of those records: a part element with its subtree and an
// analysis element.
void write_xml_part(std::ostream& out, const MimePart& part, const ReportOptions& options, std::uint64_t level);
void write_xml_analysis(std::ostream& out, const MessageAnalysis& analysis, std::uint64_t level);

}  // namespace tarnwick
