// The body a custom IMAP command's transfer would deliver, rebuilt from the
// answer's bytes.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "remote/detail/imap_pipeline.h"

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

}  // namespace
}  // namespace tarnwick
