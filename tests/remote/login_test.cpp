/*
 * Feeds whole server dialogues to read_imap_offer and read_pop3_offer and checks which login
 * methods they report. Each test is a table of transcripts, from the greeting on, beside the
 * fields expected from them. The parsers take the text in one call and need no connection, so
 * another server behaviour is covered by adding a row. In both tables a later capability answer
 * replaces an earlier one entirely, since a server may offer something else once TLS is up.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote/detail/login.h"

namespace tarnwick::remote_detail {
namespace {

using Words = std::vector<std::string>;

// What libcurl's connection leaves to read: the greeting, the capability
// answers (the one after STARTTLS last), and their completions.
TEST(ImapLoginOffer, TheLastCapabilityListCounts) {
    struct Case {
        const char* lines;
        bool preauth, login_disabled, initial_response;
        Words mechanisms;
    };
    // Mechanism names come back in upper case and once each: AUTH=login gives LOGIN, and the
    // doubled AUTH=PLAIN gives one PLAIN. In the second row LOGINDISABLED from the earlier lists
    // must not survive the last one. A list also counts inside a greeting or a tagged OK, and a
    // bare AUTH= names no mechanism.
    const Case cases[] = {
        {"* OK IMAP4rev1\r\n* CAPABILITY IMAP4rev1 AUTH=GSSAPI AUTH=login auth=PLAIN\r\nA001 OK done\r\n", false,
         false, false, {"GSSAPI", "LOGIN", "PLAIN"}},
        {"* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready\r\n* CAPABILITY IMAP4rev1 LOGINDISABLED\r\n"
         "A001 OK\r\nA002 OK Begin TLS\r\n* CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN AUTH=PLAIN\r\nA003 OK\r\n",
         false, false, true, {"PLAIN"}},
        {"* PREAUTH [CAPABILITY IMAP4rev1 LOGINDISABLED] hello\r\n", true, true, false, {}},
        {"* OK ready\r\nA001 OK [CAPABILITY IMAP4rev1 AUTH=CRAM-MD5] done\r\n", false, false, false, {"CRAM-MD5"}},
        {"* OK ready\r\n* CAPABILITY IMAP4rev1 AUTH=\r\n", false, false, false, {}},
        {"", false, false, false, {}},
    };
    for (const Case& c : cases) {
        const ImapLoginOffer offer = read_imap_offer(c.lines);
        EXPECT_EQ(offer.preauth, c.preauth) << c.lines;
        EXPECT_EQ(offer.login_disabled, c.login_disabled) << c.lines;
        EXPECT_EQ(offer.initial_response, c.initial_response) << c.lines;
        EXPECT_EQ(offer.mechanisms, c.mechanisms) << c.lines;
    }
}

TEST(Pop3LoginOffer, GreetingTimestampAndTheLastCapaAnswer) {
    struct Case {
        const char* lines;
        const char* timestamp;
        bool capa, user;
        Words mechanisms;
    };
    // The timestamp keeps its angle brackets, while "<no stamp>", "<>" and the unclosed "<1.2@h"
    // all give an empty one. A -ERR answer leaves capa false.
    const Case cases[] = {
        {"+OK POP3 Ready <13435.1797535318@vm>\r\n+OK Capability list follows\r\nUSER\r\nSASL GSSAPI plain\r\n.\r\n",
         "<13435.1797535318@vm>", true, true, {"GSSAPI", "PLAIN"}},
        // Before TLS USER is offered, after it only SASL: the later answer counts.
        {"+OK ready\r\n+OK\r\nUSER\r\nSTLS\r\n.\r\n+OK Begin TLS\r\n+OK\r\nSASL LOGIN\r\n.\r\n", "", true, false,
         {"LOGIN"}},
        {"+OK ready\r\n-ERR unknown command\r\n", "", false, false, {}},
        {"+OK ready <no stamp>\r\n", "", false, false, {}},
        {"+OK ready <>\r\n", "", false, false, {}},
        {"+OK ready <1.2@h\r\n", "", false, false, {}},
    };
    for (const Case& c : cases) {
        const Pop3LoginOffer offer = read_pop3_offer(c.lines);
        EXPECT_EQ(offer.timestamp, c.timestamp) << c.lines;
        EXPECT_EQ(offer.capa, c.capa) << c.lines;
        EXPECT_EQ(offer.user, c.user) << c.lines;
        EXPECT_EQ(offer.mechanisms, c.mechanisms) << c.lines;
    }
}

}  // namespace
}  // namespace tarnwick::remote_detail
