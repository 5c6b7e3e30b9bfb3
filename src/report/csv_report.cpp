// The CSV report's message row: the same 25 cells as the header and the
// error row, every text cell formula-guarded and quoted by escape_csv_cell.

#include "report/report.h"

namespace tarnwick {
namespace {

void text_cell(std::string& row, std::string_view value) {
    append_csv_cell(row, value);
    row.push_back(',');
}

void number_cell(std::string& row, std::uint64_t value) {
    row.append(std::to_string(value));
    row.push_back(',');
}

}  // namespace

void write_csv_message_row(std::ostream& out, const ParsedMessage& message, const MessageAnalysis* analysis) {
    std::string row = "message,";
    number_cell(row, message.provenance.index);
    text_cell(row, message.provenance.kind);
    text_cell(row, message.provenance.source);
    text_cell(row, message.provenance.key);
    for (std::string_view name : {"Message-ID", "Date", "From", "To", "Subject"}) {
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
        row.append("0,0,0,0,0,0,0,,0,");
    }
    // The comma after the last value opens the empty error cell.
    row.append("\r\n");
    out.write(row.data(), static_cast<std::streamsize>(row.size()));
}

}  // namespace tarnwick
