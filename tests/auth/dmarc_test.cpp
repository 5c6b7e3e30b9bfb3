#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "auth/detail/dmarc.h"

namespace tarnwick {
namespace {

using Texts = std::vector<std::string>;

const std::string kNotEvaluated = "RFC5322.From domain not evaluated within the DNS query limit: ";
using Map = std::vector<std::pair<std::string, std::string>>;  // name, TXT string ("nxdomain" lines too)

struct Evaluation {
    DmarcResult dmarc;
    std::uint64_t queries = 0;
};

// Evaluates a message with passing DKIM domains over a TXT map.
Evaluation evaluate_message(const ParsedMessage& message, const Texts& passing, const Map& map,
                            std::uint64_t max_queries = 32) {
    AuthAnalysisOptions options;
    options.native_dns = false;
    options.max_dns_queries = max_queries;
    DnsTxtResolver resolver(options);
    for (const auto& [name, value] : map) {
        if (name == "nxdomain") {
            resolver.nxdomain_names.insert(value);
        } else {
            resolver.txt_map[name].push_back(value);
        }
    }
    AuthenticationReport report;
    for (const std::string& domain : passing) {
        DkimSignatureResult dkim;
        dkim.result = "pass";
        dkim.domain = domain;
        report.dkim.push_back(dkim);
    }
    DkimSignatureResult failed;
    failed.result = "fail";
    failed.domain = "example.com";
    report.dkim.push_back(failed);  // a failed signature never aligns
    evaluate_dmarc_policy(message, resolver, report);
    return Evaluation{report.dmarc, resolver.query_count};
}

// The same, for a message of the given From fields.
Evaluation evaluate_fields(const std::vector<HeaderField>& from, const Texts& passing, const Map& map,
                           std::uint64_t max_queries = 32) {
    ParsedMessage message;
    message.headers = from;
    for (const HeaderField& field : from) message.raw += field.name + ": " + field.raw_value + "\r\n";
    message.raw += "\r\n";
    return evaluate_message(message, passing, map, max_queries);
}

Evaluation evaluate(const Texts& from, const Texts& passing, const Map& map, std::uint64_t max_queries = 32) {
    std::vector<HeaderField> fields;
    for (const std::string& value : from) fields.push_back(HeaderField{"From", value, value});
    return evaluate_fields(fields, passing, map, max_queries);
}

TEST(DmarcDiscovery, WalksTheTreeAndFindsTheOrganizationalDomain) {
    struct Case {
        std::string name;
        Map map;
        Texts walk;
        std::string organizational;
        bool queried_has_record;
    };
    const Case cases[] = {
        {"example.com", {}, {"example.com: nodata", "com: nodata"}, "example.com", false},
        {"localhost", {{"nxdomain", "_dmarc.localhost"}}, {"localhost: nxdomain"}, "localhost", false},
        {"a.b.c.example.com",
         {{"_dmarc.example.com", "v=DMARC1; p=none"}},
         {"a.b.c.example.com: nodata", "b.c.example.com: nodata", "c.example.com: nodata", "example.com: record",
          "com: nodata"},
         "example.com",
         false},
        {"x.a.b.c.example.com",
         {},
         {"x.a.b.c.example.com: nodata", "b.c.example.com: nodata", "c.example.com: nodata", "example.com: nodata",
          "com: nodata"},
         "x.a.b.c.example.com",
         false},
        {"mail.example.com",
         {{"_dmarc.mail.example.com", "v=DMARC1; p=reject"}, {"_dmarc.example.com", "v=DMARC1; p=none"}},
         {"mail.example.com: record", "example.com: record", "com: nodata"},
         "example.com",
         true},
        {"mail.example.com",
         {{"_dmarc.com", "v=DMARC1; p=none; psd=y"}},
         {"mail.example.com: nodata", "example.com: nodata", "com: record (psd=y)"},
         "example.com",
         false},
        // psd=n stops the walk's choice at that name, below a record higher up;
        // the lowest psd record decides.
        {"pay.bank.example",
         {{"_dmarc.bank.example", "v=DMARC1; p=reject; psd=N"}, {"_dmarc.example", "v=DMARC1; p=none"}},
         {"pay.bank.example: nodata", "bank.example: record", "example: record"},
         "bank.example",
         false},
        {"bank.example",
         {{"_dmarc.bank.example", "v=DMARC1; p=reject; psd=n"}, {"_dmarc.example", "v=DMARC1; p=none"}},
         {"bank.example: record", "example: record"},
         "bank.example",
         true},
        {"a.b.c.example",
         {{"_dmarc.b.c.example", "v=DMARC1; p=none; psd=n"}, {"_dmarc.example", "v=DMARC1; p=none; psd=y"}},
         {"a.b.c.example: nodata", "b.c.example: record", "c.example: nodata", "example: record (psd=y)"},
         "b.c.example",
         false},
        {"a.b.c.example",
         {{"_dmarc.b.c.example", "v=DMARC1; p=none; psd=y"}, {"_dmarc.c.example", "v=DMARC1; p=none; psd=n"}},
         {"a.b.c.example: nodata", "b.c.example: record (psd=y)", "c.example: record", "example: nodata"},
         "a.b.c.example",
         false},
        {"example.com",
         {{"_dmarc.example.com", "v=DMARC1; p=none"}, {"_dmarc.example.com", "v=DMARC1; p=reject"}},
         {"example.com: multiple", "com: nodata"},
         "example.com",
         false},
        {"example.com",
         {{"_dmarc.example.com", "v=spf1 -all"}, {"_dmarc.example.com", "  v=DMARC1 ;p=quarantine"}},
         {"example.com: record", "com: nodata"},
         "example.com",
         true},
        {"example.com",
         {{"_dmarc.example.com", "V=DMARC1; p=none"}, {"_dmarc.com", "v=DMARC1 p=none"}},
         {"example.com: nodata", "com: nodata"},
         "example.com",
         false},
    };
    for (const Case& c : cases) {
        AuthAnalysisOptions options;
        options.native_dns = false;
        DnsTxtResolver resolver(options);
        for (const auto& [name, value] : c.map) {
            if (name == "nxdomain") {
                resolver.nxdomain_names.insert(value);
            } else {
                resolver.txt_map[name].push_back(value);
            }
        }
        const DmarcDiscovery discovery = discover_dmarc_policy(c.name, resolver);
        EXPECT_EQ(discovery.tree_walk, c.walk) << c.name;
        EXPECT_EQ(discovery.organizational_domain, c.organizational) << c.name;
        EXPECT_EQ(discovery.queried_has_record, c.queried_has_record) << c.name;
        EXPECT_EQ(resolver.query_count, c.walk.size()) << c.name;
    }
}

TEST(DmarcDiscovery, RecordTagsAndTheirNotes) {
    struct Case {
        std::string record;
        bool usable;
        std::string p, sp, np, adkim;
        bool testing;
        Texts notes;
    };
    const Case cases[] = {
        {"v=DMARC1; p=Reject; sp=Bogus; np=QUARANTINE; adkim=S", true, "reject", "", "quarantine", "s", false,
         {"Unknown sp value ignored: Bogus"}},
        {"v=DMARC1; p=bogus; rua=mailto:r@example.com", true, "none", "", "", "r", false,
         {"Unknown p value treated as p=none (rua present)"}},
        {"v=DMARC1; rua=mailto:r@example.com", true, "none", "", "", "r", false,
         {"Missing p tag treated as p=none (rua present)"}},
        {"v=DMARC1; p=bogus; sp=bad; t=maybe", false, "", "", "", "r", false,
         {"DMARC record unusable: missing or unknown p and no rua"}},
        {"v=DMARC1; p=; rua=", false, "", "", "", "r", false, {"DMARC record unusable: missing or unknown p and no rua"}},
        {"v=DMARC1; p=none; pct=50; foo=1; t=y; adkim=x; psd=maybe; P=reject", true, "none", "", "", "r", true,
         {"Duplicate tag: p", "Unknown DMARC tag ignored: foo", "Legacy pct tag ignored (removed in RFC 9989)",
          "Unknown adkim value ignored: x", "Unknown psd value ignored: maybe"}},
    };
    for (const Case& c : cases) {
        AuthAnalysisOptions options;
        options.native_dns = false;
        DnsTxtResolver resolver(options);
        resolver.txt_map["_dmarc.example.com"].push_back(c.record);
        const DmarcDiscovery discovery = discover_dmarc_policy("example.com", resolver);
        EXPECT_EQ(discovery.notes, c.notes) << c.record;
        ASSERT_EQ(discovery.entries.size(), c.usable ? 1u : 0u) << c.record;
        EXPECT_EQ(discovery.tree_walk.front(), c.usable ? "example.com: record" : "example.com: unusable-record");
        if (!c.usable) continue;
        const DmarcPolicyRecord& record = discovery.entries.front().second;
        EXPECT_EQ(record.domain, "example.com");
        EXPECT_EQ(record.p, c.p) << c.record;
        EXPECT_EQ(record.sp, c.sp) << c.record;
        EXPECT_EQ(record.np, c.np) << c.record;
        EXPECT_EQ(record.adkim, c.adkim) << c.record;
        EXPECT_EQ(record.testing, c.testing) << c.record;
        EXPECT_TRUE(record.notes.empty());
    }
}

TEST(DmarcEvaluation, PolicyChoiceAndAlignment) {
    const std::string reject = "v=DMARC1; p=reject";
    struct Case {
        const char* what;
        Texts from;
        Texts passing;
        Map map;
        std::string result, policy, source, policy_domain, organizational;
        Texts aligned;
        Texts walk;
    };
    const Case cases[] = {
        {"policy at the author domain", {"a@example.com"}, {"example.com"},
         {{"_dmarc.example.com", "v=DMARC1; p=reject; sp=none"}}, "pass", "reject", "p", "example.com", "example.com",
         {"example.com"}, {"example.com: record", "com: nodata"}},
        {"sp at the organizational domain, relaxed alignment with a subdomain", {"a@mail.example.com"},
         {"Example.COM", "example.com"}, {{"_dmarc.example.com", "v=DMARC1; p=none; sp=quarantine"}}, "pass",
         "quarantine", "sp", "example.com", "example.com", {"example.com"},
         {"mail.example.com: nodata", "example.com: record", "com: nodata", "align example.com: record",
          "align com: nodata"}},
        {"p of the organizational record when it has no sp", {"a@mail.example.com"}, {},
         {{"_dmarc.example.com", reject}}, "fail", "reject", "sp", "example.com", "example.com", {},
         {"mail.example.com: nodata", "example.com: record", "com: nodata"}},
        {"relaxed alignment of a signing subdomain", {"a@example.com"}, {"news.example.com"},
         {{"_dmarc.example.com", reject}}, "pass", "reject", "p", "example.com", "example.com", {"news.example.com"},
         {"example.com: record", "com: nodata", "align news.example.com: nodata", "align example.com: record",
          "align com: nodata"}},
        {"strict alignment refuses a subdomain", {"a@example.com"}, {"mail.example.com"},
         {{"_dmarc.example.com", "v=DMARC1; p=reject; adkim=s"}}, "fail", "reject", "p", "example.com", "example.com",
         {}, {"example.com: record", "com: nodata"}},
        {"unrelated signing domain", {"a@example.com"}, {"example.org"}, {{"_dmarc.example.com", reject}}, "fail",
         "reject", "p", "example.com", "example.com", {},
         {"example.com: record", "com: nodata", "align example.org: nodata", "align org: nodata"}},
        {"no record anywhere", {"a@example.com"}, {"example.com"}, {}, "none", "none", "", "", "example.com", {},
         {"example.com: nodata", "com: nodata"}},
        {"psd=y above and no record at the organizational domain", {"a@mail.example.com"}, {"example.com"},
         {{"_dmarc.com", "v=DMARC1; p=reject; psd=y"}}, "none", "none", "", "", "example.com", {},
         {"mail.example.com: nodata", "example.com: nodata", "com: record (psd=y)"}},
        {"np for a name that does not exist", {"a@ghost.example.com"}, {},
         {{"_dmarc.example.com", "v=DMARC1; p=none; sp=quarantine; np=reject"}, {"nxdomain", "ghost.example.com"}},
         "fail", "reject", "np", "example.com", "example.com", {},
         {"ghost.example.com: nodata", "example.com: record", "com: nodata",
          "existence-check ghost.example.com: nxdomain"}},
        {"np is not used for a name that exists", {"a@real.example.com"}, {},
         {{"_dmarc.example.com", "v=DMARC1; p=none; sp=quarantine; np=reject"}}, "fail", "quarantine", "sp",
         "example.com", "example.com", {},
         {"real.example.com: nodata", "example.com: record", "com: nodata", "existence-check real.example.com: exists"}},
        {"several records at the author domain publish no policy", {"a@example.com"}, {"example.com"},
         {{"_dmarc.example.com", reject}, {"_dmarc.example.com", "v=DMARC1; p=none"}}, "none", "none", "", "",
         "example.com", {}, {"example.com: multiple", "com: nodata"}},
        // The author is the mailbox, never text in a comment or a quoted display name.
        {"address in angle brackets, attacker in a comment", {"<ceo@victim.example> (<x@attacker.example>)"},
         {"attacker.example"}, {{"_dmarc.victim.example", reject}}, "fail", "reject", "p", "victim.example",
         "victim.example", {},
         {"victim.example: record", "example: nodata", "align attacker.example: nodata", "align example: nodata"}},
        {"attacker in a quoted display name", {"\"x@attacker.example\" <ceo@victim.example>"}, {"victim.example"},
         {{"_dmarc.victim.example", reject}}, "pass", "reject", "p", "victim.example", "victim.example",
         {"victim.example"}, {"victim.example: record", "example: nodata"}},
        {"bare address, attacker in a comment", {"ceo@victim.example (x@attacker.example)"}, {"victim.example"},
         {{"_dmarc.victim.example", reject}}, "pass", "reject", "p", "victim.example", "victim.example",
         {"victim.example"}, {"victim.example: record", "example: nodata"}},
    };
    for (const Case& c : cases) {
        const Evaluation run = evaluate(c.from, c.passing, c.map);
        const DmarcResult& d = run.dmarc;
        EXPECT_EQ(d.result, c.result) << c.what;
        EXPECT_EQ(d.policy, c.policy) << c.what;
        EXPECT_EQ(d.policy_source, c.source) << c.what;
        EXPECT_EQ(d.policy_domain, c.policy_domain) << c.what;
        EXPECT_EQ(d.organizational_domain, c.organizational) << c.what;
        EXPECT_EQ(d.aligned_dkim_domains, c.aligned) << c.what;
        EXPECT_EQ(d.dkim_aligned, !c.aligned.empty()) << c.what;
        EXPECT_EQ(d.tree_walk, c.walk) << c.what;
        EXPECT_FALSE(d.spf_aligned) << c.what;
        EXPECT_TRUE(d.aligned_spf_domains.empty()) << c.what;
        EXPECT_EQ(d.evidence_source, "local-evaluation");
        const std::string reason = c.result == "pass"   ? "At least one authenticated identifier is aligned"
                                   : c.result == "fail" ? "No passing authenticated identifier is aligned"
                                                        : "No applicable DMARC policy record found";
        EXPECT_EQ(d.reason, reason) << c.what;
    }
}

TEST(DmarcEvaluation, ModesTestingAndNotes) {
    const Evaluation run = evaluate({"a@example.com"}, {"example.com"},
                             {{"_dmarc.example.com", "v=DMARC1; p=quarantine; t=y; aspf=s; adkim=r; pct=10"}});
    EXPECT_EQ(run.dmarc.result, "pass");
    EXPECT_TRUE(run.dmarc.testing_mode);
    EXPECT_EQ(run.dmarc.dkim_alignment, "relaxed");
    EXPECT_EQ(run.dmarc.spf_alignment, "strict");
    EXPECT_EQ(run.dmarc.author_domain, "example.com");
    EXPECT_EQ(run.dmarc.warnings,
              (Texts{"Legacy pct tag ignored (removed in RFC 9989)", "Policy record is in testing mode (t=y)"}));
    EXPECT_EQ(run.queries, 2u) << "a signing domain equal to the author domain makes no query";
}

TEST(DmarcEvaluation, FromFieldsAndMailboxes) {
    const Map map = {{"_dmarc.victim.example", "v=DMARC1; p=reject"}, {"_dmarc.other.example", "v=DMARC1; p=none"}};
    const Evaluation none = evaluate({}, {"victim.example"}, map);
    EXPECT_EQ(none.dmarc.result, "permerror");
    EXPECT_EQ(none.dmarc.reason, "Unable to determine a single RFC5322.From domain");
    EXPECT_EQ(none.dmarc.author_domain, "");
    EXPECT_EQ(none.dmarc.warnings, Texts{"DMARC requires exactly one RFC5322.From header"});
    EXPECT_EQ(evaluate({"a@victim.example", "b@victim.example"}, {}, map).dmarc.result, "permerror");
    EXPECT_EQ(evaluate({"no address here"}, {}, map).dmarc.result, "permerror");

    const std::string multiple = "RFC5322.From may contain multiple mailboxes; local DMARC result is indeterminate";
    // A comma in a quoted display name: one mailbox, the warning all the same.
    const Evaluation quoted = evaluate({"\"Doe, Jane\" <jane@victim.example>"}, {"victim.example"}, map);
    EXPECT_EQ(quoted.dmarc.result, "pass");
    EXPECT_EQ(quoted.dmarc.warnings, Texts{multiple});
    // Encoded words are decoded after the field is cut into mailboxes: a comma
    // an encoded display name decodes to separates nothing.
    for (const std::string raw : {"=?utf-8?q?M=C3=BCller=2C_Hans?= <hans@victim.example>",
                                  "=?utf-8?b?TcO8bGxlciwgSGFucw==?= <hans@victim.example>"}) {
        const HeaderField field{"From", raw, decode_encoded_words(raw)};
        ASSERT_EQ(field.value, "M\xC3\xBCller, Hans <hans@victim.example>");
        const Evaluation encoded = evaluate_fields({field}, {"victim.example"}, map);
        EXPECT_EQ(encoded.dmarc.result, "pass") << raw;
        EXPECT_EQ(encoded.dmarc.author_domain, "victim.example") << raw;
        EXPECT_EQ(encoded.dmarc.warnings, Texts{multiple}) << raw;
    }

    // An address spelled inside an encoded display name is only a name: the
    // author domain is the real address's, so a name cannot borrow a signer's
    // alignment for a From that mail readers show as another domain.
    for (const std::string raw : {"=?utf-8?q?=3Cceo=40other.example=3E?= ceo@victim.example",
                                  "=?utf-8?q?ceo=40other.example?= <ceo@victim.example>",
                                  "=?utf-8?b?PGNlb0BvdGhlci5leGFtcGxlPg==?= ceo@victim.example"}) {
        const HeaderField field{"From", raw, decode_encoded_words(raw)};
        const Evaluation spoof = evaluate_fields({field}, {"other.example"}, map);
        EXPECT_EQ(spoof.dmarc.author_domain, "victim.example") << raw;
        EXPECT_EQ(spoof.dmarc.result, "fail") << raw;
    }

    // Two mailboxes: every author domain is evaluated and the strictest
    // outcome stands, in either order, with the walk of that evaluation alone.
    for (const std::string value : {"a@victim.example, b@other.example", "B <b@other.example>, a@victim.example"}) {
        const Evaluation one_passes = evaluate({value}, {"other.example"}, map);
        EXPECT_EQ(one_passes.dmarc.result, "fail") << value;
        EXPECT_EQ(one_passes.dmarc.author_domain, "victim.example") << value;
        EXPECT_EQ(one_passes.dmarc.policy_domain, "victim.example") << value;
        EXPECT_EQ(one_passes.dmarc.organizational_domain, "victim.example") << value;
        EXPECT_EQ(one_passes.dmarc.policy, "reject") << value;
        EXPECT_EQ(one_passes.dmarc.warnings, Texts{multiple}) << value;
        EXPECT_EQ(one_passes.dmarc.tree_walk, (Texts{"victim.example: record", "example: nodata",
                                                     "align other.example: record", "align example: nodata"}))
            << value;
    }
    const Evaluation both_pass = evaluate({"a@victim.example, b@other.example"}, {"other.example", "victim.example"}, map);
    EXPECT_EQ(both_pass.dmarc.result, "pass");
    // An element of only blanks and comments names no mailbox (the
    // obsolete list's empty element); anything else that is no address makes
    // the list invalid, and only the domains it names count.
    for (const std::string value : {"a@victim.example, (a comment)", "a@victim.example,\t(nested (comment))",
                                    "a@victim.example, , ", " , (x) ,a@victim.example"}) {
        const Evaluation null_member = evaluate({value}, {"victim.example"}, map);
        EXPECT_EQ(null_member.dmarc.result, "pass") << value;
        EXPECT_EQ(null_member.dmarc.author_domain, "victim.example") << value;
        EXPECT_EQ(null_member.dmarc.warnings, Texts{multiple}) << value;
    }
    for (const std::string value : {"a@victim.example, \"Bob\"", "a@victim.example, \" \"", "a@victim.example, (c) x",
                                    "a@victim.example, nobody", "a@victim.example, \"\""}) {
        const Evaluation run = evaluate({value}, {"victim.example"}, map);
        EXPECT_EQ(run.dmarc.result, "pass") << value;
        EXPECT_EQ(run.dmarc.warnings.size(), 2u) << value;
    }
    EXPECT_EQ(evaluate({"a@victim.example, (unclosed, b@other.example"}, {"victim.example"}, map).dmarc.result, "fail");
}

// The author domain as a mail reader reads it: comments and blanks around the
// domain's atoms, and group or angle punctuation after it, are no part of it.
TEST(DmarcEvaluation, AuthorDomainWithoutBlanksCommentsAndPunctuation) {
    const Map map = {{"_dmarc.bank.example", "v=DMARC1; p=reject"}};
    for (const std::string value : {"Bank: ceo@bank.example ;", "ceo@bank.example (x);", "ceo@bank .example",
                                    "ceo@bank (x).example", "ceo@bank.example >", "Bank:ceo@bank.example;",
                                    "ceo@bank(x) . (y)example (z)"}) {
        const Evaluation run = evaluate({value}, {"attacker.example"}, map);
        EXPECT_EQ(run.dmarc.author_domain, "bank.example") << value;
        EXPECT_EQ(run.dmarc.result, "fail") << value;
        EXPECT_EQ(run.dmarc.policy, "reject") << value;
    }
}

// A list element holding two addresses: each angle address, and each address
// outside one that no quoted string or comment holds, is a mailbox of its
// own, and the strictest outcome stands.
TEST(DmarcEvaluation, EveryAddressOfAListElement) {
    const Map map = {{"_dmarc.bank.example", "v=DMARC1; p=reject"}, {"_dmarc.attacker.example", "v=DMARC1; p=none"}};
    for (const std::string value : {"<ceo@bank.example> <x@attacker.example>", "ceo@bank.example x@attacker.example",
                                    "ceo@bank.example <x@attacker.example>", "x@attacker.example <ceo@bank.example>",
                                    "Bank: ceo@bank.example x@attacker.example;", "ceo@bank .example x@attacker.example"}) {
        const Evaluation run = evaluate({value}, {"attacker.example"}, map);
        EXPECT_EQ(run.dmarc.result, "fail") << value;
        EXPECT_EQ(run.dmarc.author_domain, "bank.example") << value;
        EXPECT_EQ(run.dmarc.policy, "reject") << value;
    }
    // An address written again as its own display name is one mailbox; an
    // address inside a quoted string or a comment is none.
    for (const std::string value : {"noreply@bank.example <noreply@bank.example>", "NoReply@Bank.Example <noreply@bank.example>",
                                    "\"x@attacker.example\" <ceo@bank.example>", "ceo@bank.example (x@attacker.example)",
                                    "(<x@attacker.example>) ceo@bank.example"}) {
        const Evaluation run = evaluate({value}, {"bank.example"}, map);
        EXPECT_EQ(run.dmarc.result, "pass") << value;
        EXPECT_EQ(run.dmarc.author_domain, "bank.example") << value;
    }
}

// An author domain that is no DNS name (an encoded word, a stray byte, an
// empty label, an address literal) is no domain to
// look a policy up for: permerror, never "none".
TEST(DmarcEvaluation, AuthorDomainThatIsNoDnsName) {
    const Map map = {{"_dmarc.bank.example", "v=DMARC1; p=reject"}};
    for (const std::string& raw : Texts{"ceo@=?utf-8?q?bank.example?=", "ceo@bank\x01.example", "ceo@bank..example",
                                  "ceo@.bank.example", "ceo@[192.0.2.1]", "ceo@bank!.example",
                                  "ceo@" + std::string(64, 'a') + ".example"}) {
        const HeaderField field{"From", raw, decode_encoded_words(raw)};
        const Evaluation run = evaluate_fields({field}, {"attacker.example"}, map);
        EXPECT_EQ(run.dmarc.result, "permerror") << raw;
        EXPECT_EQ(run.dmarc.reason, "Unable to determine a single RFC5322.From domain") << raw;
        EXPECT_EQ(run.dmarc.author_domain, "") << raw;
        // What is no address list says so first.
        EXPECT_EQ(run.dmarc.warnings.back(),
                  "RFC5322.From domain is not a valid IDNA domain name: " + ascii_lower(raw.substr(4)))
            << raw;
        EXPECT_EQ(run.queries, 0u) << raw;
    }
    // Still a name: 63-byte labels, digits, hyphens, underscores, one label.
    for (const std::string& raw :
         Texts{"ceo@" + std::string(63, 'a') + ".example", "ceo@123.ex-ample", "ceo@bank_x.example", "ceo@localhost"}) {
        const Evaluation run = evaluate({raw}, {}, map);
        EXPECT_EQ(run.dmarc.result, "none") << raw;
    }
}

// An internationalised author domain, and a signing domain in U-labels, are
// looked up, compared and reported in A-label form.
TEST(DmarcEvaluation, InternationalisedDomainsInALabelForm) {
    const std::string u_label = "b\xC3\xBC" "cher.example";
    const std::string a_label = "xn--bcher-kva.example";
    const Map map = {{"_dmarc." + a_label, "v=DMARC1; p=reject"}};
    const Texts walk = {a_label + ": record", "example: nodata"};
    struct Case {
        std::string from;
        Texts passing;
        std::string result;
        Texts aligned;
    };
    const Case cases[] = {
        {"x@" + u_label, {a_label}, "pass", {a_label}},
        {"X <x@" + u_label + ">", {u_label}, "pass", {a_label}},
        {"x@" + a_label, {u_label}, "pass", {a_label}},
        {"x@" + u_label, {"evil.example"}, "fail", {}},
        {"x@" + u_label, {}, "fail", {}},
        // Capitals and fullwidth letters, mapped as mail programs map them.
        {"x@B\xC3\x9C" "CHER.example", {}, "fail", {}},
        {"x@\xEF\xBD\x82\xC3\xBC\xEF\xBD\x83\xEF\xBD\x88\xEF\xBD\x85\xEF\xBD\x92.example", {"B\xC3\x9C" "CHER.example"}, "pass",
         {a_label}},
    };
    for (const Case& c : cases) {
        const Evaluation run = evaluate({c.from}, c.passing, map);
        EXPECT_EQ(run.dmarc.result, c.result) << c.from;
        EXPECT_EQ(run.dmarc.author_domain, a_label) << c.from;
        EXPECT_EQ(run.dmarc.policy, "reject") << c.from;
        EXPECT_EQ(run.dmarc.policy_domain, a_label) << c.from;
        EXPECT_EQ(run.dmarc.aligned_dkim_domains, c.aligned) << c.from;
        EXPECT_EQ(Texts(run.dmarc.tree_walk.begin(), run.dmarc.tree_walk.begin() + 2), walk) << c.from;
    }
    // Two spellings of one name are one author domain, walked once.
    const Evaluation spellings = evaluate({"x@" + u_label + ", y@B\xC3\x9C" "CHER.example, z@" + a_label}, {}, map);
    EXPECT_EQ(spellings.dmarc.result, "fail");
    EXPECT_EQ(spellings.queries, 2u);

    const Evaluation sub = evaluate({"x@mail." + u_label}, {}, map);
    EXPECT_EQ(sub.dmarc.author_domain, "mail." + a_label);
    EXPECT_EQ(sub.dmarc.policy_source, "sp");
    EXPECT_EQ(sub.dmarc.result, "fail");

    // Not valid after the UTS #46 mapping: a symbol, a byte that is no UTF-8,
    // a no-break space. Such a name is no domain.
    for (const std::string& domain : Texts{"\xE2\x98\x83.example", "b\xFF" "cher.example", "\xC2\xA0x." + a_label}) {
        const Evaluation invalid = evaluate({"x@" + domain}, {a_label}, map);
        EXPECT_EQ(invalid.dmarc.result, "permerror") << domain;
        EXPECT_EQ(invalid.dmarc.reason, "Unable to determine a single RFC5322.From domain") << domain;
        EXPECT_EQ(invalid.dmarc.author_domain, "") << domain;
        EXPECT_EQ(invalid.dmarc.warnings,
                  Texts{"RFC5322.From domain is not a valid IDNA domain name: " + ascii_lower(domain)})
            << domain;
        EXPECT_EQ(invalid.queries, 0u) << domain;
    }
}

TEST(DmarcEvaluation, QueryBudgetIsATemporaryError) {
    const Map map = {{"_dmarc.example.com", "v=DMARC1; p=reject"}};
    const Evaluation walk = evaluate({"a@example.com"}, {}, map, 1);
    EXPECT_EQ(walk.dmarc.result, "temperror");
    EXPECT_EQ(walk.dmarc.reason, "DNS query limit exceeded");
    EXPECT_EQ(walk.dmarc.author_domain, "example.com");
    EXPECT_TRUE(walk.dmarc.tree_walk.empty());
    EXPECT_EQ(walk.dmarc.warnings, Texts{kNotEvaluated + "example.com"});

    // Spent during a relaxed alignment lookup: what was set before stays.
    const Evaluation align = evaluate({"a@example.com"}, {"mail.example.com"}, map, 2);
    EXPECT_EQ(align.dmarc.result, "temperror");
    EXPECT_EQ(align.dmarc.reason, "DNS query limit exceeded");
    EXPECT_EQ(align.dmarc.policy, "reject");
    EXPECT_EQ(align.dmarc.policy_domain, "example.com");
    EXPECT_EQ(align.queries, 2u);
    // The alignment walk asks example.com and com again: answered already,
    // they cost nothing, so one more query finishes it.
    const Evaluation enough = evaluate({"a@example.com"}, {"mail.example.com"}, map, 3);
    EXPECT_EQ(enough.dmarc.result, "pass");
    EXPECT_EQ(enough.queries, 3u);
}

// A mailbox whose policy the query limit cut might publish any policy: the
// message's verdict is then a temporary error that names it, unless a known
// outcome is already the strictest there is (a fail under p=reject).
TEST(DmarcEvaluation, AMailboxTheQueryLimitCutIsNeverWeakenedAway) {
    Map map = {{"_dmarc.r.example", "v=DMARC1; p=reject"}, {"_dmarc.q.example", "v=DMARC1; p=none"},
               {"_dmarc.quarantined.example", "v=DMARC1; p=quarantine"}};
    std::string twenty;
    for (int i = 0; i < 20; ++i) {
        map.emplace_back("_dmarc.n" + std::to_string(i) + ".example", "v=DMARC1; p=none");
        twenty += "a@n" + std::to_string(i) + ".example, ";
    }
    const std::string multiple = "RFC5322.From may contain multiple mailboxes; local DMARC result is indeterminate";
    struct Case {
        const char* what;
        std::string from;
        std::uint64_t limit;
        std::string result, author, policy;
        Texts cut;
    };
    const Case cases[] = {
        // Each two-label domain walks itself and "example", which is asked
        // once: 16 mailboxes spend 17.
        {"twenty at p=none, then one the limit cut", twenty + "ceo@r.example", 17, "temperror", "n16.example", "none",
         {"n16.example", "n17.example", "n18.example", "n19.example", "r.example"}},
        {"the second of two cut", "a@q.example, b@r.example", 2, "temperror", "r.example", "none", {"r.example"}},
        {"a fail under quarantine is weaker than what the cut one may publish",
         "a@quarantined.example, b@r.example", 2, "temperror", "r.example", "none", {"r.example"}},
        {"a fail under reject is as strict as any", "b@r.example, a@q.example", 2, "fail", "r.example", "reject",
         {"q.example"}},
        {"nothing cut", "a@q.example, b@r.example", 4, "fail", "r.example", "reject", {}},
    };
    for (const Case& c : cases) {
        const Evaluation run = evaluate({c.from}, {"unrelated.example"}, map, c.limit);
        EXPECT_EQ(run.dmarc.result, c.result) << c.what;
        EXPECT_EQ(run.dmarc.author_domain, c.author) << c.what;
        EXPECT_EQ(run.dmarc.policy, c.policy) << c.what;
        EXPECT_EQ(run.dmarc.reason, c.result == "temperror" ? "DNS query limit exceeded"
                                                              : "No passing authenticated identifier is aligned")
            << c.what;
        Texts warnings = {multiple};
        for (const std::string& domain : c.cut) warnings.push_back(kNotEvaluated + domain);
        EXPECT_EQ(run.dmarc.warnings, warnings) << c.what;
        EXPECT_LE(run.queries, c.limit) << c.what;
    }

    // Past ten named domains the rest are counted.
    std::string many;
    for (int i = 0; i < 20; ++i) many += "a@n" + std::to_string(i) + ".example, ";
    const Evaluation flood = evaluate({many + "ceo@r.example"}, {}, map, 2);
    ASSERT_EQ(flood.dmarc.warnings.size(), 12u);
    EXPECT_EQ(flood.dmarc.warnings[1], kNotEvaluated + "n1.example");
    EXPECT_EQ(flood.dmarc.warnings.back(), "10 more RFC5322.From domains not evaluated within the DNS query limit");
    EXPECT_EQ(flood.dmarc.result, "temperror") << "n0.example's fail under p=none is known, the rest may be stricter";
    EXPECT_EQ(flood.dmarc.author_domain, "n1.example");
}

// A signing domain outside the author's organizational domain can never
// align, so a limit that cuts its lookup changes nothing; one inside it could,
// and the cut is a temporary error.
TEST(DmarcEvaluation, AnAlignmentLookupTheLimitCut) {
    const Map map = {{"_dmarc.example.com", "v=DMARC1; p=reject"}};
    const Evaluation outside = evaluate({"a@example.com"}, {"example.org"}, map, 2);
    EXPECT_EQ(outside.dmarc.result, "fail");
    EXPECT_EQ(outside.dmarc.policy, "reject");
    EXPECT_EQ(outside.dmarc.tree_walk, (Texts{"example.com: record", "com: nodata"}));
    const Evaluation inside = evaluate({"a@example.com"}, {"mail.example.com"}, map, 2);
    EXPECT_EQ(inside.dmarc.result, "temperror");
    EXPECT_EQ(inside.dmarc.policy, "reject");
    EXPECT_EQ(inside.dmarc.warnings, Texts{kNotEvaluated + "example.com"});
    // A cut alignment could end no stricter than a fail under that mailbox's
    // own policy: a known fail under a stricter policy stands, one under a
    // weaker policy gives way.
    const Map three = {{"_dmarc.example.com", "v=DMARC1; p=quarantine"}, {"_dmarc.other.example", "v=DMARC1; p=reject"},
                       {"_dmarc.third.example", "v=DMARC1; p=none"}};
    const Evaluation stricter = evaluate({"a@example.com, b@other.example"}, {"mail.example.com"}, three, 5);
    EXPECT_EQ(stricter.dmarc.result, "fail");
    EXPECT_EQ(stricter.dmarc.author_domain, "other.example");
    const Evaluation weaker = evaluate({"b@third.example, a@example.com"}, {"mail.example.com"}, three, 4);
    EXPECT_EQ(weaker.dmarc.result, "temperror");
    EXPECT_EQ(weaker.dmarc.author_domain, "example.com");
    EXPECT_EQ(weaker.dmarc.policy, "quarantine");
}

// A From field that is no RFC 5322 address list leaves open which text is an
// address: a reader may show any of them. Every domain an at sign names in
// it (in comments and quoted strings too) is an author domain, and the
// strictest verdict stands: an unclosed comment or quoted string gets the
// policy of the domain a reader sees, never a pass for another's signature.
TEST(DmarcEvaluation, AFromThatIsNoAddressList) {
    const Map map = {{"_dmarc.bank.example", "v=DMARC1; p=reject"}, {"_dmarc.evil.example", "v=DMARC1; p=none"}};
    const std::string invalid = "RFC5322.From is not a valid address list: the grammar stopped after ";
    struct Case {
        std::string from;
        std::string result, author;
        std::size_t stopped_at;  // SIZE_MAX: a valid list
    };
    const Case cases[] = {
        {R"f(x@evil.example (Bank\) Support <ceo@bank.example>)f", "fail", "bank.example", 49},
        {R"f(x@evil.example (\) ceo@bank.example)f", "fail", "bank.example", 35},
        {R"f(x@evil.example "\" ceo@bank.example)f", "fail", "bank.example", 15},
        {R"f(x@evil.example (ceo@bank.example)f", "fail", "bank.example", 32},
        {R"f(x@evil.example "ceo@bank.example)f", "fail", "bank.example", 15},
        {R"f(<x@evil.example> (a\) <ceo@bank.example>)f", "fail", "bank.example", 40},
        {R"f(x@evil.example(\)<ceo@bank.example>)f", "fail", "bank.example", 35},
        {R"f(x@evil.example ((a) ceo@bank.example)f", "fail", "bank.example", 36},
        {R"f(x@evil.example <ceo@bank.example)f", "fail", "bank.example", 15},
        {R"f(x@evil.example, <ceo@bank.example, b@evil.example)f", "fail", "bank.example", 33},
        {R"f(x@evil.example, ceo@[bank.example)f", "permerror", "", 33},
        {R"f(x@evil.example (Bank\) Support) <ceo@bank.example>)f", "fail", "bank.example", 32},
        {R"f(x@evil.example "a\" <ceo@bank.example>")f", "fail", "bank.example", 15},
        {R"f(x@evil.example (a) "b\)f", "pass", "evil.example", 19},
        // Nothing but evil.example is named: its own verdict.
        {R"f(x@evil.example, "Bob")f", "pass", "evil.example", 21},
        {R"f(x@evil.example, nobody)f", "pass", "evil.example", 22},
        // A list that parses: its addr-specs alone, quoted pairs and nested
        // comments included.
        {R"f(x@evil.example (\(x))f", "pass", "evil.example", SIZE_MAX},
        {R"f(x@evil.example (a (nested (deeply)) comment))f", "pass", "evil.example", SIZE_MAX},
        {R"f("a\"b" <x@evil.example>)f", "pass", "evil.example", SIZE_MAX},
        {R"f("a\\" <x@evil.example>)f", "pass", "evil.example", SIZE_MAX},
        {R"f(x@evil.example (a\) b))f", "pass", "evil.example", SIZE_MAX},
        {R"f(x@evil.example (ceo@bank.example))f", "pass", "evil.example", SIZE_MAX},
    };
    for (const Case& c : cases) {
        const Evaluation run = evaluate({c.from}, {"evil.example"}, map);
        EXPECT_EQ(run.dmarc.result, c.result) << c.from;
        EXPECT_EQ(run.dmarc.author_domain, c.author) << c.from;
        const bool warned = std::find(run.dmarc.warnings.begin(), run.dmarc.warnings.end(),
                                      invalid + std::to_string(c.stopped_at) + " of " + std::to_string(c.from.size()) +
                                          " bytes; every domain an at sign names in it is evaluated") !=
                            run.dmarc.warnings.end();
        EXPECT_EQ(warned, c.stopped_at != SIZE_MAX) << c.from;
    }
    // A named domain that is no host name is a permerror of its own, which
    // a passing one never outweighs.
    const Evaluation literal = evaluate({"ceo@[192.0.2.1] x@evil.example"}, {"evil.example"}, map);
    EXPECT_EQ(literal.dmarc.result, "permerror");
    EXPECT_EQ(literal.dmarc.author_domain, "");
    EXPECT_EQ(literal.dmarc.warnings.back(), "RFC5322.From domain is not a valid IDNA domain name: [192.0.2.1]");
    const Evaluation no_host = evaluate({"ceo@[192.0.2.1] x@bank..example"}, {"evil.example"}, map);
    EXPECT_EQ(no_host.dmarc.result, "permerror");
    EXPECT_EQ(no_host.dmarc.author_domain, "");
    // One final dot names the root; a second is an empty label.
    EXPECT_EQ(evaluate({"x@evil.example.>"}, {"evil.example"}, map).dmarc.result, "pass");
    const Evaluation empty_label = evaluate({"x@evil.example.."}, {"evil.example"}, map);
    EXPECT_EQ(empty_label.dmarc.result, "permerror");
    EXPECT_EQ(empty_label.dmarc.warnings.back(), "RFC5322.From domain is not a valid IDNA domain name: evil.example.");
}

// An at sign followed by what cannot start a domain (a backslash, a quote, a
// comment that does not close, a special, the end) names no domain that can
// be read, and counts as a failing domain of its own: what follows it may be
// shown as the author, so another mailbox's pass never decides.
TEST(DmarcEvaluation, AnAtSignThatNamesNoReadableDomain) {
    const Map map = {{"_dmarc.bank.example", "v=DMARC1; p=reject"}, {"_dmarc.evil.example", "v=DMARC1; p=none"}};
    const Texts leads = {"", " ", "\t", "\r\n ", "(c)", " (c) ", "((a) b)"};
    const Texts followers = {"\\", "\"", "(\\)", "(", "\"\"", "\\\\", "<", ">", ",", ";", ":", "@", ")", "]", "["};
    const Texts tails = {"bank.example <x@evil.example>", "bank.example (x@evil.example)",
                         "bank.example, x@evil.example", "bank.example\" <x@evil.example>", " <x@evil.example>", ""};
    std::size_t invalid = 0;
    for (const std::string& lead : leads) {
        for (const std::string& follower : followers) {
            for (const std::string& tail : tails) {
                for (const std::string& from : {"ceo@" + lead + follower + tail, "x@evil.example, ceo@" + lead +
                                                                                     follower + tail}) {
                    if (read_address_list(from).valid) continue;
                    ++invalid;
                    const Evaluation run = evaluate({from}, {"evil.example"}, map);
                    EXPECT_TRUE(run.dmarc.result == "permerror" || run.dmarc.result == "fail")
                        << from << ": " << run.dmarc.result;
                }
            }
        }
    }
    EXPECT_GT(invalid, 1000u);
    // The text after the at sign is named in the warning, and reported as no
    // author domain.
    const Evaluation quoted = evaluate({"ceo@\"bank.example\" <x@evil.example>"}, {"evil.example"}, map);
    EXPECT_EQ(quoted.dmarc.result, "permerror");
    EXPECT_EQ(quoted.dmarc.author_domain, "");
    EXPECT_NE(std::find(quoted.dmarc.warnings.begin(), quoted.dmarc.warnings.end(),
                        "RFC5322.From domain is not a valid IDNA domain name: \"bank.example\""),
              quoted.dmarc.warnings.end());
    // An at sign that names a domain through a comment still names it, and an
    // invalid From whose at signs all name domains keeps their verdict.
    EXPECT_EQ(evaluate({"ceo@ (c) bank.example x@evil.example"}, {"bank.example"}, map).dmarc.result, "fail");
    EXPECT_EQ(evaluate({"x@evil.example (unclosed"}, {"evil.example"}, map).dmarc.result, "pass");
    EXPECT_EQ(evaluate({"x@ (c) evil.example \"b\\"}, {"evil.example"}, map).dmarc.result, "pass");
}

// A byte a mail reader hides, or junk around the addresses, may spoil the
// victim's domain or the list; the spoilt domain still has its say, so the
// attacker's own address, wherever it hides, never makes the verdict pass,
// and junk added to an invalid From never weakens its verdict.
TEST(DmarcEvaluation, AnInvalidFromNeverPassesOnADomainItSpoils) {
    const Map map = {{"_dmarc.bank.example", "v=DMARC1; p=reject"}, {"_dmarc.attacker.example", "v=DMARC1; p=none"}};
    const Texts hidden = {std::string(1, '\0'), "\x01", "\x1f", "\x7f", "\xC2\xA0", "\xE2\x80\x8C", "\xE2\x80\x8D",
                          "\xE2\x80\x8E", "\xE2\x80\x8F", "\xE2\x80\xAA", "\xE2\x80\xAE", "\xE3\x80\x80",
                          "\xE1\xA0\x8E", "\xE2\x80\xA4", "\xEF\xB9\x92", "\xEF\xBC\x8E", "\xE2\x80\x8B",
                          "\xC2\xAD", "..", "{", "'", "=", "?", "/", "."};
    const auto shapes = [](const std::string& c) {
        return Texts{"ceo@bank.ex" + c + "ample (x@attacker.example)",
                     "ceo@" + c + "bank.example (x@attacker.example) <",
                     "Bank <ceo@bank.example" + c + "> (x@attacker.example",
                     "ceo@bank.example" + c + ", x@attacker.example",
                     "ceo@bank.example" + c + ", x@attacker.example <",
                     "ceo@[bank" + c + ".example] (x@attacker.example) <"};
    };
    const auto rank = [](const std::string& result) {
        return result == "pass" ? 0 : result == "none" ? 1 : result == "permerror" ? 2 : 3;
    };
    for (const std::string& c : hidden) {
        for (const std::string& from : shapes(c)) {
            const Evaluation run = evaluate({from}, {"attacker.example"}, map);
            EXPECT_NE(run.dmarc.result, "pass") << from;
            if (read_address_list(from).valid) continue;
            for (const std::string junk : {" <", " (", " \"", " x", " ,", " [", " (y@attacker.example)"}) {
                const Evaluation longer = evaluate({from + junk}, {"attacker.example"}, map);
                EXPECT_GE(rank(longer.dmarc.result), rank(run.dmarc.result)) << from << junk;
            }
        }
    }
    // The domains that are host names are evaluated all the same: the
    // victim's reject policy stands over the spoilt domain's permerror.
    const Evaluation both = evaluate({"ceo@bank.example (x@attacker.example) <, y@bank.ex\x1f" "ample"},
                                     {"attacker.example"}, map);
    EXPECT_EQ(both.dmarc.result, "fail");
    EXPECT_EQ(both.dmarc.author_domain, "bank.example");
}

// A field end that this parser does not read, but another reader does (a
// lone CR, a lone LF, or CRLF alone), may hold a second From: the DMARC
// count takes the most From fields any of these readings sees.
TEST(DmarcEvaluation, AFromThatOnlyAnotherLineEndingShows) {
    const Map map = {{"_dmarc.bank.example", "v=DMARC1; p=reject"}, {"_dmarc.attacker.example", "v=DMARC1; p=none"}};
    struct Case {
        std::string head;
        const char* result;
        Texts hidden;  // the warnings that name what another reader sees
    };
    const Case cases[] = {
        {"Subject: Wire\rFrom: CEO <ceo@bank.example>\r\nFrom: x@attacker.example\r\n", "permerror",
         {"A reader ending lines at a lone CR sees a From field this parser does not"}},
        {"From: x@attacker.example\r\nX-Note: a\rFROM : ceo@bank.example\r\n", "permerror",
         {"A reader ending lines at a lone CR sees a FROM field this parser does not"}},
        {"From: x@attacker.example\r\nX-Note: a\n\n\r\nFrom: ceo@bank.example\r\n", "permerror",
         {"A reader ending lines at CRLF only sees a From field this parser does not"}},
        {"From: x@attacker.example\r\nX-Note: a\r\n\r\nFrom: ceo@bank.example\r\n", "pass", {}},
        {"From: x@attacker.example\r\nX-Note: a\r From: ceo@bank.example\r\n", "pass", {}},
        {"From: x@attacker.example\r\nX-From: a\rFrom-x: ceo@bank.example\r\n", "pass", {}},
        // Another field held once: the signatures that name it do not pass
        // (the DKIM step), and DMARC names it whatever passed.
        {"From: x@attacker.example\r\nX-Note: a\rSubject: Wire\r\nSubject: Hi\r\n", "pass",
         {"A reader ending lines at a lone CR sees a Subject field this parser does not"}},
    };
    for (const Case& c : cases) {
        ParsedMessage message;
        message.raw = c.head + "\r\nbody\r\n";
        message.headers = header_section_fields(message.raw, "From");
        const Evaluation run = evaluate_message(message, {"attacker.example"}, map);
        EXPECT_EQ(run.dmarc.result, c.result) << c.head;
        Texts warnings = c.hidden;
        if (std::string_view(c.result) == "permerror") {
            EXPECT_EQ(message.headers.size(), 1u) << c.head;
            warnings.push_back("DMARC requires exactly one RFC5322.From header");
        }
        EXPECT_EQ(run.dmarc.warnings, warnings) << c.head;
    }
}

}  // namespace
}  // namespace tarnwick
