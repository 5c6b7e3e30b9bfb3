/*
 * Tests the parsing of semicolon-separated tag lists, of colon-separated name lists, and the
 * choice of a DKIM key record among TXT strings. parse_tag_list returns tags together with error
 * texts, which has_duplicate_tag_error and dkim_tag_value then read. An error does not discard the
 * list: the remaining tags are still there.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/detail/tag_list.h"

namespace tarnwick {
namespace {

using Tags = std::map<std::string, std::string>;
using Texts = std::vector<std::string>;

TEST(TagList, ParsesItemsNamesAndErrors) {
    struct Case {
        std::string text;
        Tags tags;
        Texts errors;
    };
    // The first of two equal names wins, so "v=1; v=2" keeps 1. Quotes come off only when they
    // enclose a whole value after the cut at ';'.
    const Case cases[] = {
        {"v=1; a=rsa-sha256; ; d=example.com;", {{"a", "rsa-sha256"}, {"d", "example.com"}, {"v", "1"}}, {}},
        {"v=1; v=2", {{"v", "1"}}, {"Duplicate tag: v"}},
        // Names are case-sensitive: an upper-case name is a tag of its own.
        {"V=1; v=2; D=x; d=y", {{"D", "x"}, {"V", "1"}, {"d", "y"}, {"v", "2"}}, {}},
        {"=x; flag", {{"flag", ""}}, {"Empty DKIM tag name"}},
        {"n=\"a b\"; m = two words ", {{"m", "two words"}, {"n", "a b"}}, {}},
        // Quotes and parentheses never hold a ';' in: signers do not quote.
        {"n=\"a;b\"; p=k", {{"b\"", ""}, {"n", "\"a"}, {"p", "k"}}, {}},
        {"p=ab=c=; x=(c;d); n=rotated (see; z=a=20\"q;", {{"d)", ""}, {"n", "rotated (see"}, {"p", "ab=c="}, {"x", "(c"}, {"z", "a=20\"q"}}, {}},
        {"", {}, {}},
    };
    for (const Case& c : cases) {
        const TagList list = parse_tag_list(c.text, TagNames::exact);
        EXPECT_EQ(list.tags, c.tags) << c.text;
        EXPECT_EQ(list.errors, c.errors) << c.text;
    }
    EXPECT_TRUE(has_duplicate_tag_error(parse_tag_list("a=1; a=2", TagNames::exact)));
    EXPECT_FALSE(has_duplicate_tag_error(parse_tag_list("a=1; A=2", TagNames::exact)));
    EXPECT_FALSE(has_duplicate_tag_error(parse_tag_list("a=1; =2", TagNames::exact)));
    // Duplicates are recognised by the error's text, in either case, so rewording that message
    // would affect this check.
    EXPECT_TRUE(has_duplicate_tag_error(TagList{{}, {"DUPLICATE TAG: x"}}));
    const TagList list = parse_tag_list("a=; b=2", TagNames::exact);
    // An empty tag and a missing one both read as "", so telling them apart takes a look at
    // list.tags.
    EXPECT_EQ(dkim_tag_value(list, "a"), "");
    EXPECT_EQ(dkim_tag_value(list, "b"), "2");
    EXPECT_EQ(dkim_tag_value(list, "c"), "");
}

// A DMARC record's names are read in any case: its grammar spells them as
// literals, which match either case.
TEST(TagList, NamesInAnyCase) {
    // P and p are one name here: the first value, reject, stays and the second is reported as a
    // duplicate.
    const TagList list = parse_tag_list("V=DMARC1; P=reject; p=none; Sp=quarantine", TagNames::any_case);
    EXPECT_EQ(list.tags, (Tags{{"p", "reject"}, {"sp", "quarantine"}, {"v", "DMARC1"}}));
    EXPECT_EQ(list.errors, Texts{"Duplicate tag: p"});
}

TEST(TagList, ColonLists) {
    EXPECT_EQ(split_header_name_list(" From : To::SUBJECT "), (Texts{"from", "to", "subject"}));
    EXPECT_EQ(split_header_name_list(""), Texts{});
    EXPECT_EQ(split_header_name_list(":\t:"), Texts{});
    EXPECT_TRUE(header_name_list_contains("y:S", "s"));
    EXPECT_TRUE(header_name_list_contains("dns/txt", "DNS/TXT"));
    // Whole items are compared, not substrings.
    EXPECT_FALSE(header_name_list_contains("ys", "s"));
}

TEST(TagList, KeyRecordChoice) {
    struct Case {
        Texts strings;
        std::string chosen;
        Texts notes;
    };
    // Two candidates give no record but a note, even if just one has a v= tag. Strings without a
    // lower-case p= are passed over. An empty p= must still be chosen, since in DKIM it marks a
    // revoked key, which differs from having no record.
    const Case cases[] = {
        {{"p=abc", "v=DKIM1; p=def"}, "", {"Multiple DKIM key records found"}},
        {{"  V=dkim1; p=  "}, "V=dkim1; p=", {}},
        {{"unrelated"}, "", {}},
        {{"v=spf1 -all", " k=rsa; p=xyz\t"}, "k=rsa; p=xyz", {}},
        {{"P=upper only"}, "", {}},
        {{"p="}, "p=", {}},
        {{}, "", {}},
    };
    for (const Case& c : cases) {
        Texts notes;
        EXPECT_EQ(select_dkim_key_record(c.strings, notes), c.chosen);
        EXPECT_EQ(notes, c.notes);
    }
}

}  // namespace
}  // namespace tarnwick
