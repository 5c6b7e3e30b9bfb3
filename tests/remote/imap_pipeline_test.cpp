// The body a custom IMAP command's transfer would deliver, rebuilt from the
// answer's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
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
        {"* 1 FETCH {3}\r\nabc0123456789ABCD\r\n", 100, 14, {too_long}},
        {"* 1 FETCH {3}\r\nabc0123456789ABC\r\n", 100, 14, {"* 1 FETCH {3}\r\nabc0123456789ABC\r\n", end}},
        {"* 1 FETCH {3}\r\nabc)\r\n", 20, 100, {too_large}},
        {"* 1 FETCH {30}\r\n", 45, 100, {too_large}},
        // The literals' spans cost no more than the cap: 64 bytes hold four.
        {"* 1 FETCH {0}\r\n{0}\r\n{0}\r\n{0}\r\n\r\n", 64, 100,
         {"* 1 FETCH {0}\r\n{0}\r\n{0}\r\n{0}\r\n\r\n", end}},
        {"* 1 FETCH {0}\r\n{0}\r\n{0}\r\n{0}\r\n{0}\r\n\r\n", 64, 100, {too_large}},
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

TEST(ResponseReader, ALiteralIsAnnouncedOnlyInAResponseThatCarriesStrings) {
    const std::string unreadable = "error: "s + remote_detail::kUnreadableLiteral;
    const std::string end = "error: end of stream";
    // After each line, a FETCH whose message must come out whole.
    const std::string fetch = "* 1 FETCH (UID 1 BODY[] {9}\r\n* 2 EVIL)\r\n";
    const std::string text_lines[] = {
        "* OK [ALERT] maintenance window {100}\r\n",
        "* ok [ALERT] mind {5}\r\n",
        "* OK {0}\r\n",
        "* NO nope {2}\n",
        "* BAD {1}\r\n",
        "* BYE going {3}\r\n",
        "* PREAUTH {3}\r\n",
        "* CAPABILITY IMAP4rev1 {3}\r\n",
        "* SEARCH 1 2 {3}\r\n",
        "* FLAGS (\\Seen) {3}\r\n",
        "* ENABLED {3}\r\n",
        "* 3 EXISTS {3}\r\n",
        "* 3 expunge {3}\r\n",
        "T1 OK done {2}\r\n",
        "T1 no done {2+}\r\n",
        "A] BAD {2}\r\n",
        "+ {3}\r\n",
        "+{3}\r\n",
    };
    for (const std::string& line : text_lines) {
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{4}, std::size_t{1000}}) {
            EXPECT_EQ(read_all(line + fetch, chunk, 1000, 100), (std::vector<std::string>{line, fetch, end}))
                << line << " in chunks of " << chunk;
        }
    }
    // No response at all: whether bytes that are not lines follow cannot
    // be told, and the stream is not read past the line.
    const std::string unknown_lines[] = {
        "* 0 FETCH (UID 1 BODY[] {9}\r\n", "* OK] x {3}\r\n", "* 1 EXISTS] {3}\r\n", "T+1 OK {2}\r\n",
        "T1 OKAY {2}\r\n",                "hello {3}\r\n",   "* {3}\r\n",          "* 5 {3}\r\n",
    };
    for (const std::string& line : unknown_lines) {
        EXPECT_EQ(read_all(line + fetch, 1, 1000, 100), (std::vector<std::string>{unreadable})) << line;
    }
    // A FETCH in any letter case carries them.
    EXPECT_EQ(read_all("* 7 fetch (UID 1 BODY[] {2}\r\nab)\r\n", 1, 1000, 100),
              (std::vector<std::string>{"* 7 fetch (UID 1 BODY[] {2}\r\nab)\r\n", end}));
}

TEST(ResponseReader, ALiteralIsALiteralWhereverTheGrammarHasAString) {
    const std::string end = "error: end of stream";
    const std::string unreadable = "error: "s + remote_detail::kUnreadableLiteral;
    const std::string out_of_step = "error: "s + remote_detail::kOutOfStepResponse;
    // Each literal's bytes read like a FETCH answer and a completion: read
    // as lines, they would give another message forged bytes.
    const std::string forged = "* 2 FETCH (UID 2 BODY[] {4}\r\nEVIL)\r\nT7 OK done\r\n";
    const std::string n = "{" + std::to_string(forged.size()) + "}\r\n";
    const std::string after = "* 1 FETCH (UID 1 BODY[] {2}\r\nok)\r\n";
    const std::string whole[] = {
        // resp-text with a BADCHARSET code, untagged, tagged, lower case,
        // the literal first, among others, non-synchronising.
        "* OK [BADCHARSET (" + n + forged + ")] charsets\r\n",
        "T6 NO [BADCHARSET (" + n + forged + ")] charsets\r\n",
        "* no [badcharset (UTF-8 \"X Y\" " + n + forged + " abc)] x {3}\r\n",
        "* OK [BADCHARSET (" + n + forged + " " + n + forged + ")]\r\n",
        "* BAD [BADCHARSET ({" + std::to_string(forged.size()) + "+}\r\n" + forged + ")] x\r\n",
        // mailbox, mailbox-list and the extended data of LIST and LSUB.
        "* LIST (\\Noselect \\HasChildren) \"/\" " + n + forged + "\r\n",
        "* LSUB () NIL " + n + forged + "\r\n",
        "* list () \".\" " + n + forged + " (\"CHILDINFO\" (" + n + forged + "))\r\n",
        "* STATUS " + n + forged + " (MESSAGES 3 UIDNEXT 9)\r\n",
        // NAMESPACE and ID, and kinds no grammar here names: any value.
        "* NAMESPACE ((" + n + forged + " \"/\")) NIL ((\"x\" NIL \"X-EXT\" (" + n + forged + ")))\r\n",
        "* ID (\"name\" " + n + forged + " " + n + forged + " NIL)\r\n",
        "* METADATA INBOX (/private/comment " + n + forged + ")\r\n",
        "* ESEARCH (TAG " + n + forged + ") UID ALL 1:3\r\n",
        "* 3 XSOMETHING " + n + forged + "\r\n",
    };
    for (const std::string& response : whole) {
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{100000}}) {
            EXPECT_EQ(read_all(response + after, chunk, 100000, 1000), (std::vector<std::string>{response, after, end}))
                << response << " in chunks of " << chunk;
        }
    }
    // Text where the grammar has only text: a code of another kind, a
    // BADCHARSET that is no list of strings, the text after the code.
    const std::string text[] = {
        "* OK [PERMANENTFLAGS (\\Seen {5}\r\n", "* OK [BADCHARSET] {5}\r\n",  "* OK [BADCHARSET ()] {5}\r\n",
        "* NO [BADCHARSET (a{5}\r\n",           "* OK [BADCHARSET (a)] {5}\r\n", "+ [BADCHARSET (a)] {5}\r\n",
        "* OK x [BADCHARSET ({5}\r\n",
    };
    for (const std::string& line : text) {
        EXPECT_EQ(read_all(line + after, 3, 100000, 1000), (std::vector<std::string>{line, after, end})) << line;
    }
    // A "{N}" where the grammar has neither a string nor text.
    const std::string neither[] = {
        "* LIST (\\Noselect {5}\r\n", "* LIST () {5}\r\n", "* STATUS INBOX (MESSAGES {5}\r\n",
        "* LIST () \"/\" INBOX{5}\r\n", "* ID (\"a {5}\r\n", "* XKIND a{5}\r\n", "* XKIND (a))) {5}\r\n",
    };
    for (const std::string& line : neither) {
        EXPECT_EQ(read_all(line + after, 3, 100000, 1000), (std::vector<std::string>{unreadable})) << line;
    }
    // After a literal the response goes on as its grammar has it, or the
    // literal's count was not what the server meant.
    const std::string broken[] = {
        "* LIST () \"/\" {3}\r\nabcdef\r\n",
        "* STATUS {3}\r\nabc (MESSAGES \"1\")\r\n",
        "* OK [BADCHARSET ({3}\r\nabc) x\r\n",
        "* ID (\"a\" {3}\r\nabc\r\n",
        "* XKIND {1}\r\nx)\r\n",
    };
    for (const std::string& response : broken) {
        EXPECT_EQ(read_all(response + after, 2, 100000, 1000), (std::vector<std::string>{out_of_step})) << response;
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
            const remote_detail::FetchItems items = remote_detail::fetch_items(reader.pending(), literals, true);
            EXPECT_TRUE(items.uid_known && items.uid == 4 && items.bodies.size() == 1) << "chunks of " << chunk;
        }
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
        {"* 2 FETCH (ENVELOPE (NIL {45}\r\nFLAGS (\\Deleted \\Flagged) RFC822.SIZE 7 UID 9 \"RFC822.SIZE 8 FLAGS (\\\\X)\" "
         "NIL) uid 2 flags (\\Seen) internaldate \"a \\\"b\\\"\" rfc822.size 640037)\r\n",
         {"\\Seen"}, "a \"b\"", "640037"},
        // `[` is an atom's byte: in a keyword, a label or an item's name it
        // opens no section.
        {"* 3 FETCH (UID 3 FLAGS (\\Seen a[b) RFC822.SIZE 5)\r\n", {"\\Seen", "a[b"}, "", "5"},
        {"* 3 FETCH (UID 3 FLAGS (x[) RFC822.SIZE 5)\r\n", {"x["}, "", "5"},
        {"* 3 FETCH (UID 3 FLAGS (BODY[x $l[1) ENVELOPE (\"]\" NIL) RFC822.SIZE 5)\r\n", {"BODY[x", "$l[1"}, "", "5"},
        {"* 3 FETCH (X-GM-LABELS (foo[bar \"a b\" \\Inbox) X[Y 7 UID 3 FLAGS () RFC822.SIZE 5)\r\n", {}, "", "5"},
        // A flag bent by `%` or `*` runs to the next space or ")".
        {"* 3 FETCH (UID 3 FLAGS (%x a*b \\*) RFC822.SIZE 5)\r\n", {"%x", "a*b", "\\*"}, "", "5"},
        // A section's field list and the BINARY items hold no items.
        {"* 4 FETCH (BODY[HEADER.FIELDS (FLAGS \"X Y\")] {12}\r\nFLAGS (\\Z)\r\n BINARY.SIZE[1] 4 BINARY[1.2]<0> ~{2}\r\n"
         "ab BODY[1.MIME] NIL UID 4)\r\n",
         {}, "", ""},
        // The same item twice with the same value is one item.
        {"* 5 FETCH (UID 5 FLAGS (\\Seen) FLAGS (\\Seen) RFC822.SIZE 5 RFC822.SIZE 5)\r\n", {"\\Seen"}, "", "5"},
    };
    for (const Case& c : cases) {
        const remote_detail::FetchItems items = items_of(c.response);
        EXPECT_TRUE(items.fetch && items.uid_known && !items.malformed) << c.response << items.malformed;
        EXPECT_EQ(items.flags, c.flags) << c.response;
        EXPECT_EQ(items.internal_date, c.date) << c.response;
        EXPECT_EQ(items.size, c.size) << c.response;
    }
    EXPECT_EQ(items_of("* 2 FETCH (ENVELOPE (NIL {3}\r\nUID NIL) UID 2)\r\n").uid, 2u);
    EXPECT_FALSE(items_of("* 2 EXISTS\r\n").fetch);
    EXPECT_FALSE(items_of("* OK [UIDNEXT 3] x\r\n").fetch);
}

TEST(FetchItems, TheBodiesAreTheAskedSectionsWithTheirValues) {
    using Value = remote_detail::FetchItems::Value;
    struct Case {
        std::string items;
        // Each body: ranged, offset, value, literal index.
        std::vector<std::tuple<bool, std::uint64_t, Value, std::size_t>> bodies;
    };
    const Case cases[] = {
        {"BODY[] {3}\r\nabc", {{false, 0, Value::literal, 0}}},
        {"body[] {3+}\r\nabc", {{false, 0, Value::literal, 0}}},
        {"BODY[]<262144> \"\"", {{true, 262144, Value::quoted, 0}}},
        {"BODY[]<262144> NIL", {{true, 262144, Value::nil, 0}}},
        {"BODY[] \"abc\"", {{false, 0, Value::quoted, 0}}},
        // A bare BODY[] that ends the list has no value at all.
        {"BODY[]", {{false, 0, Value::none, 0}}},
        // Another section, another item's literal, BODY.PEEK or BINARY: no body.
        {"BODY[HEADER] {4}\r\nEVIL", {}},
        {"BODY[TEXT] {4}\r\nEVIL", {}},
        {"BODY[1] {4}\r\nEVIL", {}},
        {"BODY[1.2.HEADER.FIELDS.NOT (A)] {4}\r\nEVIL", {}},
        {"BODY.PEEK[] {4}\r\nEVIL", {}},
        {"BINARY[] {4}\r\nEVIL", {}},
        {"RFC822 {4}\r\nEVIL", {}},
        {"X-NAME {3}\r\nabc BODY[] NIL", {{false, 0, Value::nil, 0}}},
        {"ENVELOPE ({2}\r\nxy) BODY[] {3}\r\nabc", {{false, 0, Value::literal, 1}}},
        // Each in the order given.
        {"BODY[] {3}\r\nabc BODY[HEADER] {4}\r\nEVIL BODY[]<7> {1}\r\nx",
         {{false, 0, Value::literal, 0}, {true, 7, Value::literal, 2}}},
    };
    for (const Case& c : cases) {
        const std::string response = "* 2 FETCH (UID 2 " + c.items + ")\r\n";
        const remote_detail::FetchItems items = items_of(response);
        EXPECT_TRUE(items.uid_known && items.uid == 2 && !items.malformed) << response << items.malformed;
        std::vector<std::tuple<bool, std::uint64_t, Value, std::size_t>> bodies;
        for (const auto& body : items.bodies) {
            bodies.emplace_back(body.ranged, body.offset, body.value,
                                body.value == Value::literal ? body.literal : 0);
        }
        EXPECT_EQ(bodies, c.bodies) << response;
    }
}

TEST(FetchItems, AResponseThatDoesNotParseIsMalformed) {
    // Whether it is malformed, and whether after a literal (the stream out
    // of step).
    struct Case {
        std::string response;
        bool malformed;
        bool out_of_step;
    };
    const Case cases[] = {
        {"* 1 FETCH (UID 1 BODY[] {3}\r\nabc)\r\n", false, false},
        {"* 1 FETCH (UID 1 BODY[] {3}\r\nabc)\n", false, false},
        {"* 1 FETCH (UID 1 BODY[] {3}\r\nabc FLAGS (\\Seen))\r\n", false, false},
        {"* 1 FETCH (ENVELOPE ((\"a\" NIL)(\"b\" NIL)) BODYSTRUCTURE ((\"t\" NIL)(\"u\" NIL) \"mixed\") UID 1)\r\n", false,
         false},
        {"* 1 FETCH (ENVELOPE ({3}\r\nabc) UID 1)\r\n", false, false},
        {"* 1 FETCH (ENVELOPE (({1}\r\na {1}\r\nb)) UID 1)\r\n", false, false},
        // The count ran past the message into what follows it.
        {"* 1 FETCH (UID 1 BODY[] {6}\r\nabc)\r\nT)\r\n", true, true},
        {"* 1 FETCH (UID 1 BODY[] {5}\r\nabc)\r\n T5 OK\r\n", true, true},
        // It fell short of it.
        {"* 1 FETCH (UID 1 BODY[] {2}\r\nabc)\r\n", true, true},
        {"* 1 FETCH (UID 1 BODY[] {6}\r\nThank you)\r\n", true, true},
        // The list does not end, or the line goes on after its end.
        {"* 1 FETCH (UID 1 BODY[] {3}\r\nabc\r\n", true, true},
        {"* 1 FETCH (UID 1 BODY[] {3}\r\nabc) x\r\n", true, true},
        {"* 1 FETCH (UID 1 BODY[] {3}\r\nabc  UID 1)\r\n", true, true},
        {"* 1 FETCH (UID 1 BODY[] {3}\r\nabc 7)\r\n", true, true},
        {"* 1 FETCH (ENVELOPE (NIL {3}\r\nabcNIL) UID 1)\r\n", true, true},
        {"* 1 FETCH (ENVELOPE ({2}\r\nxy) X%Y 1 UID 1)\r\n", true, true},
        // Breaks before any literal: the stream is still in step.
        {"* 1 FETCH (UID 1 FLAGS (\\Seen UID 1 BODY[] NIL\r\n", true, false},
        {"* 1 FETCH (UID 1 BODY[] NIL\r\n", true, false},
        {"* 1 FETCH (UID 1 BODY[] NIL \r\n", true, false},
        {"* 1 FETCH (UID 1 X-Y)\r\n", true, false},
        {"* 1 FETCH (UID 1 BODY[HEADER.FIELDS ()] NIL)\r\n", true, false},
        {"* 1 FETCH (UID 1 BODY[0] NIL)\r\n", true, false},
        {"* 1 FETCH (UID 1 BODY[]<> NIL)\r\n", true, false},
        {"* 1 FETCH (UID 1 BODY[]x NIL)\r\n", true, false},
        {"* 1 FETCH (UID 1 INTERNALDATE NIL)\r\n", true, false},
        {"* 1 FETCH (UID 1 X \"open)\r\n", true, false},
        {"* 1 FETCH UID 1\r\n", true, false},
        // A literal where the grammar has no string: the server may not
        // have meant one.
        {"* 1 FETCH (UID 1 x{3}\r\nabc)\r\n", true, true},
        {"* 1 FETCH (UID {3}\r\n123)\r\n", true, true},
        {"* 1 FETCH (FLAGS (\\Seen {3}\r\nabc) UID 1)\r\n", true, true},
        {"* 1 FETCH (UID 1 INTERNALDATE {3}\r\nabc)\r\n", true, true},
        // An item twice with different values.
        {"* 1 FETCH (UID 1 FLAGS () FLAGS (\\Seen))\r\n", true, false},
        {"* 1 FETCH (UID 1 RFC822.SIZE 5 RFC822.SIZE 6)\r\n", true, false},
        {"* 1 FETCH (UID 1 UID 2)\r\n", true, false},
    };
    for (const Case& c : cases) {
        const remote_detail::FetchItems items = items_of(c.response);
        EXPECT_EQ(items.malformed != nullptr, c.malformed) << c.response;
        EXPECT_EQ(items.out_of_step, c.out_of_step) << c.response;
        if (c.out_of_step) {
            EXPECT_STREQ(items.malformed, remote_detail::kOutOfStepLiteral) << c.response;
        }
    }
    EXPECT_STREQ(items_of("* 1 FETCH (UID 1 UID 2)\r\n").malformed, remote_detail::kItemTwice);
}

TEST(FetchItems, APrefixSaysWhetherItsPendingLiteralIsTheBodys) {
    const std::pair<std::string, bool> cases[] = {
        {"* 1 FETCH (UID 1 BODY[] {3}\r\n", true},
        {"* 1 FETCH (UID 1 FLAGS (a[b) BODY[]<0> {3}\r\n", true},
        {"* 1 FETCH (UID 1 BODY[HEADER] {3}\r\n", false},
        {"* 1 FETCH (UID 1 ENVELOPE ({3}\r\n", false},
        {"* 1 FETCH (UID 1 X-Y (a BODY[] {3}\r\n", false},
    };
    for (const auto& [prefix, body] : cases) {
        const remote_detail::FetchItems items = remote_detail::fetch_items(prefix, {}, true);
        EXPECT_EQ(items.pending_body, body) << prefix;
        EXPECT_FALSE(items.malformed) << prefix;
        if (body) {
            EXPECT_EQ(items.bodies.back().literal, 0u) << prefix;
        }
    }
}

}  // namespace
}  // namespace tarnwick
