// The CSV report: one header and one row a record, each of the same 25 cells
// in the order of kColumns. A message row fills every cell but the error; an
// error row fills the four source cells and the error, and puts the empty
// value of each cell (nothing for text, 0 for a count) in between. Every
// text cell is formula-guarded and quoted by append_csv_cell.

#include <array>

#include "report/detail/records.h"

namespace tarnwick {
namespace {

enum class Cell { text, count };

struct Column {
    std::string_view name;
    Cell cell;
};

constexpr std::array<Column, 25> kColumns = {{
    {"record_type", Cell::text},
    {"source_index", Cell::count},
    {"source_kind", Cell::text},
    {"source", Cell::text},
    {"source_key", Cell::text},
    {"message_id", Cell::text},
    {"date", Cell::text},
    {"from", Cell::text},
    {"to", Cell::text},
    {"subject", Cell::text},
    {"raw_size", Cell::count},
    {"raw_sha256", Cell::text},
    {"part_count", Cell::count},
    {"attachment_count", Cell::count},
    {"warning_count", Cell::count},
    {"html_link_count", Cell::count},
    {"html_image_count", Cell::count},
    {"calendar_event_count", Cell::count},
    {"regex_match_count", Cell::count},
    {"authentication_results_count", Cell::count},
    {"received_spf_count", Cell::count},
    {"dkim_count", Cell::count},
    {"dmarc_result", Cell::text},
    {"secure_mail_count", Cell::count},
    {"error", Cell::text},
}};

// The columns a message row takes from its headers, in column order.
constexpr std::string_view kHeaderColumns[] = {"Message-ID", "Date", "From", "To", "Subject"};

// Cells are written followed by their comma, so the row's last comma opens
// the final cell.
void text_cell(std::string& row, std::string_view value) {
    append_csv_cell(row, value);
    row.push_back(',');
}

void number_cell(std::string& row, std::uint64_t value) {
    row.append(std::to_string(value));
    row.push_back(',');
}

// The source cells of both rows.
void source_cells(std::string& row, const Provenance& record) {
    number_cell(row, record.index);
    text_cell(row, record.kind);
    text_cell(row, record.source);
    text_cell(row, record.key);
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
    std::string& row = out;
    row.append("message,");
    source_cells(row, message.provenance);
    for (std::string_view name : kHeaderColumns) {
        const HeaderField* field = find_header(message.headers, name);
        text_cell(row, field != nullptr ? std::string_view(field->value) : std::string_view());
    }
    number_cell(row, message.raw_size);
    text_cell(row, message.raw_sha256);
    number_cell(row, count_mime_parts(message.root));
    number_cell(row, count_attachments(message.root));
    number_cell(row, message.warnings.size());
    if (analysis != nullptr) {
        const AuthenticationReport& auth = analysis->authentication;
        number_cell(row, analysis->html_link_count());
        number_cell(row, analysis->html_image_count());
        number_cell(row, analysis->calendar_event_count());
        number_cell(row, analysis->regex_matches.size());
        number_cell(row, auth.authentication_results.size());
        number_cell(row, auth.received_spf.size());
        number_cell(row, auth.dkim.size());
        text_cell(row, auth.dmarc.result);
        number_cell(row, auth.secure_mail.size());
    } else {
        // Without an analysis its cells hold their empty values.
        for (std::size_t i = 15; i + 1 < kColumns.size(); ++i) row.append(kColumns[i].cell == Cell::count ? "0," : ",");
    }
    // The comma after the last value opens the empty error cell.
    row.append("\r\n");
}

void render_csv_error_row(std::string& out, const Provenance& record, std::string_view error) {
    out.append("error,");
    source_cells(out, record);
    // Everything between the source cells and the error holds its empty value.
    for (std::size_t i = 5; i + 1 < kColumns.size(); ++i) out.append(kColumns[i].cell == Cell::count ? "0," : ",");
    append_csv_cell(out, error);
    out.append("\r\n");
}

}  // namespace tarnwick
