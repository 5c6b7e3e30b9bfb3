/*
 * Prints the result of a capability probe as one JSON record or as labelled lines for a terminal.
 * The JSON form is built whole in a string and written once, its strings handed to the writer as
 * they are; the text form streams piece by piece and passes reported values through
 * terminal_safe_text. The two writers share no field list, so a new field must be added to each.
 */
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "report/report.h"

namespace tarnwick {

namespace {

// The lists and the metadata stand on the member's own line.
void write_json_capabilities(std::ostream& out, const CapabilityReport& report, bool pretty) {
    using Layout = JsonWriter::Layout;
    // The writer appends to this string, so it is declared first and outlives the writer.
    std::string text;
    JsonWriter writer(text, pretty);
    writer.begin_object();
    writer.key("record_type");
    writer.string("remote_capabilities");
    writer.key("backend");
    writer.string(report.backend);
    writer.key("protocol");
    writer.string(report.protocol);
    writer.key("server");
    writer.string(report.server);
    writer.key("port");
    writer.number(report.port);
    writer.key("tls_mode");
    writer.string(report.tls_mode);
    writer.key("tls_verified");
    writer.boolean(report.tls_verified);
    writer.key("authenticated");
    writer.boolean(report.authenticated);
    writer.key("response_code");
    writer.signed_number(report.response_code);
    // Pointers keep the vectors from being copied into the initializer list. An empty list still
    // gets its key, with an empty array.
    for (const auto& [key, list] : {std::pair<std::string_view, const std::vector<std::string>*>{
                                        "capabilities", &report.capabilities},
                                    {"authentication_mechanisms", &report.auth_mechanisms}}) {
        writer.key(key);
        writer.begin_array(Layout::inline_);
        for (const std::string& item : *list) writer.string(item);
        writer.end_array();
    }
    writer.key("metadata");
    writer.begin_object(Layout::inline_);
    for (const NameValue& pair : report.metadata) {
        writer.key(pair.name);
        writer.string(pair.value);
    }
    writer.end_object();
    writer.key("transcript");
    writer.string(report.transcript);
    writer.end_object();
    // Ends the record with a line break in both the pretty and the compact form.
    text.push_back('\n');
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void write_text_capabilities(std::ostream& out, const CapabilityReport& report) {
    auto ts = [](const std::string& text) { return terminal_safe_text(text, false); };
    out << "Tarnwick remote capability report\n";
    out << "Backend: " << ts(report.backend) << '\n';
    out << "Protocol: " << ts(report.protocol) << '\n';
    // The cast makes the port print as a number whatever integer type holds it.
    out << "Server: " << ts(report.server) << ':' << static_cast<unsigned>(report.port) << '\n';
    out << "TLS mode: " << ts(report.tls_mode) << '\n';
    out << "TLS verified: " << (report.tls_verified ? "yes" : "no") << '\n';
    out << "Authenticated: " << (report.authenticated ? "yes" : "no") << '\n';
    // Each name brings its own leading space, so names A and B give "Capabilities: A B" and an
    // empty list leaves the bare label. The next heading starts with the newline that ends this
    // line.
    out << "Capabilities:";
    for (const auto& name : report.capabilities) out << ' ' << ts(name);
    out << "\nAuthentication mechanisms:";
    for (const auto& name : report.auth_mechanisms) out << ' ' << ts(name);
    out << '\n';
    // Metadata names are the probe's own fixed keys, never server text.
    for (const auto& pair : report.metadata) out << pair.name << ": " << ts(pair.value) << '\n';
    // An empty transcript drops the heading too, while the JSON form keeps the key with an empty
    // string.
    if (!report.transcript.empty()) {
        out << "Server response:\n" << terminal_safe_text(report.transcript, true) << '\n';
    }
}

}  // namespace

// Any format other than json gets the text form, where pretty_json has no effect. Finishing the
// stream is left to the caller, as dispatch does.
void write_capability_report(std::ostream& out, const CapabilityReport& report, OutputFormat format, bool pretty_json) {
    if (format == OutputFormat::json) {
        write_json_capabilities(out, report, pretty_json);
    } else {
        write_text_capabilities(out, report);
    }
}

}  // namespace tarnwick
