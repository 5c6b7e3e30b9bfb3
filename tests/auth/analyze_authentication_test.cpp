/*
 * Runs whole messages through analyze_authentication and checks what its switches fill in and how
 * the DNS TXT map file is loaded. A run is one AuthAnalysisOptions object: the first message
 * analyzed with it reads the map, and the outcome, good or bad, holds for its later messages. A
 * map read well also serves copies of the options and several threads. To tell a kept map from a
 * fresh read, the tests rewrite the file between calls.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "auth_test_support.h"

namespace tarnwick {
namespace {

// Carries one header of each reported kind and a multipart/signed body, so a switch that is on
// gives 1 result, 1 SPF entry and 2 secure_mail entries, and one that is off gives 0.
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
        // Keeps the DMARC case off the network; with no map file named either, the query count
        // stays 0 in all three cases.
        options.native_dns = false;
        const AuthenticationReport report = analyze_authentication(parsed(), options);
        EXPECT_EQ(report.authentication_results.size(), c.results);
        EXPECT_EQ(report.received_spf.size(), c.spf);
        EXPECT_EQ(report.secure_mail.size(), c.secure);
        EXPECT_TRUE(report.dkim.empty());
        EXPECT_EQ(report.dns_queries, 0u);
    }
}

// The From domain matches the _dmarc.example.org key of the maps below, so the policy found tells
// which content of the map was used.
ParsedMessage from_example_org() {
    return parse_message(ParserLimits{}, "From: Ann <ann@example.org>\r\n\r\nhi\r\n", "m.eml");
}

AuthAnalysisOptions dmarc_over_map(const std::filesystem::path& map) {
    AuthAnalysisOptions options;
    options.evaluate_dmarc = true;
    options.native_dns = false;
    options.dns_txt_file = map;
    return options;
}

// The policy a message of the run finds, and the queries it counted.
std::pair<std::string, std::uint64_t> verdict(const AuthAnalysisOptions& options) {
    const AuthenticationReport report = analyze_authentication(from_example_org(), options);
    return {report.dmarc.policy, report.dns_queries};
}

TEST(AnalyzeAuthentication, TheTxtMapIsReadOncePerRun) {
    test::TempDir dir;
    const std::filesystem::path map = dir.write("map.txt", "_dmarc.example.org=v=DMARC1; p=reject\n");
    AuthAnalysisOptions run = dmarc_over_map(map);
    // The 2 is the count for a single message: a second call with the same options must give 2
    // again, not a running total of 4.
    const std::pair<std::string, std::uint64_t> reject{"reject", 2};
    EXPECT_EQ(verdict(run), reject);
    // Later messages of the run, and copies of its options, keep the map as
    // first read; each message counts its own queries.
    dir.write("map.txt", "_dmarc.example.org=v=DMARC1; p=none\n");
    EXPECT_EQ(verdict(run), reject);
    // Copied after the map was loaded and after the file changed: a copy that read for itself
    // would find "none".
    const AuthAnalysisOptions copy = run;
    EXPECT_EQ(verdict(copy), reject);
    // Another run, or another file or value limit, reads the file again.
    EXPECT_EQ(verdict(dmarc_over_map(map)).first, "none");
    // Changing the limit on the same object drops the kept map, so the file is read as it now
    // stands, with p=none.
    run.max_dns_txt_bytes = 1000;
    EXPECT_EQ(verdict(run).first, "none");
}

TEST(AnalyzeAuthentication, ABadTxtMapFailsEveryMessageOfTheRun) {
    test::TempDir dir;
    const std::filesystem::path big = dir.write("big.txt", "a.example=12345\n");
    const std::filesystem::path gone = dir.path() / "gone.txt";
    struct Case {
        std::filesystem::path map;
        std::string message;
    };
    const Case cases[] = {
        {big, "DNS TXT map value exceeds configured limit"},
        {gone, "Cannot open input file: " + gone.string()},
    };
    for (const Case& c : cases) {
        AuthAnalysisOptions options;
        options.secure_mail = true;  // a bad map fails a message that makes no query
        // The value 12345 has five bytes and breaks the limit of 4; the mended 1234 below has four
        // and would pass if the file were read again.
        options.max_dns_txt_bytes = 4;
        options.dns_txt_file = c.map;
        for (int message = 0; message < 3; ++message) {
            try {
                analyze_authentication(parsed(), options);
                // Reached only when nothing was thrown; without it a call that wrongly succeeds
                // would go unnoticed.
                ADD_FAILURE() << c.message << " passed, message " << message;
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(std::string(error.what()), c.message);
            }
            // Mended during the run, the map still fails the run's messages:
            // it was read once.
            dir.write("big.txt", "a.example=1234\n");
            dir.write("gone.txt", "a.example=1234\n");
        }
        // Breaks both files again, since the loop above mended both: the second case needs
        // gone.txt to be missing when its own first message reads it.
        dir.write("big.txt", "a.example=12345\n");
        std::filesystem::remove(gone);
    }
}

TEST(AnalyzeAuthentication, MessagesOnSeveralThreadsShareTheRunsMap) {
    test::TempDir dir;
    // No verdict is taken before the threads start, so the first read of the map itself happens
    // under concurrent calls.
    const AuthAnalysisOptions run = dmarc_over_map(dir.write("map.txt", "_dmarc.example.org=v=DMARC1; p=reject\n"));
    std::vector<std::pair<std::string, std::uint64_t>> seen(8);
    {
        // The inner scope joins the jthreads as the vector is destroyed, so the slots are complete
        // before they are compared. Each thread writes only its own slot, and seen is never
        // resized while they run.
        std::vector<std::jthread> threads;
        for (auto& slot : seen) {
            threads.emplace_back([&run, &slot] {
                for (int i = 0; i < 20; ++i) slot = verdict(run);
            });
        }
    }
    for (const auto& one : seen) EXPECT_EQ(one, (std::pair<std::string, std::uint64_t>{"reject", 2}));
}

}  // namespace
}  // namespace tarnwick
