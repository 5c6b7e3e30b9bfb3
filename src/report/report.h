// Report writers for text, JSON, JSONL, CSV and XML, their encoders and the
// framing of multi-record reports.
#pragma once

#include <cstdint>
#include <memory>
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
// Appends JSON to a caller's buffer and keeps the nesting itself: it knows
// which objects and arrays are open, how deep, and whether a comma is due,
// so no caller passes a level. Containers are laid out one member or element
// a line (`lines`) or all on one line after single spaces (`inline_`); the
// compact form has no line feeds or spaces at all.
class JsonWriter {
public:
    enum class Layout { lines, inline_ };

    JsonWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    void begin_object(Layout layout = Layout::lines);
    void end_object();
    void begin_array(Layout layout = Layout::lines);
    void end_array();
    // The key of the next member of the open object; its value follows.
    void key(std::string_view name);

    void string(std::string_view text);
    void number(std::uint64_t value);
    void signed_number(std::int64_t value);
    void boolean(bool value);
    void strings(const std::vector<std::string>& list);
    void name_values(const std::vector<NameValue>& list);

    bool pretty() const { return pretty_; }

private:
    struct Open {
        bool object;
        Layout layout;
        std::size_t count;
    };
    void before_value();
    void newline_indent(std::size_t level);
    void close(char bracket, bool always_break);

    std::string& out_;
    bool pretty_;
    bool after_key_ = false;
    std::vector<Open> open_;
};

// ---- One writer per format ----
enum class RecordKind { message, error };

// The report of an inspect run in one format. It owns everything around the
// records (a JSON array, the XML declaration and root, the CSV header, text
// banners and the separators between records) and their layout.
//
// A record's own bytes come from render_message and render_error, which keep
// no state: the same record renders the same whatever came before, so
// records can be rendered apart (on other threads, each into its own buffer)
// and written later in record order. What stands between two records comes
// from separator, called in record order just before a record is written.
class ReportWriter {
public:
    virtual ~ReportWriter() = default;

    virtual void begin_run(std::string& out) = 0;
    virtual void end_run(std::string& out) = 0;
    virtual void render_message(std::string& out, const ParsedMessage& message,
                                const MessageAnalysis* analysis) const = 0;
    virtual void render_error(std::string& out, const Provenance& record, std::string_view error) const = 0;
    virtual void separator(std::string& out, RecordKind next, std::uint64_t index) = 0;

    // A record written in turn: its separator, then its own bytes.
    void message_record(std::string& out, const ParsedMessage& message, const MessageAnalysis* analysis) {
        separator(out, RecordKind::message, message.provenance.index);
        render_message(out, message, analysis);
    }
    void error_record(std::string& out, const Provenance& record, std::string_view error) {
        separator(out, RecordKind::error, record.index);
        render_error(out, record, error);
    }
};

// The writer of `format`. A `multi_record` run (mbox, Maildir, remote)
// frames its records; a single message stands alone.
std::unique_ptr<ReportWriter> make_report_writer(OutputFormat format, const ReportOptions& options,
                                                 bool multi_record);

}  // namespace tarnwick
