// The SEARCH line reader the listing uses, and the literal of a FETCH answer
// as a transfer delivers it.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/detail/imap_search.h"
#include "remote/remote.h"

namespace tarnwick {
namespace {

using Uids = std::vector<std::uint32_t>;

TEST(ImapSearch, ReadsTheUidsRightAfterTheMarker) {
    struct Case {
        std::string line;
        Uids uids;
    };
    const Case cases[] = {
        {"* SEARCH 0 3 3 2", {3, 3, 2}},
        {"* search 0 3 3 2", {3, 3, 2}},
        {"S: * SEARCH 4 7", {4, 7}},
        // A list ends where its numbers end: the CONDSTORE modifier's value
        // is no UID, and neither is anything after a word.
        {"* SEARCH 2 5 (MODSEQ 42)", {2, 5}},
        {"* SEARCH 2 5 x 9", {2, 5}},
        {"* SEARCH 9 5x 3", {9}},
        {"* SEARCH", {}},
        {"* SEARCH   ", {}},
        {"A1 OK UID SEARCH completed", {}},
        {"* ESEARCH (TAG \"A1\") UID ALL 1:3", {}},
        {"", {}},
        // IMAP's UIDs are 32-bit numbers: a larger one is skipped, and the
        // list goes on.
        {"* SEARCH 123456789012345678901 8", {8}},
        {"* SEARCH 4294967295 4294967296 18446744073709551615 6", {4294967295u, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Uids uids;
        remote_detail::append_search_uids(c.line, "* search", uids);
        EXPECT_EQ(uids, c.uids);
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
