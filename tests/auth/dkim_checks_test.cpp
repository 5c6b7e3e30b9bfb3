// Every check of the verifier in its place: one signature field and one key
// record per case. Keys are made at test time; the signatures are junk, so a
// case that gets through every check ends in the cryptographic "fail".
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/detail/dkim_verify.h"
#include "auth/detail/tag_list.h"
#include "message/message.h"
#include "util/util.h"

namespace tarnwick {
namespace {

// EVP_EncodeBlock writes a terminating NUL after the text but leaves it out of the length it
// returns, hence the extra byte in the buffer and the resize afterwards. For the 128 junk bytes of
// {b} the buffer is 4 * 43 + 1 = 173 bytes and the result is 172 characters, padding included.
std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(size));
    return out;
}

// Generates a fresh key pair and keeps only the public half, in the base64 form a p= tag carries.
// `bits` counts for RSA alone. With `raw` false the whole SubjectPublicKeyInfo DER is encoded, as
// RSA records hold it.
std::string public_key_base64(int type, int bits, bool raw) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(type, nullptr);
    // EVP_PKEY_keygen allocates the key itself when the pointer it is given is null, so this must
    // start as nullptr; the key is then owned here and freed below.
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(context);
    if (type == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_keygen_bits(context, bits);
    EVP_PKEY_keygen(context, &key);
    EVP_PKEY_CTX_free(context);
    // A null output pointer makes i2d_PUBKEY allocate the buffer, which is why it goes back
    // through OPENSSL_free, and only after the bytes have been copied into a string.
    unsigned char* der = nullptr;
    const int size = i2d_PUBKEY(key, &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    // An Ed25519 SubjectPublicKeyInfo ends with the 32 bytes of the key itself, so cutting off the
    // tail gives the bare key that an ed25519 record publishes.
    return base64(raw ? bytes.substr(bytes.size() - 32) : bytes);
}

// The key is made on first use and then shared by every case in the process, since generating RSA
// keys is slow. 1024 bits is the shortest length that gets past the verifier's key-size check, so
// this is the key of the cases meant to reach the cryptographic step.
const std::string& rsa1024() {
    static const std::string key = public_key_base64(EVP_PKEY_RSA, 1024, false);
    return key;
}
// A well-formed RSA key that parses but is too short, so that the size check is reached and
// decides, not the parsing before it.
const std::string& rsa512() {
    static const std::string key = public_key_base64(EVP_PKEY_RSA, 512, false);
    return key;
}
// Zero bits because the curve sets the size; raw because the record holds the bare 32 bytes.
// Declared as an RSA key the same text does not parse, which one case of the table relies on.
const std::string& ed25519() {
    static const std::string key = public_key_base64(EVP_PKEY_ED25519, 0, true);
    return key;
}

// Ends with the empty line that closes the header block. Tests that add a field below these cut
// the last two characters, add the field and put the CRLF back; fields added on top are simply
// prepended.
constexpr std::string_view kHeaders = "From: a@example.com\r\nTo: b@example.com\r\nSubject: hi\r\n\r\n";
// 15 bytes as sent. Simple canonicalization drops the empty last line and leaves 13 bytes, the
// number that the l= cases turn on. Relaxed also folds the double space and strips the one at the
// line's end, leaving 11, so the two modes give different hashes.
constexpr std::string_view kBody = "body  text \r\n\r\n";

// The search resumes behind the inserted text, so a replacement may contain what it replaces:
// "h=from:to:subject" can become "h=from:to:subject:subject" without looping. `from` must not be
// empty, as an empty pattern is found again at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// {bh}: the right body hash for the case's body mode; {b}: 128 junk bytes.
std::string expand(std::string text, bool relaxed_body) {
    // The hash comes from the verifier's own canonicalization, so a case using {bh} passes the
    // body check as long as `relaxed_body` agrees with the mode its c= tag selects.
    const Sha256Digest digest = sha256(canonicalize_dkim_body(kBody, relaxed_body ? "relaxed" : "simple"));
    text = replace_all(text, "{bh}", base64(std::string_view(reinterpret_cast<const char*>(digest.data()), 32)));
    // 128 bytes is the length of a signature by a 1024-bit RSA key, so the junk has a plausible
    // size and still cannot verify.
    text = replace_all(text, "{b}", base64(std::string(128, 'x')));
    text = replace_all(text, "{rsa1024}", rsa1024());
    text = replace_all(text, "{rsa512}", rsa512());
    text = replace_all(text, "{ed25519}", ed25519());
    return text;
}

// What one run of the verifier gave: the result for the single signature, and how many DNS queries
// were spent on it. The count shows whether a verdict was reached before or after the key lookup.
struct Outcome {
    DkimSignatureResult result;
    std::uint64_t queries = 0;
};

// Builds a message with one signature field on top, publishes `records` under `key_name`, and runs
// the verifier with its own resolver, so no query count or record carries over between calls. A
// lookup under another name than `key_name` finds nothing, which makes that argument a check on
// the name asked for. `headers` must end with the empty line before the body.
Outcome verify(const std::string& tags, const std::vector<std::string>& records, std::uint64_t max_queries = 32,
              const std::string& key_name = "sel._domainkey.example.com", std::string_view headers = kHeaders) {
    // The body mode is read from the raw text, not by parsing the tags. "c=relaxed/simple" has no
    // "/relaxed" and gives simple, which is also the mode when c= is absent or names only the
    // header part.
    const bool relaxed_body = tags.find("/relaxed") != std::string::npos;
    const std::string message = "DKIM-Signature: " + expand(tags, relaxed_body) + "\r\n" + std::string(headers) +
                                std::string(kBody);
    AuthAnalysisOptions options;
    // With native DNS off, answers come from txt_map alone and the tests do not depend on a
    // network; lookups still count against the limit and in query_count.
    options.native_dns = false;
    options.max_dns_queries = max_queries;
    DnsTxtResolver resolver(options);
    // With no records the map gets no entry for the name, which is how a case stands for a missing
    // key.
    for (const std::string& record : records) {
        resolver.txt_map[key_name].push_back(expand(record, relaxed_body));
    }
    AuthenticationReport report;
    verify_dkim_signatures(message, resolver, options, report);
    // This expectation does not end the function, so front() below needs its own check for an
    // empty report; the outcome then stays default and the caller's expectations fail as well.
    EXPECT_EQ(report.dkim.size(), 1u);
    Outcome outcome;
    if (!report.dkim.empty()) outcome.result = report.dkim.front();
    outcome.queries = resolver.query_count;
    return outcome;
}

// Passes every check up to the cryptographic one. Cases vary it by text: substr(5) drops the
// leading "v=1; ", replace_all swaps a tag, and since there is no semicolon at the end, extra tags
// are appended with "; " in front. Changing the wording or order of the tags breaks those edits,
// mostly without an error: a pattern that is not found leaves the text as it is.
const std::string kBase = "v=1; a=rsa-sha256; c=relaxed/simple; d=example.com; s=sel; h=from:to:subject; bh={bh}; b={b}";
// The placeholder is expanded only inside verify, so no key is generated while namespace-scope
// objects are being initialised.
const std::vector<std::string> kRsaKey = {"v=DKIM1; k=rsa; p={rsa1024}"};

// One row of the table: the signature's tags, the key records published for it, and the expected
// verdict, reason and query count. A count of 0 means the signature was decided before its key was
// looked up.
struct Case {
    std::string tags;
    std::vector<std::string> records;
    const char* result;
    const char* reason;
    std::uint64_t queries;
};

TEST(DkimChecks, EachCheckDecidesInItsPlace) {
    // Rows keep a pointer into this string through c_str(), so it has to outlive the table and
    // stay unchanged.
    const std::string fail = "Cryptographic signature verification failed";
    // Rows with two faults pin the order of the checks. "c=relaxed/" added to the base is reported
    // as a duplicate, not as a bad canonicalization; "t=abc; x=soon" is blamed on t=; t=2000000000
    // with x=1000000000 counts as expired, not as out of order. The counts pin it too: a body hash
    // mismatch costs no query, while bad base64 in b= is found only after the key was fetched, so
    // it costs one.
    const Case cases[] = {
        // Signature tags, before any DNS query.
        {"v=1; v=2; " + kBase.substr(5), kRsaKey, "permerror", "Duplicate DKIM signature tag", 0},
        {kBase.substr(5), kRsaKey, "permerror", "Missing or unsupported DKIM version", 0},
        {"v=2; " + kBase.substr(5), kRsaKey, "permerror", "Missing or unsupported DKIM version", 0},
        {kBase + "; c=relaxed/", kRsaKey, "permerror", "Duplicate DKIM signature tag", 0},
        {replace_all(kBase, "c=relaxed/simple", "c=relaxed/"), kRsaKey, "permerror",
         "Unsupported DKIM canonicalization algorithm", 0},
        {replace_all(kBase, "c=relaxed/simple", "c=nowsp"), kRsaKey, "permerror",
         "Unsupported DKIM canonicalization algorithm", 0},
        {kBase + "; q=other", kRsaKey, "unsupported", "No supported DKIM public-key query method", 0},
        {kBase + "; q=other:DNS/TXT", kRsaKey, "fail", fail.c_str(), 1},
        {replace_all(kBase, "h=from:to:subject", "h=to:subject"), kRsaKey, "permerror",
         "DKIM signature does not sign the From header", 0},
        {replace_all(kBase, "h=from:to:subject", "h="), kRsaKey, "permerror",
         "DKIM signature does not sign the From header", 0},
        {replace_all(kBase, "h=from:to:subject", "h=To : FROM"), kRsaKey, "fail", fail.c_str(), 1},
        {kBase + "; i=user@badexample.com", kRsaKey, "permerror",
         "DKIM identity domain is not within the signing domain", 0},
        {kBase + "; i=example.com", kRsaKey, "permerror", "Invalid DKIM i= identity", 0},
        {kBase + "; i=user@Mail.Example.com", kRsaKey, "fail", fail.c_str(), 1},
        // i= is one addr-spec: an address list, angle brackets or a second
        // at sign around one is no identity, whatever its last '@' says.
        {kBase + "; i=x@attacker.example,user@example.com", kRsaKey, "permerror",
         "Invalid DKIM i= identity", 0},
        {kBase + "; i=<user@example.com>", kRsaKey, "permerror",
         "Invalid DKIM i= identity", 0},
        {kBase + "; i=user@attacker.example@example.com", kRsaKey, "permerror",
         "Invalid DKIM i= identity", 0},
        {replace_all(kBase, "rsa-sha256", "rsa-sha1"), kRsaKey, "permerror", "rsa-sha1 is prohibited by RFC 8301", 0},
        {replace_all(kBase, "rsa-sha256", "dsa-sha256"), kRsaKey, "unsupported", "Unsupported DKIM algorithm", 0},
        {replace_all(kBase, "rsa-sha256", "RSA-SHA256"), kRsaKey, "fail", fail.c_str(), 1},
        {replace_all(kBase, "d=example.com", "d="), kRsaKey, "permerror", "Required DKIM tag is missing", 0},
        {replace_all(kBase, "s=sel", "x=1"), kRsaKey, "permerror", "Required DKIM tag is missing", 0},
        {replace_all(kBase, "bh={bh}", "bh="), kRsaKey, "permerror", "Required DKIM tag is missing", 0},
        {replace_all(kBase, "b={b}", "b"), kRsaKey, "permerror", "Required DKIM tag is missing", 0},
        {kBase + "; x=1000000000", kRsaKey, "permerror", "DKIM signature has expired", 0},
        {kBase + "; x=99999999999", kRsaKey, "fail", fail.c_str(), 1},
        {kBase + "; x=soon", kRsaKey, "permerror", "Invalid DKIM x= expiry", 0},
        {kBase + "; x=", kRsaKey, "permerror", "Invalid DKIM x= expiry", 0},
        {kBase + "; x=+99999999999", kRsaKey, "permerror", "Invalid DKIM x= expiry", 0},
        {kBase + "; x=" + std::string(41, '9'), kRsaKey, "permerror", "Invalid DKIM x= expiry", 0},
        {kBase + "; x=" + std::string(40, '9'), kRsaKey, "fail", fail.c_str(), 1},  // far beyond 64 bits: never
        {kBase + "; t=99999999990; x=" + std::string(40, '9'), kRsaKey, "fail", fail.c_str(), 1},
        {kBase + "; t=99999999990; x=99999999990", kRsaKey, "permerror",
         "DKIM signature expiry is not after its timestamp", 0},
        {kBase + "; t=99999999991; x=99999999990", kRsaKey, "permerror",
         "DKIM signature expiry is not after its timestamp", 0},
        {kBase + "; t=2000000000; x=1000000000", kRsaKey, "permerror", "DKIM signature has expired", 0},
        {kBase + "; t=99999999990; x=99999999991", kRsaKey, "fail", fail.c_str(), 1},
        // t= is 1 to 12 digits, whether or not x= is there to hold it against.
        {kBase + "; t=later; x=99999999991", kRsaKey, "permerror", "Invalid DKIM t= timestamp", 0},
        {kBase + "; t=abc", kRsaKey, "permerror", "Invalid DKIM t= timestamp", 0},
        {kBase + "; t=", kRsaKey, "permerror", "Invalid DKIM t= timestamp", 0},
        {kBase + "; t=+1765792800", kRsaKey, "permerror", "Invalid DKIM t= timestamp", 0},
        {kBase + "; t=-1", kRsaKey, "permerror", "Invalid DKIM t= timestamp", 0},
        {kBase + "; t=1765792800.5", kRsaKey, "permerror", "Invalid DKIM t= timestamp", 0},
        {kBase + "; t=1000000000000", kRsaKey, "permerror", "Invalid DKIM t= timestamp", 0},
        {kBase + "; t=0001765792800; x=99999999991", kRsaKey, "permerror", "Invalid DKIM t= timestamp", 0},
        {kBase + "; t=999999999999", kRsaKey, "fail", fail.c_str(), 1},
        {kBase + "; t=0", kRsaKey, "fail", fail.c_str(), 1},
        {kBase + "; t=1765792800; x=soon", kRsaKey, "permerror", "Invalid DKIM x= expiry", 0},
        {kBase + "; t=abc; x=soon", kRsaKey, "permerror", "Invalid DKIM t= timestamp", 0},
        // The body.
        {kBase + "; l=+5", kRsaKey, "permerror", "Invalid DKIM l= body length", 0},
        {kBase + "; l=" + std::string(77, '1'), kRsaKey, "permerror", "Invalid DKIM l= body length", 0},
        {kBase + "; l=" + std::string(76, '9'), kRsaKey, "permerror", "Invalid DKIM l= body length", 0},
        {kBase + "; l=14", kRsaKey, "permerror", "Invalid DKIM l= body length", 0},
        {kBase + "; l=13", kRsaKey, "fail", fail.c_str(), 1},
        {kBase + "; l=12", kRsaKey, "fail", "DKIM body hash mismatch", 0},
        {replace_all(kBase, "bh={bh}", "bh=!!!!"), kRsaKey, "permerror", "Invalid DKIM body hash encoding", 0},
        {replace_all(kBase, "bh={bh}", "bh=AAAA"), kRsaKey, "fail", "DKIM body hash mismatch", 0},
        // ({bh} follows "/relaxed" in lower case only: the upper-case case hashes the wrong mode.)
        {replace_all(kBase, "c=relaxed/simple", "c=simple/relaxed"), kRsaKey, "fail", fail.c_str(), 1},
        {replace_all(kBase, "c=relaxed/simple", "c=Simple/Relaxed"), kRsaKey, "fail", "DKIM body hash mismatch", 0},
        // The key record.
        {kBase, {}, "permerror", "DKIM key record not found", 1},
        {kBase, {"unrelated text"}, "permerror", "Ambiguous DKIM key records", 1},
        {kBase, {"v=DKIM1; p={rsa1024}", "p={rsa1024}"}, "permerror", "Ambiguous DKIM key records", 1},
        {kBase, {"v=DKIM1; p={rsa1024}; p=x"}, "permerror", "Duplicate DKIM public-key tag", 1},
        {kBase, {"v=DKIM2; p={rsa1024}"}, "permerror", "Unsupported DKIM public-key version", 1},
        {kBase, {"p={rsa1024}; v="}, "permerror", "Unsupported DKIM public-key version", 1},
        {kBase, {"V=dkim1; p={rsa1024}"}, "fail", fail.c_str(), 1},
        {replace_all(kBase, "rsa-sha256", "ed25519-sha256"), {"v=DKIM1; p={ed25519}"}, "permerror",
         "DKIM key type does not match the signature algorithm", 1},
        {kBase, {"v=DKIM1; k=; p={rsa1024}"}, "permerror", "DKIM key type does not match the signature algorithm", 1},
        {kBase, {"v=DKIM1; h=sha1; p={rsa1024}"}, "permerror", "DKIM key does not permit SHA-256", 1},
        {kBase, {"v=DKIM1; h=sha1:SHA256; p={rsa1024}"}, "fail", fail.c_str(), 1},
        {kBase, {"v=DKIM1; s=other; p={rsa1024}"}, "permerror", "DKIM key is not authorized for email service", 1},
        {kBase, {"v=DKIM1; s=other:*; p={rsa1024}"}, "fail", fail.c_str(), 1},
        {kBase + "; i=@sub.example.com", {"v=DKIM1; t=y:s; p={rsa1024}"}, "permerror",
         "DKIM key requires a strict identity domain", 1},
        {kBase, {"v=DKIM1; t=y:s; p={rsa1024}"}, "fail", fail.c_str(), 1},
        {kBase + "; i=@Example.com", {"v=DKIM1; t=s; p={rsa1024}"}, "fail", fail.c_str(), 1},
        {kBase, {"v=DKIM1; p="}, "permerror", "DKIM key is missing or revoked", 1},
        {kBase, {"v=DKIM1; p=!!!!"}, "permerror", "Invalid DKIM key or signature base64", 1},
        {replace_all(kBase, "b={b}", "b=AB$C"), kRsaKey, "permerror", "Invalid DKIM key or signature base64", 1},
        {kBase, {"v=DKIM1; p=QUJDRA=="}, "permerror", "Unable to parse DKIM public key", 1},
        {kBase, {"v=DKIM1; p={ed25519}"}, "permerror", "Unable to parse DKIM public key", 1},
        {replace_all(kBase, "rsa-sha256", "ed25519-sha256"), {"k=ed25519; p=" + base64(std::string(31, 'k'))},
         "permerror", "Unable to parse DKIM public key", 1},
        {kBase, {"v=DKIM1; p={rsa512}"}, "permerror", "RSA key is shorter than 1024 bits", 1},
        {replace_all(kBase, "rsa-sha256", "ed25519-sha256"), {"v=DKIM1; k=ED25519; p={ed25519}"}, "fail",
         fail.c_str(), 1},
        {kBase, {"v=DKIM1; p={rsa1024}", "v=spf1 -all"}, "fail", fail.c_str(), 1},
    };
    // The expectations do not stop the loop, so one run reports every row that is off; the tags
    // and first record are printed to tell the rows apart.
    for (const Case& c : cases) {
        const Outcome outcome = verify(c.tags, c.records);
        EXPECT_EQ(outcome.result.result, c.result) << c.tags << " | " << (c.records.empty() ? "" : c.records[0]);
        EXPECT_EQ(outcome.result.reason, c.reason) << c.tags << " | " << (c.records.empty() ? "" : c.records[0]);
        // The verdict alone does not show when a check ran. A body hash mismatch and a failed
        // signature are both "fail", but the first must come at 0 queries and the second at 1.
        EXPECT_EQ(outcome.queries, c.queries) << c.tags;
        // With junk in b= no row may come out verified, whatever else it was testing.
        EXPECT_FALSE(outcome.result.signature_verified);
    }
}

TEST(DkimChecks, DescriptiveMembersAndWarnings) {
    // The duplicate v= settles the verdict at once, yet the report must still describe the
    // signature from its other tags. The mixed case shows what is normalised: algorithm, domain,
    // canonicalization and signed header names go to lower case, and blanks around the names in h=
    // are dropped.
    Outcome duplicate = verify("v=1; v=2; a=RSA-SHA256; =x; d=Example.COM; s=Sel; c=Relaxed; h=From : To", kRsaKey);
    const DkimSignatureResult& r = duplicate.result;
    EXPECT_EQ(r.reason, "Duplicate DKIM signature tag");
    // Warnings come in the order the tags stand in the list: the second v= is met before the
    // nameless "=x".
    EXPECT_EQ(r.warnings, (std::vector<std::string>{"Duplicate tag: v", "Empty DKIM tag name"}));
    EXPECT_EQ(r.algorithm, "rsa-sha256");
    EXPECT_EQ(r.domain, "example.com");
    // The selector keeps its case, here and in the query name, unlike the domain beside it.
    EXPECT_EQ(r.selector, "Sel");
    EXPECT_EQ(r.query_name, "Sel._domainkey.example.com");
    EXPECT_EQ(r.header_canonicalization, "relaxed");
    // "c=Relaxed" names only the header mode; the body mode then defaults to simple.
    EXPECT_EQ(r.body_canonicalization, "simple");
    EXPECT_EQ(r.signed_headers, (std::vector<std::string>{"from", "to"}));
    EXPECT_EQ(r.evidence_source, "local-verification");
    EXPECT_EQ(r.key_type, "") << "no key was looked at";
    EXPECT_EQ(r.key_bits, 0u);

    // Two records that both declare themselves DKIM keys add a warning. In the table above, a key
    // beside an SPF record is not ambiguous and gets through.
    const Outcome ambiguous = verify(kBase, {"v=DKIM1; p={rsa1024}", "v=DKIM1; p={ed25519}"});
    EXPECT_EQ(ambiguous.result.warnings, std::vector<std::string>{"Multiple DKIM key records found"});

    // Faults in the key record's tag list are reported among the signature's own warnings, again
    // in the order they occur.
    const Outcome key_errors = verify(kBase, {"v=DKIM1; =1; p={rsa1024}; p=x"});
    EXPECT_EQ(key_errors.result.reason, "Duplicate DKIM public-key tag");
    EXPECT_EQ(key_errors.result.warnings, (std::vector<std::string>{"Empty DKIM tag name", "Duplicate tag: p"}));

    // The record has no k= tag, so its type defaults to rsa, and the report shows that type
    // although the key was refused for not matching the algorithm.
    const Outcome mismatch = verify(replace_all(kBase, "rsa-sha256", "ed25519-sha256"), {"v=DKIM1; p={ed25519}"});
    EXPECT_EQ(mismatch.result.key_type, "rsa");

    // A refused key still has its size reported. The body hash was already compared before the key
    // was fetched, so the match stands even though the verdict is a permerror.
    const Outcome short_key = verify(kBase, {"v=DKIM1; p={rsa512}"});
    EXPECT_EQ(short_key.result.key_bits, 512u);
    EXPECT_TRUE(short_key.result.body_hash_match);
    EXPECT_EQ(short_key.result.key_type, "rsa");

    const Outcome full = verify(kBase, kRsaKey);
    EXPECT_EQ(full.result.key_bits, 1024u);
    EXPECT_TRUE(full.result.body_hash_match);

    // "AAAA" is valid base64 for three zero bytes, so it gets past the encoding check and fails as
    // a mismatch.
    const Outcome tampered = verify(replace_all(kBase, "bh={bh}", "bh=AAAA"), kRsaKey);
    EXPECT_FALSE(tampered.result.body_hash_match);
}

// Changes ASCII letters only, independent of the locale, which is enough for tag names.
std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Tag names are case-sensitive: a name in upper case is an unknown tag, and
// is ignored, whatever its lower-case namesake would decide. Each tag that
// the signature and the key record are read by, in upper case with a value
// that would decide in lower case, leaves the verdict of the list without it.
TEST(DkimChecks, TagNamesByTheirExactCase) {
    const std::string fail = "Cryptographic signature verification failed";
    // One value serves many tags. In lower case x= would have expired, l= would exceed the 13-byte
    // body, i= would lack its "@" and q= would name no known method; in a key record h= would not
    // permit SHA-256 and s= would not allow email. A name the base list already has would be a
    // duplicate, whatever its value.
    const char* deciding = "1000000000";
    std::vector<std::string> signature_tags;
    // The names come from parsing the base list itself, so a tag added to kBase is covered here
    // without further work; the optional ones it lacks are added by hand below.
    for (const auto& [name, value] : parse_tag_list(kBase, TagNames::exact).tags) signature_tags.push_back(name);
    for (const char* name : {"i", "l", "q", "t", "x", "z"}) signature_tags.emplace_back(name);
    for (const std::string& name : signature_tags) {
        const std::string tags = kBase + "; " + upper(name) + "=" + deciding;
        const Outcome outcome = verify(tags, kRsaKey);
        EXPECT_EQ(outcome.result.result, "fail") << tags;
        EXPECT_EQ(outcome.result.reason, fail) << tags;
        EXPECT_EQ(outcome.queries, 1u) << tags;
        // Were names compared without regard to case, "V=" beside "v=" would leave a duplicate
        // warning even if the verdict stayed the same.
        EXPECT_TRUE(outcome.result.warnings.empty()) << tags;
    }
    std::vector<std::string> key_tags;
    // Only the names are used, so it does not matter that the record's p= still holds its
    // unexpanded placeholder.
    for (const auto& [name, value] : parse_tag_list(kRsaKey.front(), TagNames::exact).tags) key_tags.push_back(name);
    for (const char* name : {"h", "s", "t"}) key_tags.emplace_back(name);
    for (const std::string& name : key_tags) {
        const std::string record = kRsaKey.front() + "; " + upper(name) + "=" + deciding;
        const Outcome outcome = verify(kBase, {record});
        EXPECT_EQ(outcome.result.reason, fail) << record;
        EXPECT_TRUE(outcome.result.warnings.empty()) << record;
    }
    // With its lower-case names in upper case alone, a list has no such tags.
    EXPECT_EQ(verify(replace_all(kBase, "d=example.com", "D=example.com"), kRsaKey).result.reason,
              "Required DKIM tag is missing");
    // The real key stands under P= and the lower-case p= is empty. The verdict "revoked" shows
    // that p= alone was read and that P= did not stand in for it.
    EXPECT_EQ(verify(kBase, {"v=DKIM1; k=rsa; P={rsa1024}; p="}).result.reason, "DKIM key is missing or revoked");
}

// A signing domain in U-labels is looked up in its A-label form; one that is
// no IDNA2008 name is refused before any query.
TEST(DkimChecks, InternationalisedSigningDomain) {
    // The key is published under this name only, so a lookup with the U-label as written would end
    // in "DKIM key record not found".
    const std::string alabel_key = "sel._domainkey.xn--bcher-kva.example";
    // The literal is split after \xBC because a hex escape takes in every hex digit that follows,
    // and the "c" of "cher" is one. The two bytes before the split are the UTF-8 form of the
    // letter u with diaeresis.
    const Outcome unicode = verify(replace_all(kBase, "d=example.com", "d=b\xC3\xBC" "cher.example"), kRsaKey, 32,
                                   alabel_key);
    EXPECT_EQ(unicode.result.reason, "Cryptographic signature verification failed");
    // The report keeps the domain in its U-label form; only the query name is converted.
    EXPECT_EQ(unicode.result.domain, "b\xC3\xBC" "cher.example");
    EXPECT_EQ(unicode.result.query_name, alabel_key);
    EXPECT_EQ(unicode.queries, 1u);
    // The capitals include a non-ASCII one, so lowering ASCII letters alone would not lead to the
    // published name.
    const Outcome capitals = verify(replace_all(kBase, "d=example.com", "d=B\xC3\x9C" "CHER.Example"), kRsaKey, 32,
                                    alabel_key);
    EXPECT_EQ(capitals.result.reason, "Cryptographic signature verification failed");
    EXPECT_EQ(capitals.result.query_name, alabel_key);
    // The first name is well-formed UTF-8 whose symbol IDNA2008 does not allow in a label; the
    // second holds a byte that never occurs in UTF-8. Both must be refused as names and spend no
    // query.
    for (const std::string domain : {"\xE2\x98\x83.example", "b\xFF" "cher.example"}) {
        const Outcome invalid = verify(replace_all(kBase, "d=example.com", "d=" + domain), kRsaKey, 32, alabel_key);
        EXPECT_EQ(invalid.result.result, "permerror") << domain;
        EXPECT_EQ(invalid.result.reason, "DKIM signing domain is not a valid IDNA domain name") << domain;
        EXPECT_EQ(invalid.queries, 0u) << domain;
    }
}

// A field a message may hold only once, held more often than h= names it:
// the parser and the report show the topmost copy, which the signature leaves
// out, so the signature does not pass, and costs no query.
TEST(DkimChecks, FieldsGivenMoreOftenThanSigned) {
    const std::string fail = "Cryptographic signature verification failed";
    struct FieldCase {
        std::string h;
        // The whole header block below the signature field, closing empty line included.
        std::string headers;
        const char* result;
        std::string reason;
    };
    const std::string base(kHeaders);
    // A signature takes copies of a field from the bottom up, so h= naming Subject once covers the
    // lowest and leaves the top one out. That holds wherever the extra copy was added: above the
    // base headers, or below them, where the original becomes the uncovered one. The reason spells
    // the name as the uncovered copy does, as with SUBJECT and content-type.
    const FieldCase cases[] = {
        {"from:to:subject", "Subject: pay now\r\n" + base, "fail", "DKIM signature leaves a Subject field unsigned"},
        {"from:to:subject", "SUBJECT : pay now\r\n" + base, "fail", "DKIM signature leaves a SUBJECT field unsigned"},
        {"from:to:subject", base.substr(0, base.size() - 2) + "Subject: below\r\n\r\n", "fail",
         "DKIM signature leaves a Subject field unsigned"},
        {"from:to:subject", "From: ceo@example.com\r\n" + base, "fail", "DKIM signature leaves a From field unsigned"},
        {"from:to:subject:content-type", "content-type: text/plain\r\nContent-Type: multipart/mixed\r\n" + base,
         "fail", "DKIM signature leaves a content-type field unsigned"},
        // The topmost field left unsigned is named.
        {"from:to:subject", "To: x@example.com\r\nSubject: y\r\n" + base, "fail",
         "DKIM signature leaves a To field unsigned"},
        {"from:to:subject:subject", "Subject: y\r\nSubject: z\r\n" + base, "fail",
         "DKIM signature leaves a Subject field unsigned"},
        // Every copy named, a name listed more often than the message has
        // it, a field not named at all, or one a message may hold often.
        {"from:to:subject:subject", "Subject: pay now\r\n" + base, "fail", fail},
        {"from:from:to:subject", base, "fail", fail},
        {"from:to", "Subject: pay now\r\n" + base, "fail", fail},
        {"from:to:subject:x-mailer:received", "X-Mailer: a\r\nX-Mailer: b\r\nReceived: a\r\nReceived: b\r\n" + base,
         "fail", fail},
    };
    for (const FieldCase& c : cases) {
        const Outcome outcome = verify(replace_all(kBase, "h=from:to:subject", "h=" + c.h), kRsaKey, 32,
                                       "sel._domainkey.example.com", c.headers);
        EXPECT_EQ(outcome.result.result, c.result) << c.h << " | " << c.headers;
        EXPECT_EQ(outcome.result.reason, c.reason) << c.h << " | " << c.headers;
        // Both outcomes are "fail", so the count tells them apart: a signature refused for an
        // uncovered field makes no query, one that goes on to the cryptographic check makes one.
        EXPECT_EQ(outcome.queries, c.reason == fail ? 1u : 0u) << c.h << " | " << c.headers;
    }
}

// The rule follows the message room's table of the fields read by name, with
// every Content-* field beside it: each field held once, given twice and
// named once, does not pass; each field read in every copy does. Named as
// often as it is given, every field gets through to the key.
TEST(DkimChecks, EveryFieldReadFromOneCopyIsCoveredByTheRule) {
    const std::string fail = "Cryptographic signature verification failed";
    // Pairs a field name with whether a message may hold it only once. Taking the names from
    // kNamedFields means that a field added to that table is tested here without an edit.
    std::vector<std::pair<std::string, bool>> fields;
    for (const NamedField& field : kNamedFields) fields.emplace_back(field.name, field.once);
    for (const char* name : {"Content-ID", "Content-Description", "Content-Language", "Content-Location"}) {
        fields.emplace_back(name, true);
    }
    // A field that may repeat, as the counter-example: leaving a copy of it unsigned must not stop
    // the signature.
    fields.emplace_back("X-Mailer", false);
    for (const auto& [name, once] : fields) {
        if (name == "DKIM-Signature") continue;  // a copy would be a second signature to verify
        const std::string field = name + ": added\r\n";
        // Adds the field `times` times to the three names already in h=. For Subject, naming(2)
        // gives "from:to:subject:subject:subject".
        const auto naming = [&name](int times) {
            std::string h = "h=from:to:subject";
            for (int i = 0; i < times; ++i) h += ":" + ascii_lower(name);
            return replace_all(kBase, "h=from:to:subject", h);
        };
        const std::string key = "sel._domainkey.example.com";
        const std::string once_more = field + std::string(kHeaders);
        // One copy on top and one at the bottom of the block. Cutting the last two characters
        // removes the closing empty line, which is put back after the second copy. For Subject
        // that makes three copies: naming(1) covers two of them and leaves the topmost unsigned,
        // naming(2) covers all three.
        const std::string twice_more = field + std::string(kHeaders.substr(0, kHeaders.size() - 2)) + field + "\r\n";
        // h= names each field once more than the message's base headers
        // hold it (From, To and Subject are there already, and named).
        EXPECT_EQ(verify(naming(1), kRsaKey, 32, key, twice_more).result.reason,
                  once ? "DKIM signature leaves a " + name + " field unsigned" : fail)
            << name;
        EXPECT_EQ(verify(naming(2), kRsaKey, 32, key, twice_more).result.reason, fail) << name;
        // With a single added copy, naming(1) matches the number present, so the same h= that was
        // refused above now gets through to the key.
        EXPECT_EQ(verify(naming(1), kRsaKey, 32, key, once_more).result.reason, fail) << name;
    }
}

// A copy that only a reader ending lines at a lone CR sees (it is a byte of
// the line above here) is in no hash: for every field of the table held once,
// a signature that names it, even oversigned, does not pass, and makes no
// query; one that does not name it, or a field read in every copy, gets
// through to the key. A copy given twice in plain sight is named first.
TEST(DkimChecks, AFieldOnlyAnotherReaderSeesIsNotCovered) {
    const std::string fail = "Cryptographic signature verification failed";
    const std::string key = "sel._domainkey.example.com";
    for (const NamedField& field : kNamedFields) {
        const std::string name(field.name);
        if (name == "DKIM-Signature") continue;  // the signature field itself
        // There is no LF after "X-A: a", so here the named field is part of X-A's value, while a
        // reader that breaks lines at CR finds a field of its own.
        const std::string hidden = "X-A: a\r" + name + ": hidden\r\n" + std::string(kHeaders);
        // Names the field twice beyond the base list. Naming more copies than a message holds
        // normally shuts out added ones, but the hidden copy is never counted as one, so that does
        // not help here.
        const std::string oversigned =
            replace_all(kBase, "h=from:to:subject", "h=from:to:subject:" + ascii_lower(name) + ":" + ascii_lower(name));
        const Outcome named = verify(oversigned, kRsaKey, 32, key, hidden);
        if (field.once) {
            EXPECT_EQ(named.result.result, "fail") << name;
            EXPECT_EQ(named.result.reason, "DKIM signature does not cover the " + name + " field another reader sees");
            // The whole list is compared, so the hidden field has to be reported exactly once and
            // nothing else may be warned about.
            EXPECT_EQ(named.result.warnings,
                      std::vector<std::string>{"A reader ending lines at a lone CR sees a " + name +
                                               " field this parser does not"});
            EXPECT_EQ(named.queries, 0u) << name;
        } else {
            EXPECT_EQ(named.result.reason, fail) << name;
        }
        // kBase already names these three, so it cannot serve as the signature that leaves them
        // out.
        if (name != "From" && name != "To" && name != "Subject") {
            EXPECT_EQ(verify(kBase, kRsaKey, 32, key, hidden).result.reason, fail) << name << " not named";
        }
    }
    // Two causes for refusal at once: Date is named and hidden behind a lone CR, and Subject is
    // openly there twice but named once. The visible one must give the reason.
    const Outcome both = verify(replace_all(kBase, "h=from:to:subject", "h=from:to:subject:date"), kRsaKey, 32, key,
                                "X-A: a\rDate: hidden\r\nSubject: pay now\r\n" + std::string(kHeaders));
    EXPECT_EQ(both.result.reason, "DKIM signature leaves a Subject field unsigned");
}

// The identity's domain and the signing domain are compared in A-label form,
// whichever form each is written in.
TEST(DkimChecks, IdentityAndSigningDomainInEitherForm) {
    const std::string u_label = "b\xC3\xBC" "cher.example";
    const std::string a_label = "xn--bcher-kva.example";
    // Every row is looked up under the A-label name, whichever form its d= uses.
    const std::string key = "sel._domainkey." + a_label;
    struct IdentityCase {
        std::string d;
        std::string i;
        std::vector<std::string> records;
        const char* reason;
    };
    // The t=s rows require the two domains to be equal, not merely one within the other. The
    // U-label and its own A-label count as equal; "mail." in front is refused there, though the
    // second row accepts such a subdomain without t=s. The last row has a label that cannot be
    // converted, so the identity itself is invalid.
    const IdentityCase cases[] = {
        {u_label, "@" + a_label, kRsaKey, "Cryptographic signature verification failed"},
        {a_label, "news@mail." + u_label, kRsaKey, "Cryptographic signature verification failed"},
        {"B\xC3\x9C" "CHER.example", "@" + u_label, kRsaKey, "Cryptographic signature verification failed"},
        {u_label, "@" + a_label, {"v=DKIM1; t=s; p={rsa1024}"}, "Cryptographic signature verification failed"},
        {u_label, "@mail." + a_label, {"v=DKIM1; t=s; p={rsa1024}"}, "DKIM key requires a strict identity domain"},
        {u_label, "@other.example", kRsaKey, "DKIM identity domain is not within the signing domain"},
        {u_label, "@\xE2\x98\x83." + a_label, kRsaKey, "Invalid DKIM i= identity"},
    };
    for (const IdentityCase& c : cases) {
        const Outcome outcome =
            verify(replace_all(kBase, "d=example.com", "d=" + c.d + "; i=" + c.i), c.records, 32, key);
        EXPECT_EQ(outcome.result.reason, c.reason) << c.d << " | " << c.i;
        // The identity is reported exactly as written, not converted, and also when it was
        // refused.
        EXPECT_EQ(outcome.result.identity, c.i) << c.d << " | " << c.i;
    }
}

// i= has a grammar of its own: an optional RFC 5321 local part, "@", and a
// domain of two or more letter-digit-hyphen labels. Whatever an RFC 5322
// address may carry besides (comments, blanks, a literal) is no identity, and
// the reason says so; a well-formed one outside d= gets the reason of its own.
TEST(DkimChecks, IdentityGrammar) {
    const std::string malformed = "Invalid DKIM i= identity";
    const std::string outside = "DKIM identity domain is not within the signing domain";
    const std::string fail = "Cryptographic signature verification failed";
    // The second member points at one of the three strings above, so they must outlive the table.
    // Grammar is judged before the domains are compared: "ceo@com" and the address literal lie
    // outside example.com too, but are reported as malformed. In the quoted local part the blank,
    // the "@" and the escaped quote are plain content, so the domain begins after the closing
    // quote.
    const std::pair<std::string, const std::string*> cases[] = {
        {"ceo@example.com", &fail},
        {"@example.com", &fail},
        {"first.last@mail.example.com", &fail},
        {"\"a b@c\\\"d\"@example.com", &fail},
        {"@x-1.example.com", &fail},
        {"ceo@example.org", &outside},
        {"ceo@badexample.com", &outside},
        {"ceo@example.com.attacker.example", &outside},
        {"ceo@example.com (c)", &malformed},
        {"(c) ceo@example.com", &malformed},
        {"ceo @example.com", &malformed},
        {"ceo@ example.com", &malformed},
        {"ceo@example(c).com", &malformed},
        {"ceo@example . com", &malformed},
        {"ceo@-x.example.com", &malformed},
        {"ceo@x-.example.com", &malformed},
        {"ceo@x_y.example.com", &malformed},
        {"ceo@example..com", &malformed},
        {"ceo@.example.com", &malformed},
        {"ceo@example.com.", &malformed},
        {"ceo@[192.0.2.1]", &malformed},
        {"ceo@com", &malformed},
        {"a..b@example.com", &malformed},
        {".a@example.com", &malformed},
        {"a.@example.com", &malformed},
        {"\"unclosed@example.com", &malformed},
        {"\"a\"b@example.com", &malformed},
        {"\"tab\there\"@example.com", &malformed},
        {"ceo\x01@example.com", &malformed},
        {"ceo@exa\x1fmple.com", &malformed},
        {"ceo@example.com\x7f", &malformed},
        {"joe@@example.com", &malformed},
        {"a@b@example.com", &malformed},
        {"joe@", &malformed},
        {"@", &malformed},
        {"joe", &malformed},
    };
    for (const auto& [identity, reason] : cases) {
        EXPECT_EQ(verify(kBase + "; i=" + identity, kRsaKey).result.reason, *reason) << identity;
    }
}

// A signature with l= shorter than the canonical body says how much of the
// body it leaves out, whatever its verdict.
TEST(DkimChecks, LengthTailWarning) {
    // The canonical body has 13 bytes, so l=9 leaves 13 - 9 = 4 unsigned. {bh} still hashes the
    // full body, so this signature fails on its body hash, and the warning must be there all the
    // same.
    const Outcome tail = verify(kBase + "; l=9", kRsaKey);
    EXPECT_EQ(tail.result.warnings, std::vector<std::string>{"DKIM signature leaves 4 bytes of the body unsigned (l=9)"});
    // A length equal to the canonical body leaves nothing out; the empty line that
    // canonicalization drops is not counted as a tail.
    EXPECT_TRUE(verify(kBase + "; l=13", kRsaKey).result.warnings.empty());
    EXPECT_TRUE(verify(kBase, kRsaKey).result.warnings.empty());
}

TEST(DkimChecks, QueryLimitIsATemporaryError) {
    // The right key is published, so only the budget of 0 keeps it from being found. That must be
    // temporary, since a later attempt may succeed, and the refused lookup is not counted as a
    // query.
    const Outcome limited = verify(kBase, kRsaKey, 0);
    EXPECT_EQ(limited.result.result, "temperror");
    EXPECT_EQ(limited.result.reason, "DNS query limit exceeded");
    EXPECT_EQ(limited.queries, 0u);
}

TEST(DkimChecks, SignatureCountLimitAndSplitWarnings) {
    std::string signatures;
    // The lower-case name and the blank before the colon must still be recognised as a signature
    // field. "v=2" decides each one at the first checks, so none needs a key.
    for (int i = 0; i < 3; ++i) signatures += "dkim-signature : v=2\r\n";
    // The message ends within its headers, without an empty line and with a last line that has no
    // colon; each of these gives one warning on the report as a whole.
    const std::string message = signatures + "From: a@example.com\r\nBogus";
    for (std::uint64_t limit : {0u, 2u, 3u}) {
        AuthAnalysisOptions options;
        options.native_dns = false;
        options.max_dkim_signatures = limit;
        DnsTxtResolver resolver(options);
        AuthenticationReport report;
        verify_dkim_signatures(message, resolver, options, report);
        // An assertion that ends the test, because the loop and the list below mean little if the
        // number of results is off. A limit of 0 must give an empty report, not an unlimited one.
        ASSERT_EQ(report.dkim.size(), limit);
        // Ordinals count from 1, from the top of the header.
        for (std::size_t i = 0; i < report.dkim.size(); ++i) EXPECT_EQ(report.dkim[i].ordinal, i + 1);
        std::vector<std::string> warnings = {"Raw message has no header/body separator",
                                             "Malformed raw header without colon"};
        // Reaching the limit is not exceeding it: with three signatures a limit of 3 gives no
        // truncation warning, while 0 and 2 do.
        if (limit < 3) warnings.emplace_back("DKIM signature processing truncated by configured limit");
        EXPECT_EQ(report.warnings, warnings) << limit;
    }
}

// The signatures an order picks are verified, and spend the budget, before
// the others; the report keeps header order and ordinals whatever the order.
TEST(DkimChecks, AnOrderChoosesWhichSignatureSpendsTheBudgetFirst) {
    std::string message;
    for (const char* domain : {"first.example", "second.example"}) {
        // There is no c= tag, so both modes default to simple, and the hash is made for a simple
        // body to match.
        message += "DKIM-Signature: " + expand(std::string("v=1; a=rsa-sha256; d=") + domain +
                                                   "; s=sel; h=from; bh={bh}; b={b}", false) + "\r\n";
    }
    message += std::string(kHeaders) + std::string(kBody);
    // No key is published and one query is allowed, so the reasons reveal the order of work: the
    // signature verified first uses the query and finds no key, the other one meets the limit.
    const auto run = [&message](const DkimVerificationOrder* order) {
        AuthAnalysisOptions options;
        options.native_dns = false;
        options.max_dns_queries = 1;
        DnsTxtResolver resolver(options);
        AuthenticationReport report;
        verify_dkim_signatures(message, resolver, options, report, SIZE_MAX, order);
        std::vector<std::string> outcomes;
        for (const DkimSignatureResult& result : report.dkim) {
            outcomes.push_back(std::to_string(result.ordinal) + " " + result.domain + " " + result.reason);
        }
        return outcomes;
    };
    const std::string no_key = "DKIM key record not found";
    const std::string limit = "DNS query limit exceeded";
    EXPECT_EQ(run(nullptr), (std::vector<std::string>{"1 first.example " + no_key, "2 second.example " + limit}));
    // Filled through the reference held by the callback, so it is declared before the order and
    // outlives it.
    std::vector<std::string> seen;
    DkimVerificationOrder order;
    order.first = [](std::string_view domain) { return domain == "second.example"; };
    // Records the state of all results at the moment the callback runs, to show that this comes
    // between the chosen signatures and the rest.
    order.first_verified = [&seen](const std::vector<DkimSignatureResult>& results) {
        for (const DkimSignatureResult& result : results) seen.push_back(result.result);
    };
    EXPECT_EQ(run(&order), (std::vector<std::string>{"1 first.example " + limit, "2 second.example " + no_key}));
    // The results are in header order, so the first entry is first.example, not yet touched, and
    // the second is the chosen signature with its verdict. Exactly two entries also show that the
    // callback ran once.
    EXPECT_EQ(seen, (std::vector<std::string>{"not-checked", "permerror"}));
}

}  // namespace
}  // namespace tarnwick
