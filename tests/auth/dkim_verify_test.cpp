/*
 * Checks DKIM verification of a stored two-signature message, with keys read from a text map so
 * that no live DNS is needed. The first test calls verify_dkim_signatures directly with its own
 * resolver and compares the report fields. The others parse the message and go through
 * analyze_authentication, which takes the map's path from the options. They cover a changed body,
 * a missing header separator, the step switched off, and a parser limit that drops header fields.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/detail/dkim_verify.h"
#include "message/message.h"
#include "util/util.h"

namespace tarnwick {
namespace {

std::string fixture(const std::string& name) { return read_whole_file(std::string(TARNWICK_FIXTURES) + "/auth/" + name); }

TEST(DkimVerify, Rfc8463ExampleMessageWithBothSignatures) {
    AuthAnalysisOptions options;
    options.native_dns = false;
    DnsTxtResolver resolver(options);
    load_dns_txt_map(resolver, std::string(TARNWICK_FIXTURES) + "/auth/rfc8463_keys.txt");
    AuthenticationReport report;
    verify_dkim_signatures(fixture("rfc8463.eml"), resolver, options, report);
    ASSERT_EQ(report.dkim.size(), 2u);
    EXPECT_TRUE(report.warnings.empty());
    const struct {
        const char* algorithm;
        const char* selector;
        const char* key_type;
        std::uint64_t bits;
    } expected[] = {{"ed25519-sha256", "brisbane", "ed25519", 256}, {"rsa-sha256", "test", "rsa", 1024}};
    // Results must come in this order: ordinal counts from 1 while i counts from 0, so the Ed25519
    // result is 1 and the RSA result is 2.
    for (std::size_t i = 0; i < 2; ++i) {
        const DkimSignatureResult& r = report.dkim[i];
        EXPECT_EQ(r.ordinal, i + 1);
        EXPECT_EQ(r.result, "pass") << r.reason;
        EXPECT_EQ(r.reason, "Signature verified");
        EXPECT_EQ(r.algorithm, expected[i].algorithm);
        EXPECT_EQ(r.selector, expected[i].selector);
        EXPECT_EQ(r.domain, "football.example.com");
        EXPECT_EQ(r.identity, "@football.example.com");
        EXPECT_EQ(r.header_canonicalization, "relaxed");
        EXPECT_EQ(r.body_canonicalization, "relaxed");
        EXPECT_EQ(r.query_name, std::string(expected[i].selector) + "._domainkey.football.example.com");
        // Repeated names are kept, in the order the signature lists them. Naming a field more
        // often than it occurs makes a later added copy break the signature.
        EXPECT_EQ(r.signed_headers, (std::vector<std::string>{"from", "to", "subject", "date", "message-id", "from",
                                                              "subject", "date"}));
        EXPECT_TRUE(r.body_hash_match);
        EXPECT_TRUE(r.signature_verified);
        EXPECT_EQ(r.key_type, expected[i].key_type);
        EXPECT_EQ(r.key_bits, expected[i].bits);
        EXPECT_TRUE(r.warnings.empty());
    }
    // Each signature has its own selector and so its own key name, which makes one query apiece.
    EXPECT_EQ(resolver.query_count, 2u);
}

ParsedMessage parsed(std::string raw, ParserLimits limits = {}) { return parse_message(limits, std::move(raw), "m.eml"); }

TEST(DkimVerify, DriverRunsTheDkimStepThroughTheMessageResolver) {
    AuthAnalysisOptions options;
    options.native_dns = false;
    options.verify_dkim = true;
    options.authres = true;
    options.dns_txt_file = std::string(TARNWICK_FIXTURES) + "/auth/rfc8463_keys.txt";
    AuthenticationReport report = analyze_authentication(parsed(fixture("rfc8463.eml")), options);
    ASSERT_EQ(report.dkim.size(), 2u);
    EXPECT_EQ(report.dns_queries, 2u);
    EXPECT_EQ(report.dkim[1].result, "pass");

    // A changed body fails before any key query.
    std::string changed = fixture("rfc8463.eml");
    // The fixture has to contain this word: if find returned npos, replace would throw
    // std::out_of_range.
    changed.replace(changed.find("hungry"), 6, "thirsty");
    report = analyze_authentication(parsed(changed), options);
    ASSERT_EQ(report.dkim.size(), 2u);
    EXPECT_EQ(report.dkim[0].reason, "DKIM body hash mismatch");
    // The count belongs to one analysis: the run above ended at 2, and this one starts again from
    // 0.
    EXPECT_EQ(report.dns_queries, 0u);

    // Without a blank line there is no body, and the split says so.
    report = analyze_authentication(parsed("From: a@example.com\r\n"), options);
    EXPECT_TRUE(report.dkim.empty());
    EXPECT_EQ(report.warnings, std::vector<std::string>{"Raw message has no header/body separator"});

    // The key map and authres stay set, so the empty result comes from this switch alone.
    options.verify_dkim = false;
    EXPECT_TRUE(analyze_authentication(parsed(fixture("rfc8463.eml")), options).dkim.empty());
}

// Fields past the parser's header count limit are none that the report
// shows, so no signature covers them and no signature among them is checked.
TEST(DkimVerify, FieldsTheParserDropsAreNoneASignatureCovers) {
    AuthAnalysisOptions options;
    options.native_dns = false;
    options.verify_dkim = true;
    options.dns_txt_file = std::string(TARNWICK_FIXTURES) + "/auth/rfc8463_keys.txt";
    ParserLimits limits;
    // Two signatures plus five distinct signed names (From, To, Subject, Date, Message-ID) make 7;
    // the repeated names in the signed list add no fields.
    limits.max_header_count = 7;  // the two signatures and every signed field
    AuthenticationReport report = analyze_authentication(parsed(fixture("rfc8463.eml"), limits), options);
    ASSERT_EQ(report.dkim.size(), 2u);
    EXPECT_EQ(report.dkim[0].result, "pass");
    EXPECT_EQ(report.dkim[1].result, "pass");

    // The body is untouched, so its hash still matches; what fails is the signature over the
    // headers, which now lacks a field it was made with. Both signatures cover Message-ID, so both
    // fail.
    limits.max_header_count = 6;  // Message-ID is dropped
    report = analyze_authentication(parsed(fixture("rfc8463.eml"), limits), options);
    ASSERT_EQ(report.dkim.size(), 2u);
    EXPECT_EQ(report.dkim[0].reason, "Cryptographic signature verification failed");
    EXPECT_EQ(report.dkim[1].reason, "Cryptographic signature verification failed");

    // Only the first field survives, the brisbane signature. It is still checked and reported, but
    // every field it signed is gone, so it fails.
    limits.max_header_count = 1;  // the second signature is dropped too
    report = analyze_authentication(parsed(fixture("rfc8463.eml"), limits), options);
    ASSERT_EQ(report.dkim.size(), 1u);
    EXPECT_EQ(report.dkim[0].selector, "brisbane");
    EXPECT_EQ(report.dkim[0].result, "fail");
}

}  // namespace
}  // namespace tarnwick
