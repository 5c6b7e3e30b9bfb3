// Private to the report room: the records each format writer is made of.
// Each appends one record (or a piece of one) to a caller's buffer and keeps
// no state between calls; the writers in report_writers.cpp put them
// together with the framing. The stream forms at the end serve the room's
// tests and benchmarks, which look at one piece at a time.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "report/report.h"

namespace tarnwick {

// ---- JSON ----
// A message record; pretty records end with a line feed.
void render_json_message(std::string& out, const ParsedMessage& message, const ReportOptions& options,
                         const MessageAnalysis* analysis);
// One compact error object, no line feed.
void render_json_error(std::string& out, const Provenance& record, std::string_view error);
// The analysis object, as the value of the member whose key was just written.
void write_json_analysis(JsonWriter& writer, const MessageAnalysis& analysis);

// ---- XML ----
// The element of a message, an error, a part with its subtree, an analysis,
// at `level` (two spaces each).
void render_xml_message(std::string& out, const ParsedMessage& message, const ReportOptions& options,
                        const MessageAnalysis* analysis, std::uint64_t level);
void render_xml_error(std::string& out, const Provenance& record, std::string_view error, std::uint64_t level);
void render_xml_part(std::string& out, const MimePart& part, const ReportOptions& options, std::uint64_t level);
void render_xml_analysis(std::string& out, const MessageAnalysis& analysis, std::uint64_t level);

// ---- CSV: the header and the rows hold the same 25 cells ----
void render_csv_header(std::string& out);
void render_csv_message_row(std::string& out, const ParsedMessage& message, const MessageAnalysis* analysis);
void render_csv_error_row(std::string& out, const Provenance& record, std::string_view error);

// ---- Text ----
void render_text_report(std::string& out, const ParsedMessage& message, const ReportOptions& options,
                        const MessageAnalysis* analysis);
// With `banner`, the block opens with "==== Message N ERROR ====".
void render_text_error(std::string& out, const Provenance& record, std::string_view error, bool banner);

// ---- Stream forms ----
namespace report_detail {
// The buffer is kept from call to call, as the app keeps its record buffer.
template <class Render>
void to_stream(std::ostream& out, Render&& render) {
    thread_local std::string text;
    text.clear();
    render(text);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}
}  // namespace report_detail

inline void write_json_message(std::ostream& out, const ParsedMessage& message, const ReportOptions& options,
                               const MessageAnalysis* analysis) {
    report_detail::to_stream(out, [&](std::string& text) { render_json_message(text, message, options, analysis); });
}
inline void write_json_error_record(std::ostream& out, const Provenance& record, std::string_view error) {
    report_detail::to_stream(out, [&](std::string& text) { render_json_error(text, record, error); });
}
inline void write_xml_message(std::ostream& out, const ParsedMessage& message, const ReportOptions& options,
                              const MessageAnalysis* analysis, std::uint64_t level) {
    report_detail::to_stream(out,
                             [&](std::string& text) { render_xml_message(text, message, options, analysis, level); });
}
inline void write_xml_part(std::ostream& out, const MimePart& part, const ReportOptions& options,
                           std::uint64_t level) {
    report_detail::to_stream(out, [&](std::string& text) { render_xml_part(text, part, options, level); });
}
inline void write_xml_analysis(std::ostream& out, const MessageAnalysis& analysis, std::uint64_t level) {
    report_detail::to_stream(out, [&](std::string& text) { render_xml_analysis(text, analysis, level); });
}
inline void write_csv_header(std::ostream& out) {
    report_detail::to_stream(out, [&](std::string& text) { render_csv_header(text); });
}
inline void write_csv_message_row(std::ostream& out, const ParsedMessage& message, const MessageAnalysis* analysis) {
    report_detail::to_stream(out, [&](std::string& text) { render_csv_message_row(text, message, analysis); });
}
inline void write_text_report(std::ostream& out, const ParsedMessage& message, const ReportOptions& options,
                              const MessageAnalysis* analysis) {
    report_detail::to_stream(out, [&](std::string& text) { render_text_report(text, message, options, analysis); });
}

}  // namespace tarnwick
