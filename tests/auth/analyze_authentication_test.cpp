#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "auth/auth.h"
#include "auth_test_support.h"

namespace tarnwick {
namespace {

const char kMessage[] =
    "Authentication-Results: mx.example.net; dkim=pass header.d=example.org\r\n"
    "Received-SPF: pass (ok) client-ip=192.0.2.1\r\n"
    "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; boundary=b\r\n"
    "\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
    "--b\r\nContent-Type: application/pgp-signature\r\n\r\nsig\r\n--b--\r\n";

ParsedMessage parsed() { return parse_message(ParserLimits{}, kMessage, "m.eml"); }

TEST(AnalyzeAuthentication, NoSwitchGivesTheInitialReport) {
    AuthAnalysisOptions options;
    options.dns_txt_file = "/nonexistent/map.txt";  // not even read
    const AuthenticationReport report = analyze_authentication(parsed(), options);
    EXPECT_TRUE(report.authentication_results.empty());
    EXPECT_TRUE(report.received_spf.empty());
    EXPECT_TRUE(report.dkim.empty());
    EXPECT_TRUE(report.secure_mail.empty());
    EXPECT_TRUE(report.warnings.empty());
    EXPECT_EQ(report.dns_queries, 0u);
    EXPECT_EQ(report.dmarc.result, "not-checked");
    EXPECT_EQ(report.dmarc.evidence_source, "local-evaluation");
}

TEST(AnalyzeAuthentication, EachSwitchRunsItsSteps) {
    struct Case {
        const char* name;
        bool authres, evaluate_dmarc, secure_mail;
        std::size_t results, spf, secure;
    } const cases[] = {
        {"--auth-analysis", true, false, true, 1, 1, 2},
        {"--secure-mail", false, false, true, 0, 0, 2},
        {"DMARC alone still collects the reported evidence", false, true, false, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AuthAnalysisOptions options;
        options.authres = c.authres;
        options.evaluate_dmarc = c.evaluate_dmarc;
        options.secure_mail = c.secure_mail;
        options.native_dns = false;
        const AuthenticationReport report = analyze_authentication(parsed(), options);
        EXPECT_EQ(report.authentication_results.size(), c.results);
        EXPECT_EQ(report.received_spf.size(), c.spf);
        EXPECT_EQ(report.secure_mail.size(), c.secure);
        EXPECT_TRUE(report.dkim.empty());
        EXPECT_EQ(report.dns_queries, 0u);
    }
}

TEST(AnalyzeAuthentication, TheTxtMapIsReadForEveryAnalysedMessage) {
    test::TempDir dir;
    AuthAnalysisOptions options;
    options.secure_mail = true;
    options.max_dns_txt_bytes = 4;
    options.dns_txt_file = dir.write("map.txt", "a.example=1234\n");
    EXPECT_EQ(analyze_authentication(parsed(), options).secure_mail.size(), 2u);

    dir.write("map.txt", "a.example=12345\n");
    try {
        analyze_authentication(parsed(), options);
        FAIL() << "an oversized map value passed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "DNS TXT map value exceeds configured limit");
    }

    options.dns_txt_file = dir.path() / "gone.txt";
    try {
        analyze_authentication(parsed(), options);
        FAIL() << "a missing map passed";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Cannot open input file: " + options.dns_txt_file.string());
    }
}

}  // namespace
}  // namespace tarnwick
