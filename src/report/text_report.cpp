// The text report: one fact per line for a human reader, every value from
// the mail made terminal-safe.
//
// Only the report's own lines may start where its lines start. A value
// that keeps its line feeds (a preview, visible HTML text, a calendar value,
// a regex match, source metadata) therefore continues every further line
// two spaces deeper than the line it belongs to, so no message can print
// something that reads as a banner, a header line or a DKIM verdict.

#include <utility>
#include <vector>

#include "report/detail/records.h"
#include "report/detail/report_buffer.h"

namespace tarnwick {
namespace {

using report_detail::ReportBuffer;

// Printed in this order near the top of the report, whatever order the mail had them in.
constexpr SingleFieldName kSelectedHeaders[] = {"Subject", "From", "To", "Date", "Message-ID"};

// A value that never breaks its line.
void safe(ReportBuffer& buf, std::string_view value) { append_terminal_safe_text(buf.text, value, false); }

// Terminal-safe text whose line feeds are kept; every line after the first
// is indented by `line_indent` + 2 spaces.
void continued(ReportBuffer& buf, std::string_view terminal_safe, std::uint64_t line_indent) {
    // With line_indent 4, the value a, LF, b puts a behind the label and b on the next line behind
    // six spaces. A value that ends in LF leaves a last line of spaces only, which the caller's
    // own LF ends.
    const std::uint64_t continuation = line_indent + 2;
    for (std::size_t newline = terminal_safe.find('\n'); newline != std::string_view::npos;
         newline = terminal_safe.find('\n')) {
        buf.raw(terminal_safe.substr(0, newline + 1));
        buf.spaces(continuation);
        terminal_safe.remove_prefix(newline + 1);
    }
    buf.raw(terminal_safe);
}

// The order of the two steps is fixed: the value is made terminal-safe with its line feeds kept,
// then continued() indents after each of them. scratch is cleared here and only lends its capacity
// from call to call, so value must not be a view into it.
void multi_line(ReportBuffer& buf, std::string_view value, std::uint64_t line_indent, std::string& scratch) {
    scratch.clear();
    append_terminal_safe_text(scratch, value, true);
    continued(buf, scratch, line_indent);
}

void yes_no(ReportBuffer& buf, bool value) { buf.raw(value ? std::string_view("yes") : std::string_view("no")); }

// Writes one part as a main line with optional lines two spaces deeper. It does not go into child
// parts; write_parts() calls it with the depth of each part visited. The strings on the main line
// go through safe(), so a file name holding a line feed cannot begin a report line.
void write_part_lines(ReportBuffer& buf, const MimePart& part, const ReportOptions& options, std::uint64_t depth) {
    const std::uint64_t indent = 2 * depth;
    buf.spaces(indent);
    buf.raw("Part ");
    safe(buf, part.id);
    buf.raw(": ");
    safe(buf, part.content_type.value);
    buf.raw(", encoding=");
    safe(buf, part.transfer_encoding);
    buf.raw(", raw=");
    buf.number(part.raw.length);
    buf.raw(" bytes, decoded=");
    buf.number(part.decoded.length);
    buf.raw(" bytes");
    if (part.decode_truncated) buf.raw(" [decode-truncated]");
    // From here on items appear only when they are set, so a missing one means empty or false.
    if (!part.filename.empty()) {
        buf.raw(", filename=");
        safe(buf, part.filename);
    }
    if (!part.disposition.empty()) {
        buf.raw(", disposition=");
        safe(buf, part.disposition);
    }
    if (!part.charset.empty()) {
        buf.raw(", charset=");
        safe(buf, part.charset);
    }
    if (is_attachment(part)) buf.raw(", attachment=yes");
    if (is_inline(part)) buf.raw(", inline=yes");
    if (is_embedded_message(part)) buf.raw(", embedded-message=yes");
    if (is_calendar(part)) buf.raw(", calendar=yes");
    if (part.malformed) buf.raw(", malformed=yes");
    buf.raw('\n');

    if (options.include_digests) {
        buf.spaces(indent);
        buf.raw("  raw-sha256=");
        safe(buf, part.raw_sha256);
        buf.raw('\n');
        buf.spaces(indent);
        buf.raw("  decoded-sha256=");
        safe(buf, part.decoded_sha256);
        buf.raw('\n');
    }
    for (const std::string& warning : part.warnings) {
        buf.spaces(indent);
        buf.raw("  Warning: ");
        safe(buf, warning);
        buf.raw('\n');
    }
    if (options.body_preview) {
        const std::string preview = part_preview_text(part, options.preview_bytes);
        // Empty covers a limit of 0, a part that is not text and a text part without content; none
        // of them gets a label.
        if (!preview.empty()) {
            buf.spaces(indent);
            buf.raw("  Preview: ");
            // part_preview_text() already returns terminal-safe text, so it goes to continued()
            // and not to multi_line(). The label starts at indent + 2, which is the value to pass:
            // at depth 1 that is 4, and further lines of the preview start behind six spaces.
            continued(buf, preview, indent + 2);
            buf.raw('\n');
        }
    }
}

void write_parts(ReportBuffer& buf, const MimePart& root, const ReportOptions& options, std::uint64_t depth) {
    // The level below root is added to the starting depth, so the whole tree shifts with depth and
    // root itself sits exactly there.
    walk_mime_tree(root, [&](const MimePart& part, std::size_t below, std::size_t) {
        write_part_lines(buf, part, options, depth + below);
    });
}

// Prints first what the mail's own headers claim, marked as reported and untrusted, then the DKIM
// and DMARC results with their evidence source. The wording has to keep the two apart, or a reader
// could take a claimed result for a checked one.
void write_authentication(ReportBuffer& buf, const AuthenticationReport& report) {
    buf.raw("  Authentication-Results headers: ");
    // The counts are printed at 0 too, which tells the reader that the list was empty and not left
    // out.
    buf.number(report.authentication_results.size());
    buf.raw('\n');
    for (const AuthResultsHeader& header : report.authentication_results) {
        buf.raw("    Reported untrusted assertion from ");
        safe(buf, header.authserv_id);
        buf.raw(":\n");
        for (const AuthMethodResult& method : header.methods) {
            buf.raw("      ");
            safe(buf, method.method);
            buf.raw('=');
            safe(buf, method.result);
            if (!method.reason.empty()) {
                buf.raw(" reason=");
                safe(buf, method.reason);
            }
            buf.raw('\n');
        }
    }

    buf.raw("  Received-SPF headers: ");
    buf.number(report.received_spf.size());
    buf.raw('\n');
    for (const ReceivedSpfRecord& spf : report.received_spf) {
        buf.raw("    Reported untrusted assertion: ");
        safe(buf, spf.result);
        buf.raw(" client-ip=");
        safe(buf, spf.client_ip);
        buf.raw(" envelope-from=");
        safe(buf, spf.envelope_from);
        buf.raw('\n');
    }

    buf.raw("  DKIM signatures checked: ");
    buf.number(report.dkim.size());
    buf.raw('\n');
    for (const DkimSignatureResult& dkim : report.dkim) {
        buf.raw("    DKIM [");
        safe(buf, dkim.evidence_source);
        buf.raw("] ");
        safe(buf, dkim.domain);
        buf.raw('/');
        safe(buf, dkim.selector);
        buf.raw(": ");
        safe(buf, dkim.result);
        buf.raw(" algorithm=");
        safe(buf, dkim.algorithm);
        buf.raw(" canonicalization=");
        safe(buf, dkim.header_canonicalization);
        buf.raw('/');
        safe(buf, dkim.body_canonicalization);
        // The body hash and the signature are shown separately because a DKIM signature covers the
        // header fields and the stated body hash: the body can match while the signature fails.
        buf.raw(dkim.body_hash_match ? std::string_view(" body-hash=match") : std::string_view(" body-hash=no-match"));
        buf.raw(dkim.signature_verified ? std::string_view(" signature=verified")
                                        : std::string_view(" signature=not-verified"));
        // With 0 bits there is no key size to show, and the key type is left out with it.
        if (dkim.key_bits != 0) {
            buf.raw(" key=");
            safe(buf, dkim.key_type);
            buf.raw('-');
            buf.number(dkim.key_bits);
        }
        buf.raw(" (");
        safe(buf, dkim.reason);
        buf.raw(")\n");
    }

    const DmarcResult& dmarc = report.dmarc;
    buf.raw("  DMARC [");
    safe(buf, dmarc.evidence_source);
    buf.raw("]: ");
    safe(buf, dmarc.result);
    // Holds pointers into report.dmarc, so no string is copied and the strings outlive the loop.
    // The order here is the order on the line.
    const std::pair<std::string_view, const std::string*> optional_items[] = {
        {" author=", &dmarc.author_domain},
        {" policy-domain=", &dmarc.policy_domain},
        {" org=", &dmarc.organizational_domain},
        {" source=", &dmarc.policy_source},
    };
    for (const auto& [label, value] : optional_items) {
        if (value->empty()) continue;
        buf.raw(label);
        safe(buf, *value);
    }
    buf.raw(" policy=");
    safe(buf, dmarc.policy);
    buf.raw(" dkim=");
    safe(buf, dmarc.dkim_alignment);
    // The alignment text and the flag are two fields joined by the slash: if the first holds r and
    // the flag is set, the line reads dkim=r/aligned.
    buf.raw(dmarc.dkim_aligned ? std::string_view("/aligned") : std::string_view("/unaligned"));
    buf.raw(" spf=");
    safe(buf, dmarc.spf_alignment);
    buf.raw(dmarc.spf_aligned ? std::string_view("/aligned") : std::string_view("/unaligned"));
    buf.raw('\n');

    for (const SecureMailEntry& entry : report.secure_mail) {
        buf.raw("    Secure part ");
        safe(buf, entry.part_id);
        buf.raw(": ");
        safe(buf, entry.family);
        buf.raw('/');
        safe(buf, entry.operation);
        buf.raw(" type=");
        safe(buf, entry.mime_type);
        buf.raw(" detached=");
        yes_no(buf, entry.detached_signature);
        buf.raw(" encrypted=");
        yes_no(buf, entry.encrypted);
        buf.raw('\n');
    }
}

// Prints the four counts first, then the details in a fixed order: authentication, HTML parts,
// calendar parts, regex matches and warnings. One scratch string serves the multi-line values in
// turn.
void write_analysis(ReportBuffer& buf, const MessageAnalysis& analysis) {
    std::string scratch;
    buf.raw("Structured analysis:\n  HTML links: ");
    buf.number(analysis.html_link_count());
    buf.raw("\n  HTML images: ");
    buf.number(analysis.html_image_count());
    buf.raw("\n  Calendar events: ");
    buf.number(analysis.calendar_event_count());
    buf.raw("\n  Regex matches: ");
    buf.number(analysis.regex_matches.size());
    buf.raw('\n');
    // The flag is tested and not the contents, because the section would otherwise print zero
    // counts and a DMARC line for a check that was not enabled.
    if (analysis.authentication_enabled) write_authentication(buf, analysis.authentication);

    for (const HtmlPartResult& html : analysis.html_parts) {
        buf.raw("  HTML part ");
        safe(buf, html.part_id);
        buf.raw(":\n");
        if (!html.text.empty()) {
            buf.raw("    Text: ");
            // The 4 repeats the four spaces in the label above. The two have to change together,
            // or further lines of the text lose their offset from the label.
            multi_line(buf, html.text, 4, scratch);
            buf.raw('\n');
        }
        for (const HtmlLink& link : html.links) {
            buf.raw("    Link: ");
            // Unlike the visible text, a link target loses its line feeds, so one link stays one
            // line.
            safe(buf, link.target);
            buf.raw('\n');
        }
        for (const HtmlLink& image : html.images) {
            buf.raw("    Image: ");
            safe(buf, image.target);
            buf.raw(" alt=");
            safe(buf, image.alternate_text);
            buf.raw('\n');
        }
        for (const CssMatch& match : html.selector_matches) {
            buf.raw("    CSS ");
            safe(buf, match.selector);
            buf.raw(" -> <");
            safe(buf, match.tag);
            buf.raw("> ");
            multi_line(buf, match.text, 4, scratch);
            buf.raw('\n');
        }
    }

    for (const CalendarPartResult& calendar : analysis.calendar_parts) {
        buf.raw("  Calendar part ");
        safe(buf, calendar.part_id);
        buf.raw(": method=");
        safe(buf, calendar.method);
        buf.raw(", events=");
        buf.number(calendar.event_count);
        buf.raw('\n');
        for (const CalendarProperty& property : calendar.properties) {
            buf.raw("    ");
            safe(buf, property.component);
            buf.raw('/');
            safe(buf, property.name);
            buf.raw(": ");
            multi_line(buf, property.value, 4, scratch);
            buf.raw('\n');
        }
    }

    for (const RegexMatch& match : analysis.regex_matches) {
        buf.raw("  Regex ");
        safe(buf, match.pattern);
        buf.raw(" [");
        safe(buf, match.scope);
        buf.raw("] offset=");
        buf.number(match.offset);
        buf.raw(" length=");
        buf.number(match.length);
        buf.raw(": ");
        // Here the label has only two spaces, so 2 is passed and further lines of the match start
        // behind four.
        multi_line(buf, match.value, 2, scratch);
        buf.raw('\n');
    }

    for (const std::string& warning : analysis.warnings) {
        buf.raw("  Warning: ");
        safe(buf, warning);
        buf.raw('\n');
    }
}

}  // namespace

// Writes its sections in a fixed order: source, sizes, chosen headers, warnings, all headers on
// request, the part tree and the analysis. Source flags, metadata and the header lists drop their
// heading when they have nothing to show.
void render_text_report(std::string& out, const ParsedMessage& message, const ReportOptions& options,
                        const MessageAnalysis* analysis) {
    ReportBuffer buf(out);
    std::string scratch;

    buf.raw("Tarnwick inspection report\nSource: ");
    // An empty source name is read as standard input. render_text_error() makes no such
    // substitution and prints the empty name.
    if (message.provenance.source.empty()) {
        buf.raw("standard input");
    } else {
        safe(buf, message.provenance.source);
    }
    buf.raw("\nSource kind: ");
    safe(buf, message.provenance.kind);
    buf.raw("\nSource record: ");
    buf.number(message.provenance.index);
    buf.raw('\n');
    if (!message.provenance.key.empty()) {
        buf.raw("Source key: ");
        safe(buf, message.provenance.key);
        buf.raw('\n');
    }
    if (!message.provenance.flags.empty()) {
        buf.raw("Source flags:");
        for (const std::string& flag : message.provenance.flags) {
            buf.raw(' ');
            safe(buf, flag);
        }
        buf.raw('\n');
    }
    if (!message.provenance.envelope.empty()) {
        buf.raw("Mbox envelope: ");
        safe(buf, message.provenance.envelope);
        buf.raw('\n');
    }
    if (!message.provenance.metadata.empty()) {
        buf.raw("Source metadata:\n");
        for (const NameValue& item : message.provenance.metadata) {
            buf.raw("  ");
            safe(buf, item.name);
            buf.raw(": ");
            multi_line(buf, item.value, 2, scratch);
            buf.raw('\n');
        }
    }
    buf.raw("Raw message size: ");
    buf.number(message.raw_size);
    buf.raw(" bytes (");
    buf.raw(format_byte_size(message.raw_size));
    buf.raw(")\n");
    if (options.include_digests) {
        buf.raw("Raw message SHA-256: ");
        safe(buf, message.raw_sha256);
        buf.raw('\n');
    }
    buf.raw("MIME parts: ");
    buf.number(count_mime_parts(message.root));
    buf.raw("\nAttachments: ");
    buf.number(count_attachments(message.root));
    buf.raw('\n');

    for (const SingleFieldName name : kSelectedHeaders) {
        const HeaderField* field = find_header(message.headers, name);
        // A null pointer means that the message has no such header. This test must come first, as
        // the second one reads through the pointer.
        if (field == nullptr || field->value.empty()) continue;
        buf.raw(name.text());
        buf.raw(": ");
        safe(buf, field->value);
        buf.raw('\n');
    }

    // This header may occur more than once, so each one found is listed in full; the parsed form
    // follows in write_authentication() when that analysis is enabled.
    const std::vector<const HeaderField*> results = find_headers(message.headers, "Authentication-Results");
    if (!results.empty()) {
        buf.raw("Authentication-Results:\n");
        for (const HeaderField* field : results) {
            buf.raw("  ");
            safe(buf, field->value);
            buf.raw('\n');
        }
    }

    // The heading waits for the first X- header, so a message without any gets no empty section.
    // The headers keep the order of the message and their duplicates.
    bool x_headers = false;
    for (const HeaderField& field : message.headers) {
        if (!istarts_with(field.name, "X-")) continue;
        if (!x_headers) buf.raw("X-Headers:\n");
        x_headers = true;
        buf.raw("  ");
        safe(buf, field.name);
        buf.raw(": ");
        safe(buf, field.value);
        buf.raw('\n');
    }

    for (const std::string& warning : message.warnings) {
        buf.raw("Warning: ");
        safe(buf, warning);
        buf.raw('\n');
    }

    if (options.raw_headers) {
        buf.raw("Headers:\n");
        for (const HeaderField& field : message.headers) {
            buf.raw("  ");
            safe(buf, field.name);
            buf.raw(": ");
            // Uses raw_value where the X- lines above use value. safe() still applies, so a line
            // feed in a folded header cannot begin a report line.
            safe(buf, field.raw_value);
            buf.raw('\n');
        }
    }

    buf.raw("MIME structure:\n");
    // Depth 1 sets the root part two spaces under the heading.
    write_parts(buf, message.root, options, 1);
    // A null analysis means there is none to show; the report then ends with the part tree.
    if (analysis != nullptr) write_analysis(buf, *analysis);
}

// TextReportWriter passes its banners_ flag as banner. The banner line takes the number from the
// record itself, since this function is not given the index that separator() gets.
void render_text_error(std::string& out, const Provenance& record, std::string_view error, bool banner) {
    if (banner) {
        out.append("==== Message ");
        out.append(std::to_string(record.index));
        out.append(" ERROR ====\n");
    }
    out.append("Source: ");
    append_terminal_safe_text(out, record.source, false);
    out.append("\nError: ");
    append_terminal_safe_text(out, error, false);
    out.push_back('\n');
}

}  // namespace tarnwick
