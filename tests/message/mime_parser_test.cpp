/*
 * Feeds messages from fixtures and from strings built in the tests to parse_message and checks the
 * resulting trees, warnings, decoded bytes and digests. Most tests render the tree as text, one
 * line per part, so that a changed offset, storage or warning shows up as a text difference. The
 * lower-level tests compare the indexed multipart split and the long-line query with simple scans
 * over random bytes from fixed seeds, so a failing round can be repeated. Slices are offsets that
 * mean something only together with the parsed message that owns the bytes, so they are resolved
 * while it is alive. The last tests set limits on both sides of their thresholds and nest entities
 * thousands of levels deep.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "message/detail/header_block.h"
#include "message/detail/line_index.h"
#include "message/message.h"
#include "message_test_support.h"

namespace tarnwick {
namespace {

using testing_support::describe_tree;
using testing_support::expect_digests_match;
using testing_support::read_fixture;

// Takes the message by value and moves it on, so a caller with a temporary pays for no copy. The
// source name "test" comes back in the provenance, which the first fixture test checks.
ParsedMessage parse(std::string raw, const ParserLimits& limits = ParserLimits{}) {
    return parse_message(limits, std::move(raw), "test");
}

// Puts a CR before every LF and does not look for one already there, so the input has to use bare
// line feeds; a CR LF would come out as CR CR LF.
std::string crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Returns a copy that does not depend on the message's lifetime. An unknown id gives "<missing>"
// instead of an empty string, so a part that was never created cannot pass for one with empty
// content.
std::string decoded_of(const ParsedMessage& m, std::string_view id) {
    const MimePart* p = find_part_by_id(m.root, id);
    return p ? std::string(slice_view(m, p->decoded)) : std::string("<missing>");
}

// ---- Whole trees of small fixtures ----

TEST(ParseMessageFixtures, NestedMultipartWithEmbeddedMessage) {
    const ParsedMessage m = parse(read_fixture("nested.eml"));
    EXPECT_EQ(m.provenance.source, "test");
    EXPECT_EQ(m.raw_size, 814u);
    EXPECT_TRUE(m.warnings.empty());
    // A slice prints as storage:offset+length. The root body starts at 173 and is 641 bytes long,
    // which ends exactly at the message size of 814. Multiparts have the empty decoded slice
    // 0:0+0, and 7bit leaves reuse their raw slice. The quoted-printable and base64 leaves point
    // into storages 1 and 2, numbered in the order they were decoded.
    EXPECT_EQ(describe_tree(m.root),
              "0 multipart/mixed te=7bit raw=0:173+641 dec=0:0+0 children=3\n"
              "1 multipart/alternative te=7bit raw=0:260+195 dec=0:0+0 children=2\n"
              "1.1 text/plain te=7bit raw=0:312+10 dec=0:312+10 cs=utf-8\n"
              "1.2 text/html te=quoted-printable raw=0:427+17 dec=1:0+13 cs=windows-1252\n"
              "2 application/octet-stream te=base64 raw=0:616+8 dec=2:0+5 disp=attachment fn=\xE2\x82\xAC rates.bin\n"
              "3 message/rfc822 te=7bit raw=0:667+119 dec=0:667+119 children=1\n"
              "3.1 multipart/mixed te=7bit raw=0:731+55 dec=0:0+0 children=1\n"
              "3.1.1 text/plain te=7bit raw=0:767+9 dec=0:767+9\n");
    ASSERT_EQ(m.decoded_contents.size(), 2u);
    // Decoding undoes the transfer encoding alone, so the bytes are still windows-1252 here: E9
    // and 80. The part's text, checked below, is the UTF-8 form, where they become C3 A9 and E2 82
    // AC.
    EXPECT_EQ(decoded_of(m, "1.2"), "<p>Caf\xE9 \x80</p>");
    // The length is passed explicitly because the content starts with a NUL byte, at which a plain
    // C string would end.
    EXPECT_EQ(decoded_of(m, "2"), std::string("\0\1\2\3\4", 5));
    EXPECT_EQ(find_part_by_id(m.root, "1.1")->text, "Hello Bob.");
    EXPECT_EQ(find_part_by_id(m.root, "1.2")->text, "<p>Caf\xC3\xA9 \xE2\x82\xAC</p>");
    EXPECT_EQ(find_part_by_id(m.root, "3.1.1")->text, "deep text");
    EXPECT_EQ(find_part_by_id(m.root, "2")->text, "");
    EXPECT_EQ(first_header_value(m, "subject"), "Quarterly r\xC3\xA9sum\xC3\xA9");
    // The message keeps its own copy of the top header fields, and it must equal the root part's
    // list.
    EXPECT_EQ(m.headers, m.root.headers);
    EXPECT_EQ(m.headers.size(), 5u);
    EXPECT_EQ(count_attachments(m.root), 1u);
    expect_digests_match(m);
}

TEST(ParseMessageFixtures, DigestWithBareLineFeeds) {
    const ParsedMessage m = parse(read_fixture("digest_lf.eml"));
    EXPECT_EQ(describe_tree(m.root),
              "0 multipart/digest te=7bit raw=0:73+162 dec=0:0+0 children=2\n"
              "1 text/plain te=7bit raw=0:78+20 dec=0:78+20\n"
              "2 text/calendar te=7bit raw=0:199+29 dec=0:199+29 disp=inline fn=invite.ics cs=us-ascii\n");
    EXPECT_EQ(decoded_of(m, "1"), "no content type here");
    EXPECT_EQ(decoded_of(m, "2"), "BEGIN:VCALENDAR\nEND:VCALENDAR");
    // Identity-encoded leaves point straight into the raw bytes, so nothing is stored a second
    // time.
    EXPECT_TRUE(m.decoded_contents.empty());
    EXPECT_TRUE(is_calendar(m.root.children[1]));
    expect_digests_match(m);
}

TEST(ParseMessageFixtures, BrokenMessageIsRepairedAndReported) {
    const ParsedMessage m = parse(read_fixture("broken.eml"));
    // Only the header problem appears on the message itself. The missing closing boundary and the
    // bad base64 are reported on the parts they concern.
    EXPECT_EQ(m.warnings, std::vector<std::string>{"Malformed header line without a field name and colon"});
    EXPECT_EQ(describe_tree(m.root),
              "0 multipart/mixed te=7bit raw=0:100+171 dec=0:0+0 malformed children=2\n"
              "  ! Malformed header line without a field name and colon\n"
              "  ! Multipart closing boundary was not found\n"
              "1 application/pdf te=base64 raw=0:213+9 dec=1:0+4 malformed fn=r\xC3\xA9sum\xC3\xA9.pdf\n"
              "  ! Content-Transfer-Encoding data is malformed\n"
              "2 text/plain te=7bit raw=0:257+14 dec=0:257+14\n");
    // Malformed base64 keeps the bytes decoded before the damage: 9 raw bytes give these 4, and
    // the part is flagged instead of being dropped.
    EXPECT_EQ(decoded_of(m, "1"), "ABCD");
    EXPECT_EQ(decoded_of(m, "2"), "never closed\r\n");  // runs to the end, break included
    EXPECT_EQ(first_header_value(m, "Subject"), "broken continued");
    expect_digests_match(m);
}

TEST(ParseMessageFixtures, DigestsOffLeavesThemEmpty) {
    ParserLimits limits;
    limits.compute_digests = false;
    const ParsedMessage m = parse(read_fixture("nested.eml"), limits);
    EXPECT_EQ(m.raw_sha256, "");
    std::vector<const MimePart*> parts;
    flatten_mime_parts(m.root, parts);
    for (const MimePart* p : parts) {
        EXPECT_EQ(p->raw_sha256, "") << p->id;
        EXPECT_EQ(p->decoded_sha256, "") << p->id;
    }
    // The rendering prints no digests, so the two trees must be the same text; turning digests off
    // may change nothing else that it shows.
    EXPECT_EQ(describe_tree(m.root), describe_tree(parse(read_fixture("nested.eml")).root));
}

// ---- Malformed input: the tree and its exact warnings ----

struct MalformedCase {
    const char* label;
    std::string raw;
    // The expected describe_tree output, with each part's warnings on the lines below it.
    std::string tree;
    // The expected warnings of the message object, which are a separate list from the root part's
    // warnings inside the tree text.
    std::vector<std::string> message_warnings;
};

// Offsets can be checked by hand. In "no closing delimiter" the header line with its LF is 42
// bytes and the empty line one more, so the body starts at 43. The delimiter line and an empty
// line take 5 bytes, which puts "one" at 48 with length 3, since the break before a delimiter
// belongs to the delimiter. "two" keeps its break and has length 4 because no delimiter follows
// it.
TEST(ParseMessage, MalformedInputsAreRepairedWithExactWarnings) {
    const std::vector<MalformedCase> cases = {
        {"no content type: text/plain, body as text",
         "Subject: x\n\nhello\n",
         "0 text/plain te=7bit raw=0:12+6 dec=0:12+6\n",
         {}},
        {"no empty line: all header, empty body at offset 0",
         "Subject: x\nFrom: y",
         "0 text/plain te=7bit raw=0:0+0 dec=0:0+0\n",
         {}},
        {"header warnings go to message and root",
         " orphan\nnocolon\nSubject: x\n\nb",
         "0 text/plain te=7bit raw=0:28+1 dec=0:28+1\n"
         "  ! Orphaned header continuation line ignored\n"
         "  ! Malformed header line without a field name and colon\n",
         {"Orphaned header continuation line ignored", "Malformed header line without a field name and colon"}},
        {"multipart without boundary",
         "Content-Type: multipart/mixed\n\n--x\n\nbody\n--x--\n",
         "0 multipart/mixed te=7bit raw=0:31+16 dec=0:0+0 malformed\n"
         "  ! Multipart entity has no boundary parameter\n",
         {}},
        {"empty boundary parameter",
         "Content-Type: multipart/mixed; boundary=\"\"\n\n--\n\nbody\n",
         "0 multipart/mixed te=7bit raw=0:44+9 dec=0:0+0 malformed\n"
         "  ! Multipart entity has no boundary parameter\n",
         {}},
        {"boundary never found",
         "Content-Type: multipart/mixed; boundary=b\n\nno parts here\n",
         "0 multipart/mixed te=7bit raw=0:43+14 dec=0:0+0 malformed\n"
         "  ! Multipart boundary was not found in the body\n",
         {}},
        {"closing before any part",
         "Content-Type: multipart/mixed; boundary=b\n\n--b--\n--b\n\nx\n",
         "0 multipart/mixed te=7bit raw=0:43+13 dec=0:0+0 malformed\n"
         "  ! Multipart boundary was not found in the body\n",
         {}},
        {"multipart with an empty body",
         "Content-Type: multipart/mixed; boundary=b\n\n",
         "0 multipart/mixed te=7bit raw=0:0+0 dec=0:0+0 malformed\n"
         "  ! Multipart boundary was not found in the body\n",
         {}},
        {"no closing delimiter",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--b\n\ntwo\n",
         "0 multipart/mixed te=7bit raw=0:43+18 dec=0:0+0 malformed children=2\n"
         "  ! Multipart closing boundary was not found\n"
         "1 text/plain te=7bit raw=0:48+3 dec=0:48+3\n"
         "2 text/plain te=7bit raw=0:57+4 dec=0:57+4\n",
         {}},
        {"bad base64 and unknown encoding",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Transfer-Encoding: base64\n\nQQ=\n"
         "--b\nContent-Transfer-Encoding: x-uuencode\n\nbegin\n--b--\n",
         "0 multipart/mixed te=7bit raw=0:43+98 dec=0:0+0 children=2\n"
         "1 text/plain te=base64 raw=0:82+3 dec=1:0+0 malformed\n"
         "  ! Content-Transfer-Encoding data is malformed\n"
         "2 text/plain te=x-uuencode raw=0:129+5 dec=2:0+5 malformed\n"
         "  ! Content-Transfer-Encoding data is malformed\n",
         {}},
        {"base64 multipart is split without decoding",
         "Content-Type: multipart/mixed; boundary=b\nContent-Transfer-Encoding: base64\n\n--b\n\nx\n--b--\n",
         "0 multipart/mixed te=base64 raw=0:77+13 dec=0:0+0 children=1\n"
         "1 text/plain te=7bit raw=0:82+1 dec=0:82+1\n",
         {}},
        {"empty message/rfc822 has no child",
         "Content-Type: message/rfc822\n\n",
         "0 message/rfc822 te=7bit raw=0:0+0 dec=0:0+0\n",
         {}},
        {"encoding trimmed and lower-cased; empty means identity",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Transfer-Encoding:  BASE64  \n\nQUJD\n"
         "--b\nContent-Transfer-Encoding:\n\nplain\n--b--\n",
         "0 multipart/mixed te=7bit raw=0:43+91 dec=0:0+0 children=2\n"
         "1 text/plain te=base64 raw=0:85+4 dec=1:0+3\n"
         "2 text/plain te= raw=0:122+5 dec=0:122+5\n",
         {}},
    };
    for (const auto& c : cases) {
        const ParsedMessage m = parse(c.raw);
        EXPECT_EQ(describe_tree(m.root), c.tree) << c.label;
        EXPECT_EQ(m.warnings, c.message_warnings) << c.label;
        // Digests have to match for repaired and malformed parts too, including those whose
        // decoded slice is empty.
        expect_digests_match(m);
    }
}

// ---- Multipart splitting ----

struct SplitCase {
    const char* label;
    std::string body;
    // The expected part texts, header lines included, because splitting does not look inside a
    // body. The line break in front of the next delimiter is left out.
    std::vector<std::string> bodies;
    // True once a closing delimiter has been seen, and false when the input ends first.
    bool closed;
};

// The rows fix what counts as a delimiter line: it starts at the beginning of a line, and after
// the boundary only blanks, or blanks and the closing dashes, may follow. Just one line break is
// taken from the end of a body, so "x" followed by CR CR LF keeps its first CR. Two delimiters in
// a row produce no part, while an empty line between them produces an empty one.
TEST(SplitMultipart, DelimiterLines) {
    const std::vector<SplitCase> cases = {
        {"preamble and epilogue ignored", "pre\r\n--b\r\none\r\n--b\r\ntwo\r\n--b--\r\nepi\r\n", {"one", "two"}, true},
        {"lf only", "--b\none\n--b--\n", {"one"}, true},
        {"trailing blanks still a delimiter", "--b \t\r\none\r\n--b\t--  \r\n", {"one"}, true},
        {"closing with a space before the dashes", "--b\none\n--b --\n", {"one"}, true},
        {"other text after the delimiter is body", "--b\none\n--bx\ntwo\n--b--\n", {"one\n--bx\ntwo"}, true},
        {"delimiter preceded by a space is body", "--b\none\n --b\n--b--\n", {"one\n --b"}, true},
        {"two delimiters in a row give no empty body", "--b\n--b\nx\n--b--\n", {"x"}, true},
        {"one empty line is an empty part", "--b\n\n--b--\n", {""}, true},
        {"crlf empty line is an empty part", "--b\r\n\r\n--b--\r\n", {""}, true},
        {"closing first", "--b--\n--b\nx\n", {}, true},
        {"unclosed runs to the end with its break", "--b\nx\r\n", {"x\r\n"}, false},
        {"last delimiter without a break opens an empty part", "--b\nx\n--b", {"x", ""}, false},
        {"cr before lf of the delimiter line only", "--b\r\nx\r\r\n--b--", {"x\r"}, true},
        {"nothing", "", {}, false},
    };
    for (const auto& c : cases) {
        const MultipartBodies result = split_multipart(c.body, "b");
        // The split returns views into the input, which are copied into strings so that they can
        // be compared with the expected list.
        std::vector<std::string> bodies(result.bodies.begin(), result.bodies.end());
        EXPECT_EQ(bodies, c.bodies) << c.label;
        EXPECT_EQ(result.closed, c.closed) << c.label;
        // The indexed split of the same bytes placed inside a larger storage.
        const std::string storage = "X: y\n\n" + c.body;
        LineIndex index(storage);
        // The prefix is 6 bytes long, so the body starts at offset 6. An index that mixed up
        // offsets within the storage and within the body would pass at offset 0 but fail here.
        const MultipartBodies indexed = index.split_multipart(6, storage.size(), "b");
        std::vector<std::string> indexed_bodies(indexed.bodies.begin(), indexed.bodies.end());
        EXPECT_EQ(indexed_bodies, c.bodies) << c.label << " (indexed)";
        EXPECT_EQ(indexed.closed, c.closed) << c.label << " (indexed)";
    }
}

// The parser answers each entity from a per-storage index; it must agree
// with the plain scan on every range an entity can have (a range that starts
// anywhere, even inside a line, and ends at a line break or the end).
TEST(SplitMultipart, IndexedSplitAgreesWithThePlainScan) {
    std::mt19937 rng(12345);
    // The pieces are delimiters, closing delimiters, near misses and stray line-break bytes, so
    // that joining them at random often produces lines that only just are, or are not, delimiters.
    const std::vector<std::string> pieces = {"--b", "--b--", "--b ", "--b\t--", "--bb", "--", "-", "b", "x",
                                             " ", "\r", "\n", "\r\n", "\n", "--b\r\n", "\r\n--b--\r\n", "--b  --x"};
    // These overlap on purpose. The line "--b--" closes boundary "b" but opens a part for boundary
    // "b--", and "--bb" is a delimiter for "bb" while being plain text for "b".
    const std::vector<std::string> boundaries = {"b", "bb", "b ", "-", "b--"};
    for (int round = 0; round < 4000; ++round) {
        std::string storage;
        // Every 400th storage is large enough that the index sorts its many
        // candidate lines the way it sorts a flood, and is asked many times.
        const bool large = round % 400 == 0;
        // Rounds 0, 400, 800 and so on join 60000 pieces and ask one index 20 questions, so
        // answers must not depend on what was asked before. The other rounds join 1 to 24 pieces
        // and ask once.
        const int count = large ? 60000 : 1 + static_cast<int>(rng() % 24);
        for (int i = 0; i < count; ++i) storage += pieces[rng() % pieces.size()];
        LineIndex index(storage);
        for (int query = 0; query < (large ? 20 : 1); ++query) {
            // The start may equal the storage size, which makes the range empty.
            const std::size_t begin = rng() % (storage.size() + 1);
            // Ends where an entity can end: the storage end, or before a line break.
            std::vector<std::size_t> ends{storage.size()};
            for (std::size_t i = begin; i < storage.size(); ++i) {
                // A bare LF ends a range in front of itself, and a CR LF ends it in front of the
                // CR. The position between CR and LF is never offered, as no entity ends there.
                // Testing i == 0 first keeps the look back at i - 1 inside the string.
                if (storage[i] == '\n' && (i == 0 || storage[i - 1] != '\r')) ends.push_back(i);
                if (storage[i] == '\r' && i + 1 < storage.size() && storage[i + 1] == '\n') ends.push_back(i);
            }
            const std::size_t end = ends[rng() % ends.size()];
            const std::string& boundary = boundaries[rng() % boundaries.size()];
            // The substring is taken from a view, not from the string, so the plain scan's results
            // point into the same storage as the indexed ones and their addresses can be compared.
            const std::string_view body = std::string_view(storage).substr(begin, end - begin);
            const MultipartBodies plain = split_multipart(body, boundary);
            const MultipartBodies indexed = index.split_multipart(begin, end, boundary);
            ASSERT_EQ(plain.closed, indexed.closed) << round;
            ASSERT_EQ(plain.bodies.size(), indexed.bodies.size()) << round;
            for (std::size_t i = 0; i < plain.bodies.size(); ++i) {
                // Equal addresses and sizes are a stricter test than equal text, because the
                // random pieces repeat and the same text could have been found in the wrong place.
                ASSERT_EQ(plain.bodies[i].data(), indexed.bodies[i].data()) << round;
                ASSERT_EQ(plain.bodies[i].size(), indexed.bodies[i].size()) << round;
            }
        }
    }
}

TEST(LineIndexTest, LongLineQueriesAgreeWithMeasuringTheRange) {
    std::mt19937 rng(777);
    for (int round = 0; round < 3000; ++round) {
        std::string storage;
        const int count = static_cast<int>(rng() % 12);
        for (int i = 0; i < count; ++i) {
            storage += std::string(rng() % 12, 'a');
            storage += (rng() % 3 == 0) ? "\r\n" : "\n";
        }
        storage += std::string(rng() % 12, 'z');
        // Limits from 0 to 9 against lines of 0 to 11 letters, plus a possible CR, give plenty of
        // lines on either side of the limit.
        const std::uint64_t max = rng() % 10;
        LineIndex index(storage);
        for (int q = 0; q < 8; ++q) {
            const std::size_t begin = rng() % (storage.size() + 1);
            const std::size_t end = begin + rng() % (storage.size() - begin + 1);
            bool expected = false;
            std::size_t line = 0;
            // This direct count defines the right answer. A line's length is the number of bytes
            // since the last LF or since the start of the range; a CR counts and the LF does not.
            // With a limit of 3, "aaaa" is too long from offset 0 but fits from offset 1, so a
            // range that starts inside a line measures only its own share of it.
            for (std::size_t i = begin; i < end; ++i) {
                if (storage[i] == '\n') {
                    line = 0;
                } else if (++line > max) {
                    expected = true;
                }
            }
            ASSERT_EQ(index.has_long_line(begin, end, max), expected) << round << " " << begin << " " << end;
        }
    }
}

// ---- A header section through a line of only white space ----

// The warning lands on the entity whose own section the line continues: a
// body part, a message/rfc822 part, the embedded message, or the message
// itself (whose section warnings are the root's too). The parse is kept: the
// lines after the white line are fields, and the body starts later.
TEST(ParseMessage, AHeaderSectionThroughAWhiteSpaceLineWarnsOnItsOwnEntity) {
    const std::string white = "Header section continues through a line of only white space";
    const std::string statement = crlf(
        "From: bank@example.com\nContent-Type: multipart/mixed; boundary=b\n\n"
        "--b\nContent-Type: text/plain\n\nInvoice 42.\n"
        "--b\nContent-Type: text/plain\n\nWARNING: do not pay.\n"
        "--b\nContent-Type: message/rfc822\n\nSubject: fwd\n\nForwarded: yes\n"
        "--b--\n");
    // Replaces the first empty line at or after the anchor with a line of blanks. The four bytes
    // CR LF CR LF become CR LF, the blanks and CR LF, so the header section no longer ends there.
    const auto blank = [&statement](std::string_view anchor, std::string_view blanks) {
        std::string raw = statement;
        const std::size_t at = raw.find(anchor);
        // An ASSERT would need a function that returns void, and this lambda returns a string,
        // hence EXPECT.
        EXPECT_NE(at, std::string::npos) << anchor;
        raw.replace(raw.find("\r\n\r\n", at), 4, "\r\n" + std::string(blanks) + "\r\n");
        return raw;
    };
    struct WhiteCase {
        const char* label;
        std::string raw;
        std::string warned;  // the part id, or empty for none
        // Expected decoded content of part 2. It is empty when part 2's own header section
        // swallows its text, since no empty line is left to start a body.
        std::string body_of_2;
    };
    // The anchors for part 2 end in "W" because parts 1 and 2 have identical headers. That first
    // letter of the body text is what makes the search skip the "Invoice" part.
    const WhiteCase cases[] = {
        {"original", statement, "", "WARNING: do not pay."},
        {"body part, a space", blank("--b\r\nContent-Type: text/plain\r\n\r\nW", " "), "2", ""},
        {"body part, a tab", blank("--b\r\nContent-Type: text/plain\r\n\r\nW", "\t"), "2", ""},
        {"message/rfc822 part", blank("message/rfc822", " "), "3", "WARNING: do not pay."},
        {"embedded message", blank("Subject: fwd", "\t"), "3.1", "WARNING: do not pay."},
        {"the message itself", blank("boundary=b", " "), "0", "WARNING: do not pay."},
    };
    for (const WhiteCase& c : cases) {
        const ParsedMessage m = parse(c.raw);
        std::vector<const MimePart*> parts;
        flatten_mime_parts(m.root, parts);
        for (const MimePart* part : parts) {
            const bool warned = std::find(part->warnings.begin(), part->warnings.end(), white) != part->warnings.end();
            EXPECT_EQ(warned, part->id == c.warned) << c.label << ": part " << part->id;
            // Reading on through a white line brings a warning but does not mark the part as
            // malformed.
            EXPECT_FALSE(part->malformed) << c.label << ": part " << part->id;
        }
        // The message's own list gets this warning only when the top header section is the
        // affected one; a warning from a part below stays on that part.
        EXPECT_EQ(std::find(m.warnings.begin(), m.warnings.end(), white) != m.warnings.end(), c.warned == "0")
            << c.label;
        // When the top section runs on, it swallows the first delimiter line and the headers of
        // the first part. The remaining parts then move up by one id, so part 2 is no longer the
        // same text.
        if (c.warned != "0") {
            EXPECT_EQ(decoded_of(m, "2"), c.body_of_2) << c.label;
        }
    }
    // The lines after the white line are the part's fields.
    const ParsedMessage m = parse(cases[1].raw);
    const MimePart* part = find_part_by_id(m.root, "2");
    ASSERT_NE(part, nullptr);
    // Content-Type comes first, then the line that used to be body text, which parses as a field
    // because it contains a colon.
    ASSERT_EQ(part->headers.size(), 2u);
    EXPECT_EQ(part->headers[1].name, "WARNING");
    EXPECT_EQ(part->headers[1].value, "do not pay.");
}

// ---- Part ids and storages ----

TEST(ParseMessage, PartIdsFollowTheTree) {
    const std::string raw =
        "Content-Type: message/rfc822\n\n"
        "Content-Type: multipart/mixed; boundary=o\n\n"
        "--o\n\nfirst\n"
        "--o\nContent-Type: multipart/alternative; boundary=i\n\n"
        "--i\n\na\n--i\n\nb\n--i--\n"
        "--o--\n";
    const ParsedMessage m = parse(raw);
    std::vector<const MimePart*> parts;
    flatten_mime_parts(m.root, parts);
    std::vector<std::string> ids;
    for (const MimePart* p : parts) ids.push_back(p->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"0", "0.1", "0.1.1", "0.1.2", "0.1.2.1", "0.1.2.2"}));
    EXPECT_EQ(decoded_of(m, "0.1.2.2"), "b");
}

TEST(ParseMessage, EmbeddedMessageSlicesUseTheStorageTheyWereParsedFrom) {
    // Part 1 is base64 (its child lives in decoded storage 1); part 2 is an
    // identity message/rfc822 (its child lives in the raw bytes).
    const std::string inner = "Subject: in\r\nContent-Transfer-Encoding: base64\r\n\r\naGk=";
    std::string encoded;
    {
        // base64 of `inner`, done by hand so the test does not use the decoder it checks
        static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // Packs three bytes into 24 bits and writes them out as four groups of 6 bits, with "="
        // where the input has run out. The inner message has 54 bytes, so it becomes 72 characters
        // without padding.
        for (std::size_t i = 0; i < inner.size(); i += 3) {
            std::uint32_t v = static_cast<unsigned char>(inner[i]) << 16;
            if (i + 1 < inner.size()) v |= static_cast<unsigned char>(inner[i + 1]) << 8;
            if (i + 2 < inner.size()) v |= static_cast<unsigned char>(inner[i + 2]);
            encoded += alphabet[(v >> 18) & 63];
            encoded += alphabet[(v >> 12) & 63];
            encoded += i + 1 < inner.size() ? alphabet[(v >> 6) & 63] : '=';
            encoded += i + 2 < inner.size() ? alphabet[v & 63] : '=';
        }
    }
    const std::string raw = crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: message/rfc822\n"
                                 "Content-Transfer-Encoding: base64\n\n") +
                            encoded + crlf("\n--b\nContent-Type: message/rfc822\n\nSubject: plain\n\nbody\n--b--\n");
    const ParsedMessage m = parse(raw);
    // The multipart body starts at 45: 41 header bytes and two CR LF pairs. Part 1.1 was parsed
    // from the decoded bytes of part 1, so its raw slice names storage 1, and its offset is the
    // inner size less the 4 bytes of "aGk=". Its own decoded bytes then go into storage 2. Part 2
    // needed no decoding, so its child still points into storage 0.
    EXPECT_EQ(describe_tree(m.root),
              "0 multipart/mixed te=7bit raw=0:45+" + std::to_string(raw.size() - 45) +
                  " dec=0:0+0 children=2\n"
                  "1 message/rfc822 te=base64 raw=0:117+" + std::to_string(encoded.size()) +
                  " dec=1:0+" + std::to_string(inner.size()) +
                  " children=1\n"
                  "1.1 text/plain te=base64 raw=1:" + std::to_string(inner.size() - 4) +
                  "+4 dec=2:0+2\n"
                  "2 message/rfc822 te=7bit raw=0:" + std::to_string(raw.find("Subject: plain")) +
                  "+22 dec=0:" + std::to_string(raw.find("Subject: plain")) +
                  "+22 children=1\n"
                  "2.1 text/plain te=7bit raw=0:" + std::to_string(raw.find("body")) +
                  "+4 dec=0:" + std::to_string(raw.find("body")) + "+4\n");
    EXPECT_EQ(decoded_of(m, "1.1"), "hi");
    // Resolving the slice shows that storage 1 really holds the decoded inner message at the
    // offset given.
    EXPECT_EQ(slice_view(m, find_part_by_id(m.root, "1.1")->raw), "aGk=");
    expect_digests_match(m);
}

TEST(ParseMessage, EveryPartOfAManyPartMessageGetsItsOwnDigests) {
    // Ninety slices of unequal sizes, an embedded message among
    // them; the digests are taken together once the parse ends, and also
    // split between the helpers and the caller's thread.
    const auto base64 = [](const std::string& bytes) {
        static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (std::size_t i = 0; i < bytes.size(); i += 3) {
            const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
            std::uint32_t v = 0;
            for (std::size_t j = 0; j < 3; ++j) v = (v << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0U);
            // With n input bytes in the group, the first n + 1 characters carry data and the rest
            // is padding: one byte gives two characters and "==".
            for (std::size_t j = 0; j < 4; ++j) out += j <= n ? kAlphabet[(v >> (18 - 6 * j)) & 0x3F] : '=';
            // Breaks the output into lines of 76 characters. A full line with its LF takes 77
            // bytes, so the test is true at sizes 76, 153, 230 and so on.
            if (out.size() % 77 == 76) out += '\n';
        }
        return out + "\n";
    };
    std::string raw = "Subject: many\nContent-Type: multipart/mixed; boundary=b\n\n";
    for (int i = 0; i < 50; ++i) {
        std::string text;
        // Gives part i a total of i * i % 97 + 1 lines, so sizes jump up and down instead of
        // growing steadily: part 9 has 82 lines and part 10 has 4.
        for (int j = 0; j <= i * i % 97; ++j) text += "part " + std::to_string(i) + " line " + std::to_string(j) + "\n";
        raw += "--b\n";
        // One part in the middle is a message with a multipart of its own, which puts slices of
        // nested parts among those of the ordinary ones.
        if (i == 20) {
            raw += "Content-Type: message/rfc822\n\nSubject: inner\nContent-Type: multipart/mixed; boundary=c\n\n"
                   "--c\nContent-Transfer-Encoding: base64\n\n" + base64(text) + "--c\n\n" + text + "--c--\n";
        } else if (i % 3 == 0) {
            raw += "Content-Transfer-Encoding: base64\n\n" + base64(text);
        } else if (i % 3 == 1) {
            raw += "Content-Transfer-Encoding: quoted-printable\n\n" + text;
        } else {
            raw += "\n" + text;
        }
    }
    raw += "--b--\n";

    const ParsedMessage serial = parse(raw);
    std::vector<const MimePart*> parts;
    flatten_mime_parts(serial.root, parts);
    // The root, its 50 parts, the embedded message's multipart and the two leaves inside that make
    // 54.
    ASSERT_EQ(parts.size(), 54u);
    expect_digests_match(serial);

    // The same message again with eight digest threads and parallel_digest_bytes set well below
    // its size. However the work is divided, each digest must end up on the part it was computed
    // for.
    ParserLimits limits;
    limits.digest_threads = 8;
    limits.parallel_digest_bytes = 2000;
    expect_digests_match(parse(raw, limits));
}

TEST(ParseMessage, MovingTheMessageKeepsEverySliceValid) {
    // Tiny decoded contents sit in small-string buffers, which move with
    // their string; the slices must not care.
    const std::string raw =
        "Content-Type: multipart/mixed; boundary=b\n\n"
        "--b\nContent-Transfer-Encoding: base64\n\nQQ==\n"
        "--b\nContent-Type: message/rfc822\nContent-Transfer-Encoding: quoted-printable\n\nS: x=\n\n\nhi\n"
        "--b--\n";
    ParsedMessage m = parse(raw);
    // The slice contents are copied into strings before the move, so what is compared later does
    // not depend on the moved-from message.
    std::vector<std::string> before;
    std::vector<const MimePart*> parts;
    flatten_mime_parts(m.root, parts);
    for (const MimePart* p : parts) before.push_back(std::string(slice_view(m, p->raw)) + "|" +
                                                     std::string(slice_view(m, p->decoded)));
    ParsedMessage moved = std::move(m);
    ParsedMessage again;
    // The first move constructs a message and this one assigns to an existing one, so both ways
    // are covered.
    again = std::move(moved);
    // The old pointers were taken from the first message's tree, so the list is rebuilt from the
    // message that now owns the parts.
    parts.clear();
    flatten_mime_parts(again.root, parts);
    ASSERT_EQ(parts.size(), before.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(std::string(slice_view(again, parts[i]->raw)) + "|" + std::string(slice_view(again, parts[i]->decoded)),
                  before[i]);
    }
    // The soft line break in "S: x=" disappears in decoding, which leaves a field, an empty line
    // and "hi" as the embedded message.
    EXPECT_EQ(decoded_of(again, "2.1"), "hi");
    expect_digests_match(again);
}

// ---- Limits ----

std::string limit_error(const std::string& raw, const ParserLimits& limits) {
    // Turns the outcome into text so that a table can compare it: the exception's message, or "<no
    // error>" when parsing succeeds. Only std::runtime_error is caught, so an exception of another
    // kind fails the test.
    try {
        parse_message(limits, raw, "s");
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

// Wraps a leaf in the given number of multiparts, each with its own boundary. Closing lines are
// put in front of the tail, so the innermost closes first: two levels end with "--b1--" and then
// "--b0--". Boundary b1 is a prefix of b10, which is harmless because a delimiter line allows no
// other text after the boundary. With 0 levels the result is an empty line and "leaf".
std::string nested_multipart(std::size_t levels) {
    std::string head, tail;
    for (std::size_t i = 0; i < levels; ++i) {
        const std::string b = "b" + std::to_string(i);
        head += "Content-Type: multipart/mixed; boundary=" + b + "\n\n--" + b + "\n";
        tail = "\n--" + b + "--\n" + tail;
    }
    return head + "\nleaf" + tail;
}

TEST(ParserLimitsTest, HardLimitsThrowTheirMessages) {
    const std::string simple = "Subject: s\n\nbody\n";  // header block of 11 bytes
    const std::string multi = "Content-Type: multipart/mixed; boundary=b\n\n--b\nX: 1234567890\n\nx\n--b--\n";
    struct Case {
        const char* label;
        std::string raw;
        ParserLimits limits;
        std::string expected;
    };
    // Applies one change to a fresh set of default limits, so a row differs from the defaults only
    // in what it names.
    auto with = [](auto change) {
        ParserLimits l;
        change(l);
        return l;
    };
    // Limits are inclusive, and many rows come in pairs around one. The top header of the
    // multipart message is 42 bytes with its LF, so 42 passes and 41 throws. The root is at depth
    // 0, which is why a single part passes with max_depth 0 and a multipart does not. The row that
    // breaks two limits fixes which error is reported first.
    const std::vector<Case> cases = {
        {"size equal passes", simple, with([&](ParserLimits& l) { l.max_message_bytes = simple.size(); }), "<no error>"},
        {"size over", simple, with([&](ParserLimits& l) { l.max_message_bytes = simple.size() - 1; }),
         "Message exceeds configured maximum size"},
        {"header equal passes", simple, with([](ParserLimits& l) { l.max_header_bytes = 11; }), "<no error>"},
        {"header over", simple, with([](ParserLimits& l) { l.max_header_bytes = 10; }),
         "Message header block exceeds configured maximum size"},
        {"top header checked before the part count", simple, with([](ParserLimits& l) {
             l.max_header_bytes = 10;
             l.max_parts = 0;
         }),
         "Message header block exceeds configured maximum size"},
        {"header without empty line", "Subject: sssssssss", with([](ParserLimits& l) { l.max_header_bytes = 17; }),
         "Message header block exceeds configured maximum size"},
        {"entity header over", multi, with([](ParserLimits& l) { l.max_header_bytes = 42; }), "<no error>"},
        {"entity header over by one", multi, with([](ParserLimits& l) { l.max_header_bytes = 41; }),
         "Message header block exceeds configured maximum size"},
        {"child header over", multi, with([](ParserLimits& l) { l.max_header_bytes = 13; }),
         "Message header block exceeds configured maximum size"},
        {"parts 0", simple, with([](ParserLimits& l) { l.max_parts = 0; }), "MIME part count exceeds configured maximum"},
        {"parts 1 single", simple, with([](ParserLimits& l) { l.max_parts = 1; }), "<no error>"},
        {"parts 1 multipart", multi, with([](ParserLimits& l) { l.max_parts = 1; }),
         "MIME part count exceeds configured maximum"},
        {"parts 2 multipart", multi, with([](ParserLimits& l) { l.max_parts = 2; }), "<no error>"},
        {"depth 0 single", simple, with([](ParserLimits& l) { l.max_depth = 0; }), "<no error>"},
        {"depth 0 multipart", multi, with([](ParserLimits& l) { l.max_depth = 0; }),
         "MIME nesting exceeds configured maximum depth"},
        {"depth 64 default", nested_multipart(64), ParserLimits{}, "<no error>"},
        {"depth 65 default", nested_multipart(65), ParserLimits{}, "MIME nesting exceeds configured maximum depth"},
    };
    for (const auto& c : cases) EXPECT_EQ(limit_error(c.raw, c.limits), c.expected) << c.label;

    // A child's own header block over the limit while the top block fits.
    const std::string child_heavy =
        "Content-Type: multipart/mixed; boundary=b\n\n--b\nX-Long: " + std::string(100, 'h') + "\n\nx\n--b--\n";
    // A limit of 60 lets the 42-byte top header through, so the error must come from the child and
    // carries the wording used for parts. The child's header is 8 + 100 + 1 = 109 bytes, which the
    // next two checks use as the exact edge.
    EXPECT_EQ(limit_error(child_heavy, with([](ParserLimits& l) { l.max_header_bytes = 60; })),
              "MIME header block exceeds configured maximum size");
    EXPECT_EQ(limit_error(child_heavy, with([](ParserLimits& l) { l.max_header_bytes = 109; })), "<no error>");
    EXPECT_EQ(limit_error(child_heavy, with([](ParserLimits& l) { l.max_header_bytes = 108; })),
              "MIME header block exceeds configured maximum size");
}

TEST(ParserLimitsTest, HeaderCountKeepsTheFirstFields) {
    const std::string raw = "A: 1\nB: 2\nC: 3\n\nbody";
    ParserLimits limits;
    // As many fields as the limit allows is still fine; nothing is dropped or flagged.
    limits.max_header_count = 3;
    ParsedMessage m = parse(raw, limits);
    EXPECT_FALSE(m.root.malformed);
    EXPECT_EQ(m.headers.size(), 3u);

    limits.max_header_count = 2;
    m = parse(raw + "\n", limits);
    EXPECT_TRUE(m.root.malformed);
    EXPECT_EQ(m.root.warnings, std::vector<std::string>{"Header count exceeds the configured maximum; excess dropped"});
    EXPECT_TRUE(m.warnings.empty());  // not a header-block warning
    ASSERT_EQ(m.headers.size(), 2u);  // the message's copy is cut too
    EXPECT_EQ(m.headers[1].name, "B");

    // The lookups only see the kept fields: a dropped Content-Type counts for nothing.
    limits.max_header_count = 1;
    // The Content-Type field is second and falls past the limit of 1, so the part is treated as if
    // it had no type and becomes text/plain.
    m = parse("Subject: x\nContent-Type: text/html\n\n<p>", limits);
    EXPECT_EQ(m.root.content_type.value, "text/plain");

    limits.max_header_count = 0;
    // The orphan warning arises while the header block is read and so reaches the message's list
    // as well. The count warning stays on the root and comes after it.
    m = parse(" orphan\nA: 1\n\nb", limits);
    EXPECT_TRUE(m.root.headers.empty());
    EXPECT_EQ(m.root.warnings, (std::vector<std::string>{"Orphaned header continuation line ignored",
                                                         "Header count exceeds the configured maximum; excess dropped"}));
    EXPECT_EQ(m.warnings, std::vector<std::string>{"Orphaned header continuation line ignored"});
}

TEST(ParserLimitsTest, LineLimitCountsTheCrAndReportsOnEveryAncestor) {
    // The first leaf's line "xxxxxxxx\r" is 9 bytes with its CR; the CR LF
    // before a delimiter line belongs to no body.
    const std::string warning = "A physical line exceeds the configured maximum length";
    const std::string raw =
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nxxxxxxxx\r\nyy\r\n--b\r\n\r\nshort\r\n--b--";
    ParserLimits limits;
    // At exactly 42 the longest line still fits. At 41 the root is flagged for its own header
    // line, while the first leaf, whose longest line is 9 bytes, is not.
    limits.max_line_bytes = 42;  // the Content-Type line is 42 bytes with its CR
    ParsedMessage m = parse(raw, limits);
    EXPECT_FALSE(m.root.malformed);
    limits.max_line_bytes = 41;
    m = parse(raw, limits);
    EXPECT_EQ(m.root.warnings, std::vector<std::string>{warning});
    EXPECT_TRUE(m.root.malformed);
    EXPECT_FALSE(m.root.children[0].malformed);

    limits.max_line_bytes = 9;
    m = parse(raw, limits);
    EXPECT_FALSE(m.root.children[0].malformed);
    // Now the leaf's 9-byte line is over the limit and the leaf reports it. The second leaf holds
    // just "short", 5 bytes, and stays clean of warnings about length.
    limits.max_line_bytes = 8;
    m = parse(raw, limits);
    EXPECT_TRUE(m.root.malformed);
    EXPECT_EQ(m.root.children[0].warnings, std::vector<std::string>{warning});
    EXPECT_FALSE(m.root.children[1].malformed);

    // A line that only exists decoded is reported on the embedded message
    // parsed from the decoded storage, not on the part that holds it.
    const std::string embedded = "Content-Type: message/rfc822\nContent-Transfer-Encoding: quoted-printable\n\nX: 1\n\n" +
                                 std::string(30, 'a') + "=\n" + std::string(30, 'b') + "\n";
    // The longest raw line is the 43-byte encoding header, so the outer part passes. Decoding
    // joins the 30 a's and 30 b's across the soft break into a line of 60 bytes, which is too long
    // until the limit is raised to 60 below.
    limits.max_line_bytes = 43;
    m = parse(embedded, limits);
    EXPECT_FALSE(m.root.malformed);
    ASSERT_EQ(m.root.children.size(), 1u);
    EXPECT_EQ(m.root.children[0].raw.storage, 1);
    EXPECT_EQ(m.root.children[0].warnings, std::vector<std::string>{warning});
    limits.max_line_bytes = 60;
    EXPECT_FALSE(parse(embedded, limits).root.children[0].malformed);

    limits.max_line_bytes = 0;
    EXPECT_FALSE(parse("", limits).root.malformed);  // an empty entity is not measured
    // With a limit of 0 a single byte on a line is already too much.
    EXPECT_TRUE(parse("\nx", limits).root.malformed);
}

TEST(ParserLimitsTest, DecodeBudgetsCutAndFlag) {
    // Two base64 leaves of 8 decoded bytes each, then an identity leaf.
    const std::string raw =
        "Content-Type: multipart/mixed; boundary=b\n\n"
        "--b\nContent-Transfer-Encoding: base64\n\nMDEyMzQ1Njc=\n"
        "--b\nContent-Transfer-Encoding: base64\n\nYWJjZGVmZ2g=\n"
        "--b\n\nidentity\n--b--\n";
    const std::string truncated_warning =
        "Transfer-decoded content was truncated at the configured decode budget; decoded digest withheld, extraction "
        "refused";
    ParserLimits limits;
    // The first leaf uses 8 of the 10 bytes, so the second may store only 2, "ab", even though its
    // own limit of 8 would allow it whole. The third leaf is identity-encoded, needs no storage
    // and is not charged.
    limits.max_total_decoded_bytes = 10;
    limits.max_part_decoded_bytes = 8;
    ParsedMessage m = parse(raw, limits);
    EXPECT_EQ(decoded_of(m, "1"), "01234567");
    EXPECT_FALSE(m.root.children[0].decode_truncated);
    EXPECT_EQ(decoded_of(m, "2"), "ab");
    EXPECT_TRUE(m.root.children[1].decode_truncated);
    EXPECT_TRUE(m.root.children[1].malformed);
    EXPECT_EQ(m.root.children[1].warnings, std::vector<std::string>{truncated_warning});
    EXPECT_EQ(m.decoded_contents[1], "ab");  // stored cut, not decoded whole
    EXPECT_EQ(decoded_of(m, "3"), "identity");
    // The helper expects an empty decoded digest for a truncated part, so this also checks that no
    // digest is given for content that was cut.
    expect_digests_match(m);

    limits = ParserLimits{};
    // With the total back at its default, the limit per part cuts both leaves to 7 bytes
    // independently of each other.
    limits.max_part_decoded_bytes = 7;
    m = parse(raw, limits);
    EXPECT_EQ(decoded_of(m, "1"), "0123456");
    EXPECT_EQ(decoded_of(m, "2"), "abcdefg");
    EXPECT_TRUE(m.root.children[0].decode_truncated && m.root.children[1].decode_truncated);

    limits = ParserLimits{};
    limits.max_total_decoded_bytes = 0;
    m = parse(raw + "epilogue\n", limits);
    // With no budget at all, each base64 leaf still gets its own storage number and an empty slice
    // in it, and the identity leaf is untouched. The root's 133 bytes include the 9 bytes of the
    // epilogue.
    EXPECT_EQ(describe_tree(m.root),
              "0 multipart/mixed te=7bit raw=0:43+133 dec=0:0+0 children=3\n"
              "1 text/plain te=base64 raw=0:82+12 dec=1:0+0 malformed truncated\n"
              "  ! " + truncated_warning + "\n"
              "2 text/plain te=base64 raw=0:134+12 dec=2:0+0 malformed truncated\n"
              "  ! " + truncated_warning + "\n"
              "3 text/plain te=7bit raw=0:152+8 dec=0:152+8\n");
    expect_digests_match(m);

    // An empty non-identity content is never truncated, even with nothing left.
    m = parse("Content-Transfer-Encoding: base64\n\n", limits);
    EXPECT_FALSE(m.root.decode_truncated);
    // The empty content still takes up a storage entry, so numbering does not depend on whether
    // anything was decoded.
    EXPECT_EQ(m.decoded_contents.size(), 1u);

    // An embedded message of a truncated decode is parsed from the kept bytes.
    limits = ParserLimits{};
    // Nine bytes are the field "X: 1" with its LF, the empty line and "abc". The embedded message
    // is therefore complete up to its body, which is cut after three letters.
    limits.max_part_decoded_bytes = 9;
    m = parse("Content-Type: message/rfc822\nContent-Transfer-Encoding: quoted-printable\n\nX: 1\n\nabcdefgh\n", limits);
    ASSERT_EQ(m.root.children.size(), 1u);
    EXPECT_TRUE(m.root.decode_truncated);
    EXPECT_EQ(decoded_of(m, "0.1"), "abc");
}

TEST(ParserLimitsTest, PresentationTextIsCutBeforeConversion) {
    ParserLimits limits;
    // The budget counts bytes before conversion. The first 4 bytes, "caf" and E9, are kept and
    // grow to 5 bytes in UTF-8, and cutting first means that a converted character is not split
    // here.
    limits.max_presentation_bytes = 4;
    ParsedMessage m = parse("Content-Type: text/plain; charset=ISO-8859-1\n\ncaf\xE9s", limits);
    EXPECT_EQ(m.root.text, "caf\xC3\xA9");
    // Shortened presentation text brings a warning but does not make the part malformed, unlike a
    // truncated decode.
    EXPECT_FALSE(m.root.malformed);
    EXPECT_EQ(m.root.warnings, std::vector<std::string>{"Presentation text was truncated at the configured budget"});
    m = parse("Content-Type: text/plain; charset=ISO-8859-1\n\ncaf\xE9", limits);
    EXPECT_TRUE(m.root.warnings.empty());
    limits.max_presentation_bytes = 0;
    m = parse("\nabc", limits);
    EXPECT_EQ(m.root.text, "");
    EXPECT_EQ(m.root.warnings.size(), 1u);
    m = parse("Content-Type: image/png\n\nabc", limits);
    EXPECT_TRUE(m.root.warnings.empty());  // only text parts have presentation text
}

// ---- Depth without a ceiling ----

TEST(DeepNesting, ParsesAndDestroysAnyDepthWithoutRecursion) {
    // Ids grow with the depth (level d's id is about 2d bytes), so a parsed
    // tree's ids alone take depth^2 bytes; this depth is far beyond what one
    // stack frame per level survives under AddressSanitizer, yet stays small
    // in memory.
    constexpr std::size_t kLevels = 10000;
    ParserLimits limits;
    limits.max_depth = UINT64_MAX;
    limits.max_parts = UINT64_MAX;
    // The raw slice of each multipart contains those of the levels below it, so hashing them all
    // would take time that grows with the square of the depth.
    limits.compute_digests = false;
    const std::string raw = nested_multipart(kLevels);
    {
        const ParsedMessage m = parse(raw, limits);
        EXPECT_EQ(count_mime_parts(m.root), kLevels + 1);
        std::vector<const MimePart*> parts;
        flatten_mime_parts(m.root, parts);
        // The tree is a single chain, so the last part in pre-order is also the deepest.
        const MimePart* deepest = parts.back();
        EXPECT_EQ(slice_view(m, deepest->raw), "leaf");
        // The first level below the root has the id "1" and each further level adds ".1", so level
        // d has 2d - 1 characters.
        EXPECT_EQ(deepest->id.size(), 2 * kLevels - 1);
        // Prints the length of the id on failure because the ids themselves run to nearly 20000
        // characters.
        for (const MimePart* p : parts) ASSERT_FALSE(p->malformed) << p->id.size();
        const ParsedMessage copy = m;
        EXPECT_EQ(find_part_by_id(copy.root, deepest->id)->text, "leaf");
    }
    // A failure deep down unwinds the pending parts without recursion too.
    limits.max_depth = kLevels - 1;
    EXPECT_EQ(limit_error(raw, limits), "MIME nesting exceeds configured maximum depth");
    limits.max_depth = UINT64_MAX;
    limits.max_parts = kLevels;
    EXPECT_EQ(limit_error(raw, limits), "MIME part count exceeds configured maximum");

    // Embedded messages nest the same way, a few bytes per level, from
    // decoded storage as well as from the raw bytes.
    std::string chain;
    for (std::size_t i = 0; i < 3000; ++i) {
        chain += i % 2 ? "Content-Type:message/rfc822\n\n" : "Content-Type:message/rfc822\nContent-Transfer-Encoding:8bit\n\n";
    }
    chain += "end";
    limits.max_parts = UINT64_MAX;
    const ParsedMessage m = parse(chain, limits);
    // The 3000 nested messages and the final "end", which is parsed as an entity of its own, make
    // 3001.
    EXPECT_EQ(count_mime_parts(m.root), 3001u);
}

}  // namespace
}  // namespace tarnwick
