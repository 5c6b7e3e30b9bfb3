// Line splitting and the POP3 UIDL listing.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "remote/remote.h"

namespace tarnwick {
namespace {

using Lines = std::vector<std::string>;

// Each LF ends a line and what follows the last one is a line too, so "a\n" gives two lines and
// empty text gives one. One CR at the end of a line is dropped, even with no LF after it; a second
// CR stays, as does one in mid-line.
TEST(SplitLines, OneLineMoreThanLineFeeds) {
    const std::pair<std::string, Lines> cases[] = {
        {"", {""}},
        {"a", {"a"}},
        {"a\n", {"a", ""}},
        {"\n", {"", ""}},
        {"a\r\nb", {"a", "b"}},
        {"a\r\r\n", {"a\r", ""}},
        {"a\rb", {"a\rb"}},
        {"\r", {""}},
        {std::string("a\0b\nc", 5), {std::string("a\0b", 3), "c"}},
    };
    for (const auto& [text, lines] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(split_lines(text), lines);
    }
}

using Entries = std::vector<std::pair<std::uint64_t, std::string>>;

// Turns the entries into pairs, which compare directly with a literal list.
Entries listing(const std::string& text) {
    Entries out;
    for (const Pop3ListingEntry& entry : parse_pop3_listing(text)) out.emplace_back(entry.number, entry.uidl);
    return out;
}

TEST(Pop3Listing, KeepsNumberedLinesSortedAndSkipsJunk) {
    EXPECT_EQ(listing("+OK 3 messages\r\n3 zz\r\n1 aa\r\n2 bb\r\n.\r\n"),
              (Entries{{1, "aa"}, {2, "bb"}, {3, "zz"}}));
    // The number must be plain digits and not zero: a sign, a 0x prefix or a trailing letter drops
    // the line. 18446744073709551615 is the largest 64-bit value, and one more drops the line
    // instead of wrapping to 0.
    const std::pair<std::string, Entries> cases[] = {
        {"0 abc", {}},
        {"-1 abc\n+1 abc", {}},
        {"1\n1 \n1\t\t", {}},
        {"1a abc\n1,2 abc\n0x1 abc\n 1 abc", {{1, "abc"}}},  // leading blanks are trimmed first
        {"18446744073709551615 x", {{18446744073709551615ull, "x"}}},
        {"18446744073709551616 x", {}},
        {"007 x", {{7, "x"}}},
        {"1\t  abc def  ", {{1, "abc def"}}},
        {"S: 1 abc\n# 1 abc", {}},
        {"..\n.x y\n.", {}},
        {"-ERR no such message\r\n+OK\r\n\r\n", {}},
        {"junk line here\r\n5 five\r\n* 6 six\r\n", {{5, "five"}}},
    };
    for (const auto& [text, entries] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(listing(text), entries);
    }
}

TEST(Pop3Listing, DuplicatesStay) {
    Entries twice = listing("1 a\n1 b\n");
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_EQ(twice[0].first, 1u);
    EXPECT_EQ(twice[1].first, 1u);
    // The order of entries that share a number is left open; the check asks only that both were
    // kept.
    EXPECT_NE(twice[0].second, twice[1].second);
    const std::string once = "+OK\r\n2 b\r\n1 a\r\n.\r\n";
    // The first "." line does not end the parse: the entries of both copies come back, sorted
    // together.
    EXPECT_EQ(listing(once + "\n" + once), (Entries{{1, "a"}, {1, "a"}, {2, "b"}, {2, "b"}}));
}

}  // namespace
}  // namespace tarnwick
