// The CSV report: one header and one row a record, each of the 25 cells of
// kColumns in its order. Each column says which rows hold its value and how
// the value is read; every other row holds the column's empty value (nothing
// for text, 0 for a count), so a message row leaves the error empty and an
// error row keeps only its source cells and the error. Every text cell is
// formula-guarded and quoted by append_csv_cell.

#include <array>

#include "report/detail/records.h"

namespace tarnwick {
namespace {

// What a row is made of. An error row has no message and no analysis; a
// message row has no error, and no analysis when nothing was analysed.
struct Row {
    const Provenance& record;
    const ParsedMessage* message;
    const MessageAnalysis* analysis;
    std::string_view error;
};

// The rows that hold a column's value.
enum class Holds { every_row, message, analysis, error };

using TextValue = std::string_view (*)(const Row&);
using CountValue = std::uint64_t (*)(const Row&);

// One column: exactly one of `text` and `count` reads its value.
struct Column {
    std::string_view name;
    Holds holds;
    TextValue text;
    CountValue count;
};

constexpr Column text(std::string_view name, Holds holds, TextValue value) { return {name, holds, value, nullptr}; }
constexpr Column count(std::string_view name, Holds holds, CountValue value) { return {name, holds, nullptr, value}; }

std::string_view header(const Row& row, SingleFieldName name) {
    const HeaderField* field = find_header(row.message->headers, name);
    return field != nullptr ? std::string_view(field->value) : std::string_view();
}

const AuthenticationReport& auth(const Row& row) { return row.analysis->authentication; }

constexpr auto kColumns = std::to_array<Column>({
    text("record_type", Holds::every_row,
         [](const Row& r) { return std::string_view(r.message != nullptr ? "message" : "error"); }),
    count("source_index", Holds::every_row, [](const Row& r) { return r.record.index; }),
    text("source_kind", Holds::every_row, [](const Row& r) { return std::string_view(r.record.kind); }),
    text("source", Holds::every_row, [](const Row& r) { return std::string_view(r.record.source); }),
    text("source_key", Holds::every_row, [](const Row& r) { return std::string_view(r.record.key); }),
    text("message_id", Holds::message, [](const Row& r) { return header(r, "Message-ID"); }),
    text("date", Holds::message, [](const Row& r) { return header(r, "Date"); }),
    text("from", Holds::message, [](const Row& r) { return header(r, "From"); }),
    text("to", Holds::message, [](const Row& r) { return header(r, "To"); }),
    text("subject", Holds::message, [](const Row& r) { return header(r, "Subject"); }),
    count("raw_size", Holds::message, [](const Row& r) { return r.message->raw_size; }),
    text("raw_sha256", Holds::message, [](const Row& r) { return std::string_view(r.message->raw_sha256); }),
    count("part_count", Holds::message, [](const Row& r) { return count_mime_parts(r.message->root); }),
    count("attachment_count", Holds::message, [](const Row& r) { return count_attachments(r.message->root); }),
    count("warning_count", Holds::message,
          [](const Row& r) { return static_cast<std::uint64_t>(r.message->warnings.size()); }),
    count("html_link_count", Holds::analysis, [](const Row& r) { return r.analysis->html_link_count(); }),
    count("html_image_count", Holds::analysis, [](const Row& r) { return r.analysis->html_image_count(); }),
    count("calendar_event_count", Holds::analysis, [](const Row& r) { return r.analysis->calendar_event_count(); }),
    count("regex_match_count", Holds::analysis,
          [](const Row& r) { return static_cast<std::uint64_t>(r.analysis->regex_matches.size()); }),
    count("authentication_results_count", Holds::analysis,
          [](const Row& r) { return static_cast<std::uint64_t>(auth(r).authentication_results.size()); }),
    count("received_spf_count", Holds::analysis,
          [](const Row& r) { return static_cast<std::uint64_t>(auth(r).received_spf.size()); }),
    count("dkim_count", Holds::analysis, [](const Row& r) { return static_cast<std::uint64_t>(auth(r).dkim.size()); }),
    text("dmarc_result", Holds::analysis, [](const Row& r) { return std::string_view(auth(r).dmarc.result); }),
    count("secure_mail_count", Holds::analysis,
          [](const Row& r) { return static_cast<std::uint64_t>(auth(r).secure_mail.size()); }),
    text("error", Holds::error, [](const Row& r) { return r.error; }),
});

constexpr bool columns_are_whole() {
    for (const Column& column : kColumns)
        if ((column.text == nullptr) == (column.count == nullptr)) return false;
    return true;
}
static_assert(columns_are_whole(), "every column reads exactly one value");

bool holds_value(const Column& column, const Row& row) {
    switch (column.holds) {
        case Holds::every_row: return true;
        case Holds::message: return row.message != nullptr;
        case Holds::analysis: return row.analysis != nullptr;
        case Holds::error: return row.message == nullptr;
    }
    return false;
}

void render_row(std::string& out, const Row& row) {
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
        const Column& column = kColumns[i];
        if (i > 0) out.push_back(',');
        if (column.count != nullptr)
            out.append(std::to_string(holds_value(column, row) ? column.count(row) : 0));
        else if (holds_value(column, row))
            append_csv_cell(out, column.text(row));
    }
    out.append("\r\n");
}

}  // namespace

void render_csv_header(std::string& out) {
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
        if (i > 0) out.push_back(',');
        out.append(kColumns[i].name);
    }
    out.append("\r\n");
}

void render_csv_message_row(std::string& out, const ParsedMessage& message, const MessageAnalysis* analysis) {
    render_row(out, Row{message.provenance, &message, analysis, {}});
}

void render_csv_error_row(std::string& out, const Provenance& record, std::string_view error) {
    render_row(out, Row{record, nullptr, nullptr, error});
}

}  // namespace tarnwick
