#include <string>

#include "app/app.h"
#include "report/report.h"

namespace tarnwick {

namespace {

void write_json_list(std::ostream& out, const std::vector<std::string>& items, bool pretty) {
    out << '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out << ',';
        if (pretty) out << ' ';
        out << escape_json_string(items[i]);
    }
    out << ']';
}

void write_json_pairs(std::ostream& out, const std::vector<NameValue>& pairs, bool pretty) {
    out << '{';
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0) out << ',';
        if (pretty) out << ' ';
        out << escape_json_string(pairs[i].name) << (pretty ? ": " : ":") << escape_json_string(pairs[i].value);
    }
    out << '}';
}

void write_json_capabilities(std::ostream& out, const CapabilityReport& report, bool pretty) {
    const char* nl = pretty ? "\n" : "";
    const char* sep = pretty ? ": " : ":";
    const char* ind = pretty ? "  " : "";
    bool first = true;
    auto key = [&](const char* name) {
        if (!first) out << ',';
        first = false;
        out << nl << ind << '"' << name << '"' << sep;
    };
    out << '{';
    key("record_type");
    out << "\"remote_capabilities\"";
    key("backend");
    out << escape_json_string(report.backend);
    key("protocol");
    out << escape_json_string(report.protocol);
    key("server");
    out << escape_json_string(report.server);
    key("port");
    out << static_cast<unsigned>(report.port);
    key("tls_mode");
    out << escape_json_string(report.tls_mode);
    key("tls_verified");
    out << (report.tls_verified ? "true" : "false");
    key("authenticated");
    out << (report.authenticated ? "true" : "false");
    key("response_code");
    out << report.response_code;
    key("capabilities");
    write_json_list(out, report.capabilities, pretty);
    key("authentication_mechanisms");
    write_json_list(out, report.auth_mechanisms, pretty);
    key("metadata");
    write_json_pairs(out, report.metadata, pretty);
    key("transcript");
    out << escape_json_string(report.transcript);
    out << nl << "}\n";
}

void write_text_capabilities(std::ostream& out, const CapabilityReport& report) {
    auto ts = [](const std::string& text) { return terminal_safe_text(text, false); };
    out << "Tarnwick remote capability report\n";
    out << "Backend: " << ts(report.backend) << '\n';
    out << "Protocol: " << ts(report.protocol) << '\n';
    out << "Server: " << ts(report.server) << ':' << static_cast<unsigned>(report.port) << '\n';
    out << "TLS mode: " << ts(report.tls_mode) << '\n';
    out << "TLS verified: " << (report.tls_verified ? "yes" : "no") << '\n';
    out << "Authenticated: " << (report.authenticated ? "yes" : "no") << '\n';
    out << "Capabilities:";
    for (const auto& name : report.capabilities) out << ' ' << ts(name);
    out << "\nAuthentication mechanisms:";
    for (const auto& name : report.auth_mechanisms) out << ' ' << ts(name);
    out << '\n';
    // Metadata names are the probe's own fixed keys, never server text.
    for (const auto& pair : report.metadata) out << pair.name << ": " << ts(pair.value) << '\n';
    if (!report.transcript.empty()) {
        out << "Server response:\n" << terminal_safe_text(report.transcript, true) << '\n';
    }
}

}  // namespace

void write_capability_report(std::ostream& out, const CapabilityReport& report, OutputFormat format, bool pretty_json) {
    if (format == OutputFormat::json) {
        write_json_capabilities(out, report, pretty_json);
    } else {
        write_text_capabilities(out, report);
    }
}

}  // namespace tarnwick
