#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "auth_test_support.h"

namespace tarnwick {
namespace {

using Values = std::vector<std::string>;

// Stands in for the system resolver and records every name it is asked for;
// the real resolver is exercised inside a network namespace by its own test.
std::vector<std::string> g_native_names;
DnsTxtAnswer recording_lookup(const std::string& name, std::uint64_t) {
    g_native_names.push_back(name);
    return DnsTxtAnswer{{"native:" + name}, false};
}

class DnsTxtResolverTest : public ::testing::Test {
protected:
    void SetUp() override { g_native_names.clear(); }

    DnsTxtResolver resolver_with_map(std::string_view map) {
        DnsTxtResolver resolver(options);
        resolver.native_lookup = &recording_lookup;
        load_dns_txt_map(resolver, dir.write("map.txt", map));
        return resolver;
    }

    AuthAnalysisOptions options;
    test::TempDir dir;
};

TEST_F(DnsTxtResolverTest, MapLinesAndWhatTheyAnswer) {
    DnsTxtResolver resolver = resolver_with_map(
        "# a comment line\n"
        "\n"
        "   \t  \r\n"
        "Sel._DomainKey.EXAMPLE.com..\tv=DKIM1; k=ed25519; p=abc\r\n"
        "_dmarc.example.com=v=DMARC1; p=reject\n"
        "tab.example  =  left\t\"quoted \\\"value\\\"\"  \n"
        "multi.example = one\n"
        "multi.example = two # not a comment\n"
        "line without a separator\n"
        "nxdomain=Gone.Example.ORG.\n"
        "NXDOMAIN.\t\"quoted.example\"\n"
        "nxdomain=multi.example\n"
        "empty.example=\n"
        "=nameless\n");

    struct Case {
        const char* query;
        Values values;
        bool nxdomain;
    } const cases[] = {
        {"sel._domainkey.example.com", {"v=DKIM1; k=ed25519; p=abc"}, false},
        {"SEL._domainkey.Example.COM.", {"v=DKIM1; k=ed25519; p=abc"}, false},
        {"_dmarc.example.com", {"v=DMARC1; p=reject"}, false},
        {"tab.example  =  left", {"quoted \"value\""}, false},
        {"multi.example", {"one", "two # not a comment"}, false},  // listed and non-existent: the map wins
        {"gone.example.org", {}, true},
        {"\"quoted.example\"", {}, true},  // nxdomain values are never unquoted
        {"empty.example", {""}, false},
        {"", {"nameless"}, false},
        {"line without a separator", {}, false},  // ignored, and a blank never reaches the resolver
    };
    for (const Case& c : cases) {
        const DnsTxtAnswer answer = query_dns_txt(resolver, c.query);
        EXPECT_EQ(answer.values, c.values) << c.query;
        EXPECT_EQ(answer.nxdomain, c.nxdomain) << c.query;
    }
    EXPECT_TRUE(g_native_names.empty());
}

TEST_F(DnsTxtResolverTest, NamesOutsideTheMapGoToTheResolverNormalised) {
    DnsTxtResolver resolver = resolver_with_map("a.example=x\n");
    const std::string built = "Other.EXAMPLE.";
    EXPECT_EQ(query_dns_txt(resolver, built).values, Values{"native:other.example"});
    EXPECT_EQ(built, "Other.EXAMPLE.");  // the caller's own name is left as built
    EXPECT_EQ(g_native_names, Values{"other.example"});
    EXPECT_EQ(resolver.query_count, 1u);
}

TEST_F(DnsTxtResolverTest, WithoutNativeDnsUnlistedNamesHaveNoDataAndStillCount) {
    options.native_dns = false;
    DnsTxtResolver resolver = resolver_with_map("a.example=x\n");
    const DnsTxtAnswer answer = query_dns_txt(resolver, "b.example");
    EXPECT_TRUE(answer.values.empty());
    EXPECT_FALSE(answer.nxdomain);
    EXPECT_EQ(query_dns_txt(resolver, "a.example").values, Values{"x"});
    EXPECT_EQ(resolver.query_count, 2u);
    EXPECT_TRUE(g_native_names.empty());
}

TEST_F(DnsTxtResolverTest, TheQueryLimitRefusesWithoutCounting) {
    options.max_dns_queries = 2;
    DnsTxtResolver resolver = resolver_with_map("nxdomain=gone.example\n");
    query_dns_txt(resolver, "gone.example");
    query_dns_txt(resolver, "b.example");
    try {
        query_dns_txt(resolver, "c.example");
        FAIL() << "the third query was answered";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "DNS query limit exceeded");
    }
    EXPECT_EQ(resolver.query_count, 2u);
    EXPECT_EQ(g_native_names, Values{"b.example"});

    // A name answered before is answered again past the limit, NXDOMAIN too,
    // from the message's own answers: no query, no count.
    const DnsTxtAnswer gone = query_dns_txt(resolver, "Gone.Example.");
    EXPECT_TRUE(gone.nxdomain);
    EXPECT_EQ(query_dns_txt(resolver, "b.example").values, Values{"native:b.example"});
    EXPECT_EQ(resolver.query_count, 2u);
    EXPECT_EQ(g_native_names, Values{"b.example"});
}

TEST_F(DnsTxtResolverTest, ValueLimitAppliesToEveryLineAfterTrimming) {
    options.max_dns_txt_bytes = 5;
    DnsTxtResolver exact = resolver_with_map("a.example=  12345  \n");
    EXPECT_EQ(query_dns_txt(exact, "a.example").values, Values{"12345"});
    // The limit is measured before unquoting, so the quotes count.
    for (const char* map : {"a.example=123456\n", "nxdomain=abcdef\n", "a.example\t\"1234\"\n"}) {
        DnsTxtResolver resolver(options);
        try {
            load_dns_txt_map(resolver, dir.write("big.txt", map));
            FAIL() << "accepted: " << map;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "DNS TXT map value exceeds configured limit") << map;
        }
    }
}

TEST_F(DnsTxtResolverTest, AnUnreadableMapFailsWithTheFileMessage) {
    DnsTxtResolver resolver(options);
    const std::filesystem::path missing = dir.path() / "missing.txt";
    try {
        load_dns_txt_map(resolver, missing);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Cannot open input file: " + missing.string());
    }
}

// Names come from message bytes (a signature's selector and domain, an
// author's domain). One the resolver would read as a different name must
// never be sent: the answer is empty and not non-existent, and it counts.
TEST_F(DnsTxtResolverTest, UnsafeNamesNeverReachTheResolver) {
    const std::string label63(63, 'a');
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(name253.size(), 253u);
    const std::string refused[] = {
        std::string("sel._domainkey.evil.example\0.good.example", 41),
        "sel\\._domainkey.example",
        "a b.example",
        "tab\t.example",
        "ctl\x01.example",
        "del\x7f.example",
        "a..example",
        ".example",
        "",
        "...",
        label63 + "a.example",
        name253 + "c",
    };
    DnsTxtResolver resolver = resolver_with_map("");
    for (const std::string& name : refused) {
        const DnsTxtAnswer answer = query_dns_txt(resolver, name);
        EXPECT_TRUE(answer.values.empty());
        EXPECT_FALSE(answer.nxdomain);
    }
    EXPECT_TRUE(g_native_names.empty());
    // "" and "..." are one name once the dots are gone: asked again, it costs nothing.
    EXPECT_EQ(resolver.query_count, std::size(refused) - 1);

    // The longest names still go out, as do bytes above 0x7F.
    for (const std::string& name : {name253, label63 + ".example", std::string("b\xc3\xbc" "cher.example"), name253 + "."}) {
        query_dns_txt(resolver, name);
    }
    EXPECT_EQ(g_native_names.size(), 3u) << "the root's dot names the same name, answered once";
}

TEST_F(DnsTxtResolverTest, AMapStillAnswersNamesTheResolverWouldRefuse) {
    DnsTxtResolver resolver = resolver_with_map("odd name.example=x\n");
    EXPECT_EQ(query_dns_txt(resolver, "Odd Name.example").values, Values{"x"});
}

}  // namespace
}  // namespace tarnwick
