/*
 * Pins the output write_capability_report produces for a CapabilityReport, as JSON and as text.
 * Each test goes through render, which captures the stream in a string. Two tests compare the
 * whole output for one shared sample, so a change to its key order, spacing or escaping fails
 * here. The other two start from a default report and search for fragments that show how empty
 * values and control bytes come out.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "app/app.h"

namespace tarnwick {
namespace {

CapabilityReport sample_report() {
    CapabilityReport report;
    report.backend = "libcurl/8.0 OpenSSL/3.0";
    report.protocol = "imap";
    report.server = "mail.example.org";
    report.port = 993;
    report.tls_mode = "implicit";
    report.tls_verified = true;
    report.authenticated = false;
    // JSON prints the negative code as it is, while the expected text layout has no line for it.
    report.response_code = -1;
    report.capabilities = {"IMAP4rev1", "IDLE"};
    report.auth_mechanisms = {"PLAIN"};
    report.metadata = {{"primary_ip", "192.0.2.1"}};
    // The CR LF ending shows both escapings: JSON writes the pair as \r\n, while text turns the CR
    // into \x0D and keeps the LF as a line break.
    report.transcript = "* OK ready\r\n";
    return report;
}

std::string render(const CapabilityReport& report, OutputFormat format, bool pretty) {
    std::ostringstream out;
    write_capability_report(out, report, format, pretty);
    return out.str();
}

TEST(CapabilityReport, JsonLayouts) {
    const CapabilityReport report = sample_report();
    // Nested arrays and objects stay on one line even when pretty, with a space after the opening
    // bracket and none before the closing one.
    EXPECT_EQ(render(report, OutputFormat::json, true),
              "{\n"
              "  \"record_type\": \"remote_capabilities\",\n"
              "  \"backend\": \"libcurl/8.0 OpenSSL/3.0\",\n"
              "  \"protocol\": \"imap\",\n"
              "  \"server\": \"mail.example.org\",\n"
              "  \"port\": 993,\n"
              "  \"tls_mode\": \"implicit\",\n"
              "  \"tls_verified\": true,\n"
              "  \"authenticated\": false,\n"
              "  \"response_code\": -1,\n"
              "  \"capabilities\": [ \"IMAP4rev1\", \"IDLE\"],\n"
              "  \"authentication_mechanisms\": [ \"PLAIN\"],\n"
              "  \"metadata\": { \"primary_ip\": \"192.0.2.1\"},\n"
              "  \"transcript\": \"* OK ready\\r\\n\"\n"
              "}\n");
    EXPECT_EQ(render(report, OutputFormat::json, false),
              "{\"record_type\":\"remote_capabilities\",\"backend\":\"libcurl/8.0 OpenSSL/3.0\","
              "\"protocol\":\"imap\",\"server\":\"mail.example.org\",\"port\":993,\"tls_mode\":\"implicit\","
              "\"tls_verified\":true,\"authenticated\":false,\"response_code\":-1,"
              "\"capabilities\":[\"IMAP4rev1\",\"IDLE\"],\"authentication_mechanisms\":[\"PLAIN\"],"
              "\"metadata\":{\"primary_ip\":\"192.0.2.1\"},\"transcript\":\"* OK ready\\r\\n\"}\n");
}

TEST(CapabilityReport, JsonEmptyCollections) {
    CapabilityReport report;
    const std::string out = render(report, OutputFormat::json, true);
    EXPECT_NE(out.find("\"capabilities\": [],"), std::string::npos);
    EXPECT_NE(out.find("\"metadata\": {},"), std::string::npos);
    // An empty transcript is still written, and as the last member it takes no comma.
    EXPECT_NE(out.find("\"transcript\": \"\"\n}"), std::string::npos);
}

TEST(CapabilityReport, TextLayout) {
    EXPECT_EQ(render(sample_report(), OutputFormat::text, true),
              "Tarnwick remote capability report\n"
              "Backend: libcurl/8.0 OpenSSL/3.0\n"
              "Protocol: imap\n"
              "Server: mail.example.org:993\n"
              "TLS mode: implicit\n"
              "TLS verified: yes\n"
              "Authenticated: no\n"
              "Capabilities: IMAP4rev1 IDLE\n"
              "Authentication mechanisms: PLAIN\n"
              "primary_ip: 192.0.2.1\n"
              "Server response:\n"
              "* OK ready\\x0D\n"
              "\n");
}

TEST(CapabilityReport, TextKeepsServerTextOffTheTerminal) {
    CapabilityReport report;
    // ESC ]0; starts a terminal title sequence and BEL ends it, so both bytes must come out as
    // visible hex. The port is left at its default, hence the :0.
    report.server = "evil\x1b]0;x\x07";
    report.capabilities = {"A\nB"};
    const std::string out = render(report, OutputFormat::text, true);
    EXPECT_NE(out.find("Server: evil\\x1B]0;x\\x07:0\n"), std::string::npos);
    // A line feed inside a capability must not begin a new report line: A, LF, B becomes A\x0AB.
    EXPECT_NE(out.find("Capabilities: A\\x0AB\nAuthentication mechanisms:\n"), std::string::npos);
    // With no transcript, its heading is left out too.
    EXPECT_EQ(out.find("Server response:"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
