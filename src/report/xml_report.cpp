// The XML report: one line-oriented, indented `message` element per parsed
// message, with its part tree and, when one was built, its analysis. Every
// value from the mail goes through escape_xml; the declaration, the results
// root and the error element belong to the report framing.

#include <utility>
#include <vector>

#include "report/detail/records.h"
#include "report/detail/report_buffer.h"

namespace tarnwick {
namespace {

using report_detail::ReportBuffer;

// escape_xml keeps TAB, LF and CR as they are, but an XML reader would not
// give them back: it turns each of them into a space inside an attribute
// value and a CR into a LF inside text. Character references survive, so a
// value reads back as the mail held it.
void append_xml_value(std::string& out, std::string_view text, bool attribute) {
    const std::size_t start = out.size();
    append_xml_escaped(out, text);
    const std::string_view breaks = attribute ? std::string_view("\t\n\r") : std::string_view("\r");
    std::size_t at = out.find_first_of(breaks, start);
    if (at == std::string::npos) return;
    std::string tail = out.substr(at);
    out.resize(at);
    std::size_t done = 0;
    for (std::size_t hit = tail.find_first_of(breaks); hit != std::string::npos;
         hit = tail.find_first_of(breaks, done)) {
        out.append(tail, done, hit - done);
        out.append(tail[hit] == '\t' ? "&#9;" : tail[hit] == '\n' ? "&#10;" : "&#13;");
        done = hit + 1;
    }
    out.append(tail, done, std::string::npos);
}

class XmlLines {
public:
    explicit XmlLines(ReportBuffer& buffer) : buf(buffer) {}

    void indent(std::uint64_t level) { buf.spaces(level * 2); }
    // "<name" at the start of a line at `level`; attributes follow.
    void begin(std::uint64_t level, std::string_view name) {
        indent(level);
        open(name);
    }
    void open(std::string_view name) {
        buf.raw('<');
        buf.raw(name);
    }
    void attribute(std::string_view name, std::string_view value) {
        buf.raw(' ');
        buf.raw(name);
        buf.raw("=\"");
        append_xml_value(buf.text, value, true);
        buf.raw('"');
    }
    void attribute(std::string_view name, std::uint64_t value) {
        buf.raw(' ');
        buf.raw(name);
        buf.raw("=\"");
        buf.number(value);
        buf.raw('"');
    }
    void attribute(std::string_view name, bool value) {
        attribute(name, value ? std::string_view("true") : std::string_view("false"));
    }
    void attribute(std::string_view name, const char* value) = delete;
    void end_start_tag() { buf.raw(">\n"); }
    void self_close() { buf.raw("/>\n"); }
    // <name>value</name> within a line.
    void inline_element(std::string_view name, std::string_view value) {
        open(name);
        buf.raw('>');
        append_xml_value(buf.text, value, false);
        close(name);
    }
    void close(std::string_view name) {
        buf.raw("</");
        buf.raw(name);
        buf.raw('>');
    }
    // A whole line holding one text element; written also when empty.
    void text_element(std::uint64_t level, std::string_view name, std::string_view value) {
        indent(level);
        inline_element(name, value);
        buf.raw('\n');
    }
    void text_elements(std::uint64_t level, std::string_view name, const std::vector<std::string>& values) {
        for (const std::string& value : values) text_element(level, name, value);
    }
    void end_tag(std::uint64_t level, std::string_view name) {
        indent(level);
        close(name);
        buf.raw('\n');
    }

    ReportBuffer& buf;
};

void open_part(XmlLines& xml, const MimePart& part, const ReportOptions& options, std::uint64_t level) {
    xml.begin(level, "part");
    xml.attribute("id", part.id);
    xml.attribute("mime-type", part.content_type.value);
    xml.attribute("raw-size", part.raw.length);
    xml.attribute("decoded-size", part.decoded.length);
    xml.attribute("decode-truncated", part.decode_truncated);
    xml.attribute("attachment", is_attachment(part));
    xml.attribute("inline", is_inline(part));
    xml.attribute("malformed", part.malformed);
    xml.end_start_tag();
    const std::uint64_t inner = level + 1;
    xml.text_element(inner, "transfer-encoding", part.transfer_encoding);
    xml.text_element(inner, "charset", part.charset);
    xml.text_element(inner, "disposition", part.disposition);
    xml.text_element(inner, "filename", part.filename);
    if (options.include_digests) {
        xml.text_element(inner, "raw-sha256", part.raw_sha256);
        xml.text_element(inner, "decoded-sha256", part.decoded_sha256);
    }
    if (options.body_preview) xml.text_element(inner, "preview", part_preview_text(part, options.preview_bytes));
    xml.text_elements(inner, "warning", part.warnings);
}

void write_parts(XmlLines& xml, const MimePart& root, const ReportOptions& options, std::uint64_t level) {
    walk_mime_tree(
        root,
        [&](const MimePart& part, std::size_t depth, std::size_t) { open_part(xml, part, options, level + depth); },
        [&](const MimePart&, std::size_t depth) { xml.end_tag(level + depth, "part"); });
}

void write_property_attributes(XmlLines& xml, std::uint64_t level, const std::vector<NameValue>& properties) {
    for (const NameValue& property : properties) {
        xml.begin(level, "property");
        xml.attribute("name", property.name);
        xml.attribute("value", property.value);
        xml.self_close();
    }
}

void write_authentication(XmlLines& xml, const AuthenticationReport& report, std::uint64_t level) {
    const std::uint64_t item = level + 1;
    const std::uint64_t inner = level + 2;
    xml.begin(level, "authentication");
    xml.attribute("dns-queries", report.dns_queries);
    xml.end_start_tag();
    xml.text_elements(item, "warning", report.warnings);

    for (const AuthResultsHeader& header : report.authentication_results) {
        xml.begin(item, "authentication-results");
        xml.attribute("evidence-source", header.evidence_source);
        xml.attribute("authserv-id", header.authserv_id);
        xml.attribute("version", header.version);
        xml.end_start_tag();
        xml.text_element(inner, "raw", header.raw);
        xml.text_elements(inner, "warning", header.warnings);
        for (const AuthMethodResult& method : header.methods) {
            xml.begin(inner, "method");
            xml.attribute("name", method.method);
            xml.attribute("version", method.version);
            xml.attribute("result", method.result);
            xml.attribute("reason", method.reason);
            xml.end_start_tag();
            write_property_attributes(xml, inner + 1, method.properties);
            xml.text_element(inner + 1, "raw", method.raw);
            xml.end_tag(inner, "method");
        }
        xml.end_tag(item, "authentication-results");
    }

    for (const ReceivedSpfRecord& spf : report.received_spf) {
        xml.begin(item, "received-spf");
        xml.attribute("evidence-source", spf.evidence_source);
        xml.attribute("result", spf.result);
        xml.attribute("receiver", spf.receiver);
        xml.attribute("client-ip", spf.client_ip);
        xml.attribute("envelope-from", spf.envelope_from);
        xml.attribute("helo", spf.helo);
        xml.attribute("mechanism", spf.mechanism);
        xml.end_start_tag();
        xml.text_element(inner, "comment", spf.comment);
        xml.text_element(inner, "problem", spf.problem);
        write_property_attributes(xml, inner, spf.properties);
        xml.text_element(inner, "raw", spf.raw);
        xml.text_elements(inner, "warning", spf.warnings);
        xml.end_tag(item, "received-spf");
    }

    for (const DkimSignatureResult& dkim : report.dkim) {
        xml.begin(item, "dkim");
        xml.attribute("evidence-source", dkim.evidence_source);
        xml.attribute("result", dkim.result);
        xml.attribute("domain", dkim.domain);
        xml.attribute("selector", dkim.selector);
        xml.attribute("identity", dkim.identity);
        xml.attribute("algorithm", dkim.algorithm);
        xml.attribute("header-canonicalization", dkim.header_canonicalization);
        xml.attribute("body-canonicalization", dkim.body_canonicalization);
        xml.attribute("query-name", dkim.query_name);
        xml.attribute("body-hash-match", dkim.body_hash_match);
        xml.attribute("signature-verified", dkim.signature_verified);
        xml.attribute("key-type", dkim.key_type);
        xml.attribute("key-bits", dkim.key_bits);
        xml.end_start_tag();
        xml.text_element(inner, "reason", dkim.reason);
        xml.text_elements(inner, "signed-header", dkim.signed_headers);
        xml.text_elements(inner, "warning", dkim.warnings);
        xml.end_tag(item, "dkim");
    }

    const DmarcResult& dmarc = report.dmarc;
    xml.begin(item, "dmarc");
    xml.attribute("evidence-source", dmarc.evidence_source);
    xml.attribute("result", dmarc.result);
    xml.attribute("author-domain", dmarc.author_domain);
    xml.attribute("policy-domain", dmarc.policy_domain);
    xml.attribute("organizational-domain", dmarc.organizational_domain);
    xml.attribute("policy-source", dmarc.policy_source);
    xml.attribute("policy", dmarc.policy);
    xml.attribute("dkim-alignment", dmarc.dkim_alignment);
    xml.attribute("spf-alignment", dmarc.spf_alignment);
    xml.attribute("dkim-aligned", dmarc.dkim_aligned);
    xml.attribute("spf-aligned", dmarc.spf_aligned);
    xml.end_start_tag();
    xml.text_element(inner, "reason", dmarc.reason);
    xml.text_elements(inner, "aligned-dkim-domain", dmarc.aligned_dkim_domains);
    xml.text_elements(inner, "aligned-spf-domain", dmarc.aligned_spf_domains);
    xml.text_elements(inner, "warning", dmarc.warnings);
    xml.end_tag(item, "dmarc");

    for (const SecureMailEntry& entry : report.secure_mail) {
        xml.begin(item, "secure-mail");
        xml.attribute("part-id", entry.part_id);
        xml.attribute("family", entry.family);
        xml.attribute("operation", entry.operation);
        xml.attribute("mime-type", entry.mime_type);
        xml.attribute("protocol", entry.protocol);
        xml.attribute("smime-type", entry.smime_type);
        xml.attribute("detached-signature", entry.detached_signature);
        xml.attribute("encrypted", entry.encrypted);
        xml.end_start_tag();
        xml.text_elements(inner, "warning", entry.warnings);
        xml.end_tag(item, "secure-mail");
    }

    xml.end_tag(level, "authentication");
}

void write_analysis(XmlLines& xml, const MessageAnalysis& analysis, std::uint64_t level) {
    const std::uint64_t item = level + 1;
    const std::uint64_t inner = level + 2;
    xml.begin(level, "analysis");
    xml.attribute("html-links", analysis.html_link_count());
    xml.attribute("html-images", analysis.html_image_count());
    xml.attribute("calendar-events", analysis.calendar_event_count());
    xml.attribute("regex-truncated", analysis.regex_truncated);
    xml.end_start_tag();
    xml.text_elements(item, "warning", analysis.warnings);
    if (analysis.authentication_enabled) write_authentication(xml, analysis.authentication, item);

    for (const HtmlPartResult& html : analysis.html_parts) {
        xml.begin(item, "html-part");
        xml.attribute("id", html.part_id);
        xml.attribute("truncated", html.truncated);
        xml.end_start_tag();
        xml.text_element(inner, "text", html.text);
        for (const HtmlLink& link : html.links) {
            xml.begin(inner, "link");
            xml.attribute("tag", link.tag);
            xml.attribute("attribute", link.attribute);
            xml.attribute("target", link.target);
            xml.attribute("alternate-text", link.alternate_text);
            xml.self_close();
        }
        for (const HtmlLink& image : html.images) {
            xml.begin(inner, "image");
            xml.attribute("target", image.target);
            xml.attribute("alternate-text", image.alternate_text);
            xml.self_close();
        }
        for (const CssMatch& match : html.selector_matches) {
            xml.begin(inner, "css-match");
            xml.attribute("selector", match.selector);
            xml.attribute("tag", match.tag);
            xml.buf.raw('>');
            xml.inline_element("text", match.text);
            xml.close("css-match");
            xml.buf.raw('\n');
        }
        xml.end_tag(item, "html-part");
    }

    for (const CalendarPartResult& calendar : analysis.calendar_parts) {
        xml.begin(item, "calendar-part");
        xml.attribute("id", calendar.part_id);
        xml.attribute("method", calendar.method);
        xml.attribute("event-count", calendar.event_count);
        xml.end_start_tag();
        for (const CalendarProperty& property : calendar.properties) {
            xml.begin(inner, "property");
            xml.attribute("component", property.component);
            xml.attribute("name", property.name);
            xml.buf.raw('>');
            append_xml_value(xml.buf.text, property.value, false);
            xml.close("property");
            xml.buf.raw('\n');
        }
        xml.end_tag(item, "calendar-part");
    }

    for (const RegexMatch& match : analysis.regex_matches) {
        xml.begin(item, "regex-match");
        xml.attribute("pattern", match.pattern);
        xml.attribute("scope", match.scope);
        xml.attribute("part-id", match.part_id);
        xml.attribute("header-name", match.header_name);
        xml.attribute("offset", match.offset);
        xml.attribute("length", match.length);
        xml.buf.raw('>');
        append_xml_value(xml.buf.text, match.value, false);
        xml.close("regex-match");
        xml.buf.raw('\n');
    }

    xml.end_tag(level, "analysis");
}

}  // namespace

void render_xml_part(std::string& out, const MimePart& part, const ReportOptions& options, std::uint64_t level) {
    ReportBuffer buffer(out);
    XmlLines xml(buffer);
    write_parts(xml, part, options, level);
}

void render_xml_analysis(std::string& out, const MessageAnalysis& analysis, std::uint64_t level) {
    ReportBuffer buffer(out);
    XmlLines xml(buffer);
    write_analysis(xml, analysis, level);
}

void render_xml_message(std::string& out, const ParsedMessage& message, const ReportOptions& options,
                        const MessageAnalysis* analysis, std::uint64_t indent_level) {
    ReportBuffer buffer(out);
    XmlLines xml(buffer);
    const std::uint64_t m = indent_level;
    const std::uint64_t inner = m + 1;

    xml.begin(m, "message");
    xml.attribute("source-index", message.provenance.index);
    xml.attribute("source-kind", message.provenance.kind);
    xml.attribute("raw-size", message.raw_size);
    xml.attribute("part-count", count_mime_parts(message.root));
    xml.attribute("attachment-count", count_attachments(message.root));
    xml.end_start_tag();
    xml.text_element(inner, "source", message.provenance.source);
    xml.text_element(inner, "source-key", message.provenance.key);
    xml.text_element(inner, "source-envelope", message.provenance.envelope);
    if (!message.provenance.metadata.empty()) {
        xml.begin(inner, "source-metadata");
        xml.end_start_tag();
        for (const NameValue& item : message.provenance.metadata) {
            xml.begin(inner + 1, "item");
            xml.attribute("name", item.name);
            xml.buf.raw('>');
            append_xml_value(buffer.text, item.value, false);
            xml.close("item");
            buffer.raw('\n');
        }
        xml.end_tag(inner, "source-metadata");
    }
    if (options.include_digests) xml.text_element(inner, "raw-sha256", message.raw_sha256);

    xml.begin(inner, "headers");
    xml.end_start_tag();
    for (const HeaderField& header : message.headers) {
        xml.begin(inner + 1, "header");
        xml.attribute("name", header.name);
        buffer.raw('>');
        xml.inline_element("value", header.value);
        if (options.raw_headers) xml.inline_element("raw-value", header.raw_value);
        xml.close("header");
        buffer.raw('\n');
    }
    xml.end_tag(inner, "headers");

    write_parts(xml, message.root, options, inner);
    if (analysis != nullptr) write_analysis(xml, *analysis, inner);
    xml.end_tag(m, "message");
}

void render_xml_error(std::string& out, const Provenance& record, std::string_view error, std::uint64_t level) {
    // Unlike the message element's, these attribute values keep TAB, LF and
    // CR as they are.
    ReportBuffer buffer(out);
    buffer.spaces(level * 2);
    buffer.raw("<error source-index=\"");
    buffer.number(record.index);
    for (const auto& [name, value] : {std::pair<std::string_view, std::string_view>{"source-kind", record.kind},
                                      {"source", record.source},
                                      {"source-key", record.key}}) {
        buffer.raw("\" ");
        buffer.raw(name);
        buffer.raw("=\"");
        append_xml_escaped(buffer.text, value);
    }
    buffer.raw("\">");
    append_xml_escaped(buffer.text, error);
    buffer.raw("</error>\n");
}

}  // namespace tarnwick
