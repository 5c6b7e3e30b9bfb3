// The IMAP response readers over responses as libcurl delivers them: bare
// lines, transcript lines behind "S: ", the body and transcript joined.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/remote.h"

namespace tarnwick {
namespace {

using Uids = std::vector<std::uint64_t>;

TEST(ImapSearch, ReadsTheUidsRightAfterTheMarker) {
    struct Case {
        std::string text;
        Uids uids;
    };
    const Case cases[] = {
        {"* SEARCH 0 3 3 2\r\n", {2, 3}},
        {"* search 0 3 3 2\r\n", {2, 3}},
        {"S: * SEARCH 4 7\r\n", {4, 7}},
        {"* SEARCH 4 7\r\nA1 OK UID SEARCH completed\r\n\nS: * SEARCH 4 7\r\nS: A1 OK done\r\n", {4, 7}},
        // A list ends where its numbers end: the CONDSTORE modifier's value
        // is no UID, and neither is anything after a word.
        {"* SEARCH 2 5 (MODSEQ 42)\r\n", {2, 5}},
        {"* SEARCH 2 5 x 9\r\n", {2, 5}},
        {"* SEARCH 9 5x 3\r\n", {9}},
        {"* SEARCH\r\n", {}},
        {"* SEARCH   \r\n", {}},
        {"A1 OK UID SEARCH completed\r\n", {}},
        {"* ESEARCH (TAG \"A1\") UID ALL 1:3\r\n", {}},
        {"", {}},
        // Too large for 64 bits: skipped, the list goes on.
        {"* SEARCH 123456789012345678901 8\r\n", {8}},
        {"* SEARCH 18446744073709551615\r\n", {18446744073709551615ull}},
        {"* SEARCH 18446744073709551616\r\n", {}},
        {"* SEARCH 10 2\n* SEARCH 2 1", {1, 2, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_imap_search(c.text, "* SEARCH"), c.uids);
    }
}

TEST(ImapKeyword, ReadsQuotedStringsAndBareTokens) {
    struct Case {
        std::string text;
        std::string keyword;
        std::string value;
    };
    const Case cases[] = {
        {"* 1 FETCH (UID 7 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" RFC822.SIZE 4286)", "INTERNALDATE",
         "17-Jul-1996 02:44:25 -0700"},
        {"* 1 FETCH (UID 7 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" RFC822.SIZE 4286)", "RFC822.SIZE", "4286"},
        {"* 1 fetch (uid 7 rfc822.size 12)", "RFC822.SIZE", "12"},
        {"(UID 9\r\n", "UID", "9"},
        {"UID\t\t 9 ", "UID", "9"},
        {"NAME a\tb c", "NAME", "a\tb"},  // a TAB does not end a token
        {"RFC822.SIZE", "RFC822.SIZE", ""},
        {"RFC822.SIZE   ", "RFC822.SIZE", ""},
        {"X \"a\\\"b\\\\c\"", "X", "a\"b\\c"},
        {"X \"unterminated value", "X", "unterminated value"},
        {"X \"ends in a backslash\\", "X", "ends in a backslash"},
        {"X \"\"", "X", ""},
        {"nothing here", "UID", ""},
        {"U", "UID", ""},
        {"first 1 second", "", "first"},  // an empty keyword is found at 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.keyword);
        EXPECT_EQ(find_keyword_value(c.text, c.keyword), c.value);
    }
}

TEST(ImapFlags, ReadsTheFirstFlagList) {
    using Flags = std::vector<std::string>;
    struct Case {
        std::string text;
        Flags flags;
    };
    const Case cases[] = {
        {"* 1 FETCH (FLAGS (\\Seen \\Answered) UID 4)", {"\\Seen", "\\Answered"}},
        {"* 1 FETCH (FLAGS (\\Seen \\Recent) UID 4)", {"\\Seen", "\\Recent"}},
        {"* 1 FETCH (UID 4 flags (\\Recent))", {"\\Recent"}},
        {"* 2 FETCH (FLAGS ($Label1 \\Flagged\t\r\n  $Junk $Junk))", {"$Label1", "\\Flagged", "$Junk", "$Junk"}},
        {"* 1 FETCH (FLAGS ())", {}},
        {"* 1 FETCH (FLAGS(\\Seen))", {}},
        {"* 1 FETCH (FLAGS  (\\Seen))", {}},
        {"* 1 FETCH (FLAGS (\\Seen", {}},
        {"FLAGS (", {}},
        {"* FLAGS (\\Draft)\r\n* 1 FETCH (FLAGS (\\Seen))", {"\\Draft"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_imap_flags(c.text), c.flags);
    }
}

std::string literal_error(const std::string& text, std::uint64_t limit) {
    try {
        return "(returned " + extract_imap_literal(text, limit) + ")";
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

TEST(ImapLiteral, TakesTheLastCompleteLiteral) {
    struct Case {
        std::string text;
        std::string literal;
    };
    const Case cases[] = {
        {"* 1 FETCH (BODY[] {5}\r\nhello)\r\nA1 OK\r\n", "hello"},
        {"* 1 FETCH (BODY[] {5}\nhello)", "hello"},
        {"{0}\r\n", ""},
        {"{0}\r\n)\r\n", ""},
        {"{3}\r\nabc then {4}\r\nwxyz", "wxyz"},
        {"{3}\r\nabc then {9}\r\nwxyz", "abc"},  // the incomplete one ends the scan
        // Braces inside a complete literal are data, never a literal.
        {"{12}\r\nsee {2}\r\nxx.", "see {2}\r\nxx."},
        // Not literals: skipped.
        {"{x}\r\n {} {5} \r\n{-1}\r\n {2}\r\nok", "ok"},
        {"{007}\r\nseven..", "seven.."},
        // A count too large for 64 bits is not a number at all.
        {"{18446744073709551616}\r\n {1}\r\nz", "z"},
        // Binary bytes pass unchanged.
        {std::string("{3}\r\n\0\r\xff", 8), std::string("\0\r\xff", 3)},
        // A count inside a quoted string is followed by no line end.
        {"* 1 FETCH (UID 3 X \"a {3}\" BODY[] {2}\r\nhi)\r\nA1 OK\r\n", "hi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(extract_imap_literal(c.text, 1000), c.literal);
    }
}

TEST(ImapLiteral, IncompleteAndOversizedLiteralsFail) {
    const std::string incomplete = "IMAP FETCH response did not contain a complete message literal";
    const std::string oversized = "IMAP message exceeds configured maximum size";
    struct Case {
        std::string text;
        std::uint64_t limit;
        std::string message;
    };
    const Case cases[] = {
        {"", 100, incomplete},
        {"* 1 FETCH (BODY[] NIL)", 100, incomplete},
        {"{10}\r\nabc", 100, incomplete},   // split across chunks: not all there yet
        {"{5}", 100, incomplete},           // no line end after the count
        {"{5}hello", 100, incomplete},      // missing CRLF
        {"{5} \r\nhello", 100, incomplete},
        {"{", 100, incomplete},
        {"{5", 100, incomplete},
        {"{5}\r\nhello", 5, "(returned hello)"},  // exactly the limit
        {"{6}\r\nhello!", 5, oversized},
        {"{1}\r\na {6}\r\nhello!", 5, oversized},  // even after a complete one
        {"{1}\r\na {18446744073709551615}\r\n", 1000, oversized},
        {"{0}\r\n", 0, "(returned )"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(literal_error(c.text, c.limit), c.message);
    }
}

}  // namespace
}  // namespace tarnwick
