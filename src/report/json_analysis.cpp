// The analysis and authentication objects of a JSON message record. The
// analysis always sits at level 1 of the record, so every level here is fixed.

#include "report/report.h"

namespace tarnwick {
namespace {

void member(JsonWriter& writer, std::string_view key, std::uint64_t level, bool first = false) {
    if (!first) writer.raw(',');
    write_json_newline_indent(writer, level);
    write_json_key(writer, key);
}

void string_member(JsonWriter& writer, std::string_view key, std::string_view value, std::uint64_t level,
                   bool first = false) {
    member(writer, key, level, first);
    writer.string(value);
}

void bool_member(JsonWriter& writer, std::string_view key, bool value, std::uint64_t level) {
    member(writer, key, level);
    writer.boolean(value);
}

void number_member(JsonWriter& writer, std::string_view key, std::uint64_t value, std::uint64_t level) {
    member(writer, key, level);
    writer.number(value);
}

// An array whose elements are objects at `level` + 1; `write_element` writes
// one element from its opening to its closing brace.
template <class List, class WriteElement>
void object_array(JsonWriter& writer, const List& list, std::uint64_t level, WriteElement&& write_element) {
    writer.raw('[');
    bool first = true;
    for (const auto& element : list) {
        if (!first) writer.raw(',');
        first = false;
        write_json_newline_indent(writer, level + 1);
        write_element(element);
    }
    if (!list.empty()) write_json_newline_indent(writer, level);
    writer.raw(']');
}

void close_object(JsonWriter& writer, std::uint64_t level) {
    write_json_newline_indent(writer, level);
    writer.raw('}');
}

void write_css_match(JsonWriter& writer, const CssMatch& match) {
    writer.raw('{');
    string_member(writer, "selector", match.selector, 6, true);
    string_member(writer, "tag", match.tag, 6);
    string_member(writer, "text", match.text, 6);
    member(writer, "attributes", 6);
    write_json_name_values(writer, match.attributes, 6);
    close_object(writer, 5);
}

void write_html_part(JsonWriter& writer, const HtmlPartResult& part) {
    writer.raw('{');
    string_member(writer, "part_id", part.part_id, 4, true);
    string_member(writer, "text", part.text, 4);
    bool_member(writer, "truncated", part.truncated, 4);
    member(writer, "warnings", 4);
    write_json_string_array(writer, part.warnings, 4);
    const auto link = [&writer](const HtmlLink& element) { write_json_html_link(writer, element); };
    member(writer, "links", 4);
    object_array(writer, part.links, 4, link);
    member(writer, "images", 4);
    object_array(writer, part.images, 4, link);
    member(writer, "selector_matches", 4);
    object_array(writer, part.selector_matches, 4, [&writer](const CssMatch& match) { write_css_match(writer, match); });
    close_object(writer, 3);
}

void write_calendar_property(JsonWriter& writer, const CalendarProperty& property) {
    writer.raw('{');
    string_member(writer, "component", property.component, 6, true);
    string_member(writer, "name", property.name, 6);
    string_member(writer, "value", property.value, 6);
    member(writer, "parameters", 6);
    write_json_name_values(writer, property.parameters, 6);
    close_object(writer, 5);
}

void write_calendar_part(JsonWriter& writer, const CalendarPartResult& part) {
    writer.raw('{');
    string_member(writer, "part_id", part.part_id, 4, true);
    string_member(writer, "method", part.method, 4);
    number_member(writer, "event_count", part.event_count, 4);
    bool_member(writer, "truncated", part.truncated, 4);
    member(writer, "warnings", 4);
    write_json_string_array(writer, part.warnings, 4);
    member(writer, "properties", 4);
    object_array(writer, part.properties, 4,
                 [&writer](const CalendarProperty& property) { write_calendar_property(writer, property); });
    close_object(writer, 3);
}

void write_regex_match(JsonWriter& writer, const RegexMatch& match) {
    writer.raw('{');
    string_member(writer, "pattern", match.pattern, 4, true);
    string_member(writer, "scope", match.scope, 4);
    string_member(writer, "part_id", match.part_id, 4);
    string_member(writer, "header_name", match.header_name, 4);
    number_member(writer, "offset", match.offset, 4);
    number_member(writer, "length", match.length, 4);
    string_member(writer, "value", match.value, 4);
    close_object(writer, 3);
}

void write_auth_method(JsonWriter& writer, const AuthMethodResult& method) {
    writer.raw('{');
    string_member(writer, "method", method.method, 7, true);
    string_member(writer, "version", method.version, 7);
    string_member(writer, "result", method.result, 7);
    string_member(writer, "reason", method.reason, 7);
    member(writer, "properties", 7);
    write_json_name_values(writer, method.properties, 7);
    string_member(writer, "raw", method.raw, 7);
    close_object(writer, 6);
}

void write_auth_results(JsonWriter& writer, const AuthResultsHeader& header) {
    writer.raw('{');
    string_member(writer, "evidence_source", header.evidence_source, 5, true);
    string_member(writer, "authserv_id", header.authserv_id, 5);
    string_member(writer, "version", header.version, 5);
    string_member(writer, "raw", header.raw, 5);
    member(writer, "methods", 5);
    object_array(writer, header.methods, 5, [&writer](const AuthMethodResult& method) { write_auth_method(writer, method); });
    member(writer, "warnings", 5);
    write_json_string_array(writer, header.warnings, 5);
    close_object(writer, 4);
}

void write_received_spf(JsonWriter& writer, const ReceivedSpfRecord& record) {
    writer.raw('{');
    string_member(writer, "evidence_source", record.evidence_source, 5, true);
    string_member(writer, "result", record.result, 5);
    string_member(writer, "comment", record.comment, 5);
    string_member(writer, "receiver", record.receiver, 5);
    string_member(writer, "client_ip", record.client_ip, 5);
    string_member(writer, "envelope_from", record.envelope_from, 5);
    string_member(writer, "helo", record.helo, 5);
    string_member(writer, "mechanism", record.mechanism, 5);
    string_member(writer, "problem", record.problem, 5);
    member(writer, "properties", 5);
    write_json_name_values(writer, record.properties, 5);
    string_member(writer, "raw", record.raw, 5);
    member(writer, "warnings", 5);
    write_json_string_array(writer, record.warnings, 5);
    close_object(writer, 4);
}

void write_dkim(JsonWriter& writer, const DkimSignatureResult& result) {
    writer.raw('{');
    string_member(writer, "evidence_source", result.evidence_source, 5, true);
    string_member(writer, "result", result.result, 5);
    string_member(writer, "reason", result.reason, 5);
    string_member(writer, "algorithm", result.algorithm, 5);
    string_member(writer, "domain", result.domain, 5);
    string_member(writer, "selector", result.selector, 5);
    string_member(writer, "identity", result.identity, 5);
    string_member(writer, "header_canonicalization", result.header_canonicalization, 5);
    string_member(writer, "body_canonicalization", result.body_canonicalization, 5);
    string_member(writer, "query_name", result.query_name, 5);
    bool_member(writer, "body_hash_match", result.body_hash_match, 5);
    bool_member(writer, "signature_verified", result.signature_verified, 5);
    string_member(writer, "key_type", result.key_type, 5);
    number_member(writer, "key_bits", result.key_bits, 5);
    member(writer, "signed_headers", 5);
    write_json_string_array(writer, result.signed_headers, 5);
    member(writer, "warnings", 5);
    write_json_string_array(writer, result.warnings, 5);
    close_object(writer, 4);
}

void write_dmarc(JsonWriter& writer, const DmarcResult& result) {
    writer.raw('{');
    string_member(writer, "evidence_source", result.evidence_source, 4, true);
    string_member(writer, "result", result.result, 4);
    string_member(writer, "reason", result.reason, 4);
    string_member(writer, "author_domain", result.author_domain, 4);
    string_member(writer, "policy_domain", result.policy_domain, 4);
    string_member(writer, "organizational_domain", result.organizational_domain, 4);
    string_member(writer, "policy_source", result.policy_source, 4);
    bool_member(writer, "author_domain_nonexistent", result.author_domain_nonexistent, 4);
    bool_member(writer, "testing_mode", result.testing_mode, 4);
    member(writer, "tree_walk", 4);
    write_json_string_array(writer, result.tree_walk, 4);
    string_member(writer, "policy", result.policy, 4);
    string_member(writer, "dkim_alignment", result.dkim_alignment, 4);
    string_member(writer, "spf_alignment", result.spf_alignment, 4);
    bool_member(writer, "dkim_aligned", result.dkim_aligned, 4);
    bool_member(writer, "spf_aligned", result.spf_aligned, 4);
    member(writer, "aligned_dkim_domains", 4);
    write_json_string_array(writer, result.aligned_dkim_domains, 4);
    member(writer, "aligned_spf_domains", 4);
    write_json_string_array(writer, result.aligned_spf_domains, 4);
    member(writer, "warnings", 4);
    write_json_string_array(writer, result.warnings, 4);
    close_object(writer, 3);
}

void write_secure_mail(JsonWriter& writer, const SecureMailEntry& entry) {
    writer.raw('{');
    string_member(writer, "part_id", entry.part_id, 5, true);
    string_member(writer, "family", entry.family, 5);
    string_member(writer, "operation", entry.operation, 5);
    string_member(writer, "mime_type", entry.mime_type, 5);
    string_member(writer, "protocol", entry.protocol, 5);
    string_member(writer, "smime_type", entry.smime_type, 5);
    bool_member(writer, "detached_signature", entry.detached_signature, 5);
    bool_member(writer, "encrypted", entry.encrypted, 5);
    member(writer, "warnings", 5);
    write_json_string_array(writer, entry.warnings, 5);
    close_object(writer, 4);
}

}  // namespace

void write_json_html_link(JsonWriter& writer, const HtmlLink& link) {
    writer.raw('{');
    string_member(writer, "tag", link.tag, 6, true);
    string_member(writer, "attribute", link.attribute, 6);
    string_member(writer, "target", link.target, 6);
    string_member(writer, "text", link.text, 6);
    string_member(writer, "alternate_text", link.alternate_text, 6);
    close_object(writer, 5);
}

void write_json_authentication(JsonWriter& writer, const AuthenticationReport& report) {
    writer.raw('{');
    member(writer, "dns_queries", 3, true);
    writer.number(report.dns_queries);
    member(writer, "warnings", 3);
    write_json_string_array(writer, report.warnings, 3);
    member(writer, "authentication_results", 3);
    object_array(writer, report.authentication_results, 3,
                 [&writer](const AuthResultsHeader& header) { write_auth_results(writer, header); });
    member(writer, "received_spf", 3);
    object_array(writer, report.received_spf, 3,
                 [&writer](const ReceivedSpfRecord& record) { write_received_spf(writer, record); });
    member(writer, "dkim", 3);
    object_array(writer, report.dkim, 3, [&writer](const DkimSignatureResult& result) { write_dkim(writer, result); });
    member(writer, "dmarc", 3);
    write_dmarc(writer, report.dmarc);
    member(writer, "secure_mail", 3);
    object_array(writer, report.secure_mail, 3,
                 [&writer](const SecureMailEntry& entry) { write_secure_mail(writer, entry); });
    close_object(writer, 2);
}

void write_json_analysis(JsonWriter& writer, const MessageAnalysis& analysis) {
    writer.raw('{');
    member(writer, "warnings", 2, true);
    write_json_string_array(writer, analysis.warnings, 2);
    bool_member(writer, "authentication_enabled", analysis.authentication_enabled, 2);
    member(writer, "authentication", 2);
    write_json_authentication(writer, analysis.authentication);
    number_member(writer, "html_link_count", analysis.html_link_count(), 2);
    number_member(writer, "html_image_count", analysis.html_image_count(), 2);
    number_member(writer, "calendar_event_count", analysis.calendar_event_count(), 2);
    bool_member(writer, "regex_truncated", analysis.regex_truncated, 2);
    member(writer, "html_parts", 2);
    object_array(writer, analysis.html_parts, 2, [&writer](const HtmlPartResult& part) { write_html_part(writer, part); });
    member(writer, "calendar_parts", 2);
    object_array(writer, analysis.calendar_parts, 2,
                 [&writer](const CalendarPartResult& part) { write_calendar_part(writer, part); });
    member(writer, "regex_matches", 2);
    object_array(writer, analysis.regex_matches, 2,
                 [&writer](const RegexMatch& match) { write_regex_match(writer, match); });
    close_object(writer, 1);
}

}  // namespace tarnwick
