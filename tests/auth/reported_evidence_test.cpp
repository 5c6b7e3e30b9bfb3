/*
 * Feeds values of Authentication-Results and Received-SPF headers to their parsers and compares
 * the records field by field, warnings included. The last tests build a ParsedMessage by hand and
 * run the collector, which picks headers by name, applies the limit and fills the report. The
 * values only claim a result such as pass: the records must be marked "reported-untrusted" and
 * keep the raw text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/auth.h"

namespace tarnwick {
namespace {

using Strings = std::vector<std::string>;
using Pairs = std::vector<NameValue>;

// Expected fields of one method item. The last reason wins, so "reason=one reason=two" gives two.
// A token without '=', such as a comment, becomes a property with an empty value, and a token with
// an empty name is dropped.
struct MethodExpect {
    std::string method;
    std::string version;
    std::string result;
    std::string reason;
    Pairs properties;
};

struct AuthResultsCase {
    const char* value;
    // An empty item beyond the limit still counts as truncation: with a limit of 1, "mx; a=pass;"
    // warns because of the empty item after the last semicolon, while "mx; a=pass" does not.
    std::uint64_t max_methods;
    std::string authserv_id;
    // The second token of the first item, whatever it holds: in "mx (relay; (inner; x)) 1 extra"
    // the comment becomes the version and the 1 is ignored.
    std::string version;
    // An item whose first token has no '=' gets an empty result and the reason "Malformed method
    // result". A later reason= replaces that text, so "dkim reason=late" ends with just late.
    // Empty items add no method.
    std::vector<MethodExpect> methods;
    // A blank header warns, but a lone ";" does not, although both leave the authserv-id empty.
    Strings warnings;
};

TEST(ParseAuthenticationResults, Fields) {
    const AuthResultsCase cases[] = {
        {"mx.example.net 1; dkim=pass header.d=example.org; spf=fail smtp.mailfrom=example.org",
         256,
         "mx.example.net",
         "1",
         {{"dkim", "", "pass", "", {{"header.d", "example.org"}}},
          {"spf", "", "fail", "", {{"smtp.mailfrom", "example.org"}}}},
         {}},
        {"mx.example.net; none", 256, "mx.example.net", "", {{"none", "", "", "Malformed method result", {}}}, {}},
        {"mx; DKIM/1=PASS reason=\"good \\\"key\\\"; ok\"",
         256,
         "mx",
         "",
         {{"dkim", "1", "pass", "good \"key\"; ok", {}}},
         {}},
        {"mx; spf=pass (sender ok) smtp.mailfrom=a",
         256,
         "mx",
         "",
         {{"spf", "", "pass", "", {{"(sender ok)", ""}, {"smtp.mailfrom", "a"}}}},
         {}},
        {"mx; dkim", 256, "mx", "", {{"dkim", "", "", "Malformed method result", {}}}, {}},
        {"mx; dkim reason=late", 256, "mx", "", {{"dkim", "", "", "late", {}}}, {}},
        {"mx; a=pass reason=one reason=two =dropped", 256, "mx", "", {{"a", "", "pass", "two", {}}}, {}},
        {"mx; a=pass; b=pass", 1, "mx", "", {{"a", "", "pass", "", {}}},
         {"Authentication method results truncated by configured limit"}},
        {"mx; a=pass;", 1, "mx", "", {{"a", "", "pass", "", {}}},
         {"Authentication method results truncated by configured limit"}},
        {"mx; a=pass", 1, "mx", "", {{"a", "", "pass", "", {}}}, {}},
        {"mx;; ;a=pass", 256, "mx", "", {{"a", "", "pass", "", {}}}, {}},
        {"", 256, "", "", {}, {"Empty Authentication-Results header"}},
        {" \t \r\n", 256, "", "", {}, {"Empty Authentication-Results header"}},
        {";", 256, "", "", {}, {}},
        // No authserv-id: the first item is a method, read as the id.
        {"dkim=pass header.d=x", 256, "dkim=pass", "header.d=x", {}, {}},
        // Quoted strings and nested comments keep ';' and blanks inside one item and token.
        {"mx (relay; (inner; x)) 1 extra; spf=pass smtp.helo=\"h;1 2\" (a (b) c)",
         256,
         "mx",
         "(relay; (inner; x))",
         {{"spf", "", "pass", "", {{"smtp.helo", "h;1 2"}, {"(a (b) c)", ""}}}},
         {}},
    };
    for (const AuthResultsCase& c : cases) {
        SCOPED_TRACE(c.value);
        const AuthResultsHeader header = parse_authentication_results(c.value, c.max_methods);
        EXPECT_EQ(header.evidence_source, "reported-untrusted");
        EXPECT_EQ(header.raw, c.value);
        EXPECT_EQ(header.authserv_id, c.authserv_id);
        EXPECT_EQ(header.version, c.version);
        EXPECT_EQ(header.warnings, c.warnings);
        // A wrong count ends the whole test here, because the loop below indexes both lists with
        // the same i.
        ASSERT_EQ(header.methods.size(), c.methods.size());
        for (std::size_t i = 0; i < c.methods.size(); ++i) {
            EXPECT_EQ(header.methods[i].method, c.methods[i].method);
            EXPECT_EQ(header.methods[i].version, c.methods[i].version);
            EXPECT_EQ(header.methods[i].result, c.methods[i].result);
            EXPECT_EQ(header.methods[i].reason, c.methods[i].reason);
            EXPECT_EQ(header.methods[i].properties, c.methods[i].properties);
        }
    }
}

TEST(ParseAuthenticationResults, MethodRawIsTheTrimmedItem) {
    // The semicolon inside the comment must not cut the item, and only the blanks around the item
    // are removed; those inside it stay in raw.
    const AuthResultsHeader header = parse_authentication_results("mx;  spf=pass (ok; fine)  ; x=y", 256);
    ASSERT_EQ(header.methods.size(), 2u);
    EXPECT_EQ(header.methods[0].raw, "spf=pass (ok; fine)");
    EXPECT_EQ(header.methods[1].raw, "x=y");
}

struct SpfCase {
    const char* value;
    std::string result;
    // Holds the first comment without its outer parentheses. It needs a blank before it: "pass(c)"
    // is taken whole as the result and leaves the comment empty.
    std::string comment;
    Strings members;  // receiver, client-ip, envelope-from, helo, mechanism, problem
    // Pairs in order of appearance, duplicates included; a piece lacking a name, a value or the
    // '=' leaves no entry. The named member takes the last duplicate, so "receiver=a; receiver=b"
    // lists both but sets the receiver to b.
    Pairs properties;
    // An unclosed first comment warns and yields neither comment nor properties. An unclosed later
    // one drops the rest of the value without a warning.
    Strings warnings;
};

TEST(ParseReceivedSpf, Fields) {
    const SpfCase cases[] = {
        {"Pass (mx: domain of a designates 192.0.2.1) client-ip=192.0.2.1; envelope-from=x; helo=h; receiver=r;",
         "pass",
         "mx: domain of a designates 192.0.2.1",
         {"r", "192.0.2.1", "x", "h", "", ""},
         {{"client-ip", "192.0.2.1"}, {"envelope-from", "x"}, {"helo", "h"}, {"receiver", "r"}},
         {}},
        {"pass(c)", "pass(c)", "", {"", "", "", "", "", ""}, {}, {}},
        {"softfail (a (b) c", "softfail", "", {"", "", "", "", "", ""}, {},
         {"Unterminated Received-SPF comment"}},
        {"neutral receiver=a; receiver=b", "neutral", "", {"b", "", "", "", "", ""},
         {{"receiver", "a"}, {"receiver", "b"}}, {}},
        {"fail (outer (nested) text) mechanism=-all (second comment problem=x) problem=\"dns (timeout)\"",
         "fail",
         "outer (nested) text",
         {"", "", "", "", "-all", "dns (timeout)"},
         {{"mechanism", "-all"}, {"problem", "dns (timeout)"}},
         {}},
        {"none;helo=h empty= =novalue key-only x-extra=1", "none", "", {"", "", "", "h", "", ""},
         {{"helo", "h"}, {"x-extra", "1"}}, {}},
        {"pass", "pass", "", {"", "", "", "", "", ""}, {}, {}},
        {"", "", "", {"", "", "", "", "", ""}, {}, {}},
        // An unclosed comment after the first removes everything behind it.
        {"pass (ok) helo=a (rest helo=b", "pass", "ok", {"", "", "", "a", "", ""}, {{"helo", "a"}}, {}},
        // An escaped parenthesis opens no comment.
        {"pass (ok) helo=a\\(b", "pass", "ok", {"", "", "", "a\\(b", "", ""}, {{"helo", "a\\(b"}}, {}},
    };
    for (const SpfCase& c : cases) {
        SCOPED_TRACE(c.value);
        const ReceivedSpfRecord record = parse_received_spf(c.value);
        EXPECT_EQ(record.evidence_source, "reported-untrusted");
        EXPECT_EQ(record.raw, c.value);
        EXPECT_EQ(record.result, c.result);
        EXPECT_EQ(record.comment, c.comment);
        // The order must match SpfCase::members. The extra parentheses keep the commas inside the
        // braces from splitting the macro's arguments.
        EXPECT_EQ((Strings{record.receiver, record.client_ip, record.envelope_from, record.helo, record.mechanism,
                           record.problem}),
                  c.members);
        EXPECT_EQ(record.properties, c.properties);
        EXPECT_EQ(record.warnings, c.warnings);
    }
}

// Goes round the message parser, so a test can set a header's name, raw text and decoded value
// independently.
ParsedMessage message_with_headers(const std::vector<HeaderField>& headers) {
    ParsedMessage message;
    message.headers = headers;
    return message;
}

TEST(CollectReportedHeaders, HeaderLimitAppliesToEachKind) {
    // Three headers of each kind, interleaved, meet a limit of 2. One counter shared by both kinds
    // would stop after the first pair; two kept of each show that they are counted apart. The odd
    // capitals check that names match in either case.
    std::vector<HeaderField> headers;
    for (int i = 0; i < 3; ++i) {
        headers.push_back({"authentication-RESULTS", "", "mx" + std::to_string(i) + "; spf=pass"});
        headers.push_back({"Received-Spf", "", "pass (n" + std::to_string(i) + ")"});
    }
    headers.push_back({"Subject", "", "x"});
    AuthAnalysisOptions options;
    options.max_auth_headers = 2;

    AuthenticationReport report;
    collect_reported_headers(message_with_headers(headers), options, report);
    ASSERT_EQ(report.authentication_results.size(), 2u);
    EXPECT_EQ(report.authentication_results[1].authserv_id, "mx1");
    ASSERT_EQ(report.received_spf.size(), 2u);
    EXPECT_EQ(report.received_spf[1].comment, "n1");
    // One warning for each kind that was cut, not one for each dropped header.
    EXPECT_EQ(report.warnings, (Strings{"Authentication-Results headers truncated by configured limit",
                                        "Received-SPF headers truncated by configured limit"}));

    // A limit equal to the number of headers cuts nothing and must not warn.
    options.max_auth_headers = 3;
    AuthenticationReport exact;
    collect_reported_headers(message_with_headers(headers), options, exact);
    EXPECT_EQ(exact.authentication_results.size(), 3u);
    EXPECT_EQ(exact.received_spf.size(), 3u);
    EXPECT_TRUE(exact.warnings.empty());
}

TEST(CollectReportedHeaders, ReadsTheDecodedValue) {
    AuthenticationReport report;
    // The raw text and the decoded value differ on purpose: reading the raw one would give
    // "=?utf-8?q?mx=C3=A9?=" as the id.
    collect_reported_headers(
        message_with_headers({{"Authentication-Results", "=?utf-8?q?mx=C3=A9?=; dkim=pass", "mx\xc3\xa9; dkim=pass"}}),
        AuthAnalysisOptions{}, report);
    ASSERT_EQ(report.authentication_results.size(), 1u);
    EXPECT_EQ(report.authentication_results[0].authserv_id, "mx\xc3\xa9");
}

}  // namespace
}  // namespace tarnwick
