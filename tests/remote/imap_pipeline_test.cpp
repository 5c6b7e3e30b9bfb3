// The body a custom IMAP command's transfer would deliver, rebuilt from the
// answer's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/detail/imap_pipeline.h"
#include "remote/detail/imap_responses.h"

namespace tarnwick {
namespace {

using namespace std::string_literals;

TEST(UntaggedLines, EveryLineThatStartsAsAResponseUpToANul) {
    const std::pair<std::string, std::string> cases[] = {
        {"* 1 FETCH (UID 1)\r\nT1 OK done\r\n", "* 1 FETCH (UID 1)\r\n"},
        // Lines are cut at every LF, literals or not: a literal's lines stay
        // out unless they start as a response would.
        {"* 2 FETCH (ENVELOPE (NIL {9}\r\nab\r\n* cd\r\n NIL))\r\nT2 OK\r\n", "* 2 FETCH (ENVELOPE (NIL {9}\r\n* cd\r\n"},
        {"* OK [ALERT] x\r\n* 3 EXISTS\nT3 NO no\r\n", "* OK [ALERT] x\r\n* 3 EXISTS\n"},
        {"* a\0b\r\nT4 OK\r\n"s, "* a\n"},
        {"*x\r\n \r\n** y\r\nT5 OK\r\n", ""},
        {"* unterminated", "* unterminated\n"},
        {"", ""},
    };
    for (const auto& [answer, body] : cases) {
        EXPECT_EQ(remote_detail::untagged_lines(answer), body) << answer;
    }
}

// A server's bytes in chunks of one size.
struct Chunks {
    std::string_view stream;
    std::size_t size;
    std::size_t at = 0;
    void receive(std::string& into) {
        if (at == stream.size()) throw std::out_of_range("end of stream");
        const std::size_t n = std::min(size, stream.size() - at);
        into.append(stream.substr(at, n));
        at += n;
    }
};

// Every response the reader gives before it fails, then its message.
std::vector<std::string> read_all(std::string_view stream, std::size_t chunk, std::uint64_t cap,
                                  std::size_t longest) {
    Chunks source{stream, chunk};
    remote_detail::ResponseReader reader(longest);
    std::vector<std::string> out;
    std::string response;
    remote_detail::LiteralSpans literals;
    for (;;) {
        try {
            reader.next(source, cap, response, literals);
        } catch (const std::exception& failure) {
            out.push_back(std::string("error: ") + failure.what());
            return out;
        }
        out.push_back(response);
    }
}

TEST(ResponseReader, BoundsFailTheSameWhateverTheChunks) {
    const std::string too_large = "error: "s + remote_detail::kResponseTooLarge;
    const std::string too_long = "error: "s + remote_detail::kLineTooLong;
    const std::string end = "error: end of stream";
    struct Case {
        std::string stream;
        std::uint64_t cap;
        std::size_t longest;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // A line one byte over the longest, its LF in the same chunk.
        {"* 1234567890\r\n* ok\r\n", 100, 12, {too_long}},
        {"* 123456789\r\n* ok\r\n", 100, 12, {"* 123456789\r\n", "* ok\r\n", end}},
        // A response one byte over the cap, its LF in the same chunk.
        {"* 1 FETCH ()\r\n", 13, 100, {too_large}},
        {"* 1 FETCH ()\r\n* 2\n", 14, 100, {"* 1 FETCH ()\r\n", "* 2\n", end}},
        // Lines are measured from the end of a literal; the cap spans them all.
        {"* {3}\r\nabc0123456789AB\r\n", 100, 12, {too_long}},
        {"* {3}\r\nabc0123456789A\r\n", 100, 12, {"* {3}\r\nabc0123456789A\r\n", end}},
        {"* {3}\r\nabc)\r\n", 12, 100, {too_large}},
        {"* {30}\r\n", 37, 100, {too_large}},
        // The literals' spans cost no more than the cap: 64 bytes hold four.
        {"* {0}\r\n{0}\r\n{0}\r\n{0}\r\n\r\n", 64, 100, {"* {0}\r\n{0}\r\n{0}\r\n{0}\r\n\r\n", end}},
        {"* {0}\r\n{0}\r\n{0}\r\n{0}\r\n{0}\r\n\r\n", 64, 100, {too_large}},
        // Both bounds broken: the one the bytes break first.
        {"* 0123456789ABCDEF\n", 8, 10, {too_large}},
        {"* 0123456789ABCDEF\n", 12, 10, {too_long}},
    };
    for (const Case& c : cases) {
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, c.stream.size()}) {
            EXPECT_EQ(read_all(c.stream, chunk, c.cap, c.longest), c.expected) << c.stream << " in chunks of " << chunk;
        }
    }
}

TEST(ResponseReader, ALiteralOverItsBoundIsRefusedBeforeItsBytes) {
    // The second response's body literal is over the bound of 10; the
    // envelope literal before it is not. Nothing of the literal need arrive.
    const std::string stream = "* 1 FETCH (UID 3 BODY[] {4}\r\nabcd)\r\n"
                               "* 2 FETCH (UID 4 ENVELOPE ({2}\r\nxy) BODY[] {11}\r\n";
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{5}, stream.size()}) {
        Chunks source{stream, chunk};
        remote_detail::ResponseReader reader(100, 10);
        remote_detail::LiteralSpans literals;
        EXPECT_EQ(reader.next(source, 1000, literals), "* 1 FETCH (UID 3 BODY[] {4}\r\nabcd)\r\n");
        try {
            reader.next(source, 1000, literals);
            ADD_FAILURE() << "the literal was read";
        } catch (const remote_detail::OversizedLiteral& failure) {
            EXPECT_STREQ(failure.what(), remote_detail::kLiteralTooLarge);
            // What went before the literal names the message it was for.
            EXPECT_EQ(reader.pending(), "* 2 FETCH (UID 4 ENVELOPE ({2}\r\nxy) BODY[] {11}\r\n");
            const remote_detail::FetchItems items = remote_detail::fetch_items(reader.pending(), literals);
            EXPECT_TRUE(items.uid_known && items.uid == 4 && items.body) << "chunks of " << chunk;
        }
    }
}

TEST(FetchItems, WhatALiteralHoldsNeverNamesTheMessage) {
    // A quoted string or a section left open at the line that announces a
    // literal: the literal's bytes must not be read as the response's items.
    const std::string responses[] = {
        "* 1 FETCH (UID 5 X \"open {7}\r\n\" UID 9)\r\n",
        "* 1 FETCH (UID 5 X[ {8}\r\n] UID 9)\r\n",
        "* 1 FETCH (UID 5 X \"a\\{7}\r\n\" UID 9)\r\n",
    };
    for (const std::string& text : responses) {
        Chunks source{text, text.size()};
        remote_detail::ResponseReader reader;
        std::string response;
        remote_detail::LiteralSpans literals;
        reader.next(source, UINT64_MAX, response, literals);
        ASSERT_EQ(response, text);
        ASSERT_EQ(literals.size(), 1u) << text;
        const remote_detail::FetchItems items = remote_detail::fetch_items(response, literals);
        EXPECT_TRUE(items.fetch && items.uid_known) << text;
        EXPECT_EQ(items.uid, 5u) << text;
    }
}


// One response read whole, its items taken.
remote_detail::FetchItems items_of(const std::string& text) {
    Chunks source{text, text.size()};
    remote_detail::ResponseReader reader;
    std::string response;
    remote_detail::LiteralSpans literals;
    reader.next(source, UINT64_MAX, response, literals);
    return remote_detail::fetch_items(response, literals);
}

TEST(FetchItems, MetadataComesFromTheItemsAloneInAnyOrder) {
    struct Case {
        std::string response;
        std::vector<std::string> flags;
        std::string date;
        std::string size;
    };
    const Case cases[] = {
        {"* 1 FETCH (UID 1 FLAGS (\\Seen $A) INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" RFC822.SIZE 42)\r\n",
         {"\\Seen", "$A"}, "01-Jan-2024 10:00:00 +0000", "42"},
        // ENVELOPE first, its subject a literal and a quoted string that
        // read like items.
        {"* 2 FETCH (ENVELOPE (NIL {46}\r\nFLAGS (\\Deleted \\Flagged) RFC822.SIZE 7 UID 9 \"RFC822.SIZE 8 FLAGS (\\\\X)\" "
         "NIL) uid 2 flags (\\Seen) internaldate \"a \\\"b\\\"\" rfc822.size 640037)\r\n",
         {"\\Seen"}, "a \"b\"", "640037"},
        // The first of each wins; an empty list is no flags.
        {"* 3 FETCH (FLAGS () UID 3 FLAGS (\\Seen) RFC822.SIZE 5 RFC822.SIZE 6)\r\n", {}, "", "5"},
        // A section's brackets and a body literal hold no items.
        {"* 4 FETCH (BODY[HEADER.FIELDS (FLAGS)] {12}\r\nFLAGS (\\Z)\r\n UID 4)\r\n", {}, "", ""},
    };
    for (const Case& c : cases) {
        const remote_detail::FetchItems items = items_of(c.response);
        EXPECT_TRUE(items.fetch && items.uid_known) << c.response;
        EXPECT_EQ(items.flags, c.flags) << c.response;
        EXPECT_EQ(items.internal_date, c.date) << c.response;
        EXPECT_EQ(items.size, c.size) << c.response;
    }
    EXPECT_EQ(items_of("* 2 FETCH (ENVELOPE (NIL {3}\r\nUID NIL) UID 2)\r\n").uid, 2u);
}

TEST(FetchItems, TheBodysValueIsTheLiteralAfterItsSection) {
    using Value = remote_detail::FetchItems::Value;
    const std::pair<std::string, Value> cases[] = {
        {"* 1 FETCH (UID 1 BODY[] {3}\r\nabc)\r\n", Value::literal},
        {"* 1 FETCH (UID 1 BODY[]<262144> \"\")\r\n", Value::empty},
        {"* 1 FETCH (UID 1 BODY[]<262144> NIL)\r\n", Value::empty},
        {"* 1 FETCH (UID 1 BODY[] \"abc\")\r\n", Value::other},
        {"* 1 FETCH (UID 1 BODY[])\r\n", Value::none},
        // Another item's literal is not the body's.
        {"* 1 FETCH (X-NAME {3}\r\nabc UID 1 BODY[] NIL)\r\n", Value::empty},
    };
    for (const auto& [response, value] : cases) {
        EXPECT_EQ(items_of(response).body_value, value) << response;
    }
    const remote_detail::FetchItems items = items_of("* 1 FETCH (ENVELOPE ({2}\r\nxy) BODY[] {3}\r\nabc UID 1)\r\n");
    EXPECT_EQ(items.body_literal, 1u);
    EXPECT_TRUE(items.uid_known && items.uid == 1);
}

TEST(FetchItems, OnlyTheSectionAskedForIsTheBody) {
    struct Case {
        std::string item;
        bool body;
        bool ranged;
        std::uint64_t offset;
    };
    const Case cases[] = {
        {"BODY[]", true, false, 0},
        {"body[]", true, false, 0},
        {"BODY[]<262144>", true, true, 262144},
        {"BODY[HEADER]", false, false, 0},
        {"BODY[TEXT]", false, false, 0},
        {"BODY[1]", false, false, 0},
        {"BODY[HEADER.FIELDS (SUBJECT)]", false, false, 0},
        {"BODY[]<>", false, false, 0},
        {"BODY[]<12a>", false, false, 0},
        {"BODY[]x", false, false, 0},
        {"RFC822", false, false, 0},
    };
    for (const Case& c : cases) {
        const remote_detail::FetchItems items = items_of("* 2 FETCH (UID 2 " + c.item + " {4}\r\nEVIL)\r\n");
        EXPECT_EQ(items.body, c.body) << c.item;
        EXPECT_EQ(items.body_value == remote_detail::FetchItems::Value::literal, c.body) << c.item;
        if (c.body) {
            EXPECT_EQ(items.ranged, c.ranged) << c.item;
            EXPECT_EQ(items.offset, c.offset) << c.item;
        }
        EXPECT_FALSE(items.out_of_step) << c.item;
    }
    // Another section after the body leaves the body's value as it was.
    const remote_detail::FetchItems items = items_of("* 2 FETCH (UID 2 BODY[] {3}\r\nabc BODY[HEADER] {4}\r\nEVIL)\r\n");
    EXPECT_EQ(items.body_literal, 0u);
}

TEST(FetchItems, AResponseMustGoOnAfterALiteralAsTheGrammarSays) {
    const std::pair<std::string, bool> cases[] = {
        {"* 1 FETCH (UID 1 BODY[] {3}\r\nabc)\r\n", false},
        {"* 1 FETCH (UID 1 BODY[] {3}\r\nabc)\n", false},
        {"* 1 FETCH (UID 1 BODY[] {3}\r\nabc FLAGS (\\Seen))\r\n", false},
        {"* 1 FETCH (ENVELOPE (NIL {3}\r\nabc NIL) UID 1)\r\n", false},
        {"* 1 FETCH (ENVELOPE ({3}\r\nabc) UID 1)\r\n", false},
        {"* 1 FETCH (ENVELOPE (({1}\r\na {1}\r\nb)) UID 1)\r\n", false},
        // The count ran past the message into what follows it.
        {"* 1 FETCH (UID 1 BODY[] {6}\r\nabc)\r\nT)\r\n", true},
        {"* 1 FETCH (UID 1 BODY[] {5}\r\nabc)\r\n T5 OK\r\n", true},
        // It fell short of it.
        {"* 1 FETCH (UID 1 BODY[] {2}\r\nabc)\r\n", true},
        // The list does not end, or the line goes on after its end.
        {"* 1 FETCH (UID 1 BODY[] {3}\r\nabc\r\n", true},
        {"* 1 FETCH (UID 1 BODY[] {3}\r\nabc) x\r\n", true},
        {"* 1 FETCH (UID 1 BODY[] {3}\r\nabc  UID 1)\r\n", true},
        {"* 1 FETCH (UID 1 BODY[] {3}\r\nabc 7)\r\n", true},
        {"* 1 FETCH (ENVELOPE (NIL {3}\r\nabcNIL) UID 1)\r\n", true},
    };
    for (const auto& [response, out_of_step] : cases) {
        EXPECT_EQ(items_of(response).out_of_step, out_of_step) << response;
    }
}

}  // namespace
}  // namespace tarnwick
