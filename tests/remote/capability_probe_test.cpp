// Reading capability words from the server lines a probe captured.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/remote.h"

namespace tarnwick {
namespace {

using Words = std::vector<std::string>;

// One answer and the words it must yield, in order and with their letter case kept.
struct LinesCase {
    SourceKind protocol;
    std::string text;
    Words capabilities;
};

TEST(CapabilityLines, WordsByProtocol) {
    // In SMTP lines a three-digit code and then a space or hyphen must come first, so "250AUTH"
    // and "25-AUTH" yield nothing. The arguments of an AUTH or SASL line come out with "AUTH=" in
    // front: "250-AUTH PLAIN LOGIN" gives AUTH, AUTH=PLAIN and AUTH=LOGIN, while "250-SIZE 1000"
    // gives SIZE and 1000 as plain words.
    const LinesCase cases[] = {
        // The body and the transcript repeat the same lines; each word once.
        {SourceKind::imap,
         "* CAPABILITY IMAP4rev1 AUTH=PLAIN AUTH=LOGIN\n\nS: * CAPABILITY IMAP4rev1 AUTH=PLAIN AUTH=LOGIN\r\n"
         "S: A3 OK Capability completed\r\n",
         {"IMAP4rev1", "AUTH=PLAIN", "AUTH=LOGIN"}},
        // Response codes count, in the greeting and in a tagged line; a tagged
        // completion text does not.
        {SourceKind::imap, "S: * OK [CAPABILITY IMAP4rev1 STARTTLS] ready\n", {"IMAP4rev1", "STARTTLS"}},
        {SourceKind::imap, "S: A2 OK [CAPABILITY IMAP4rev1 IDLE] Logged in\n", {"IMAP4rev1", "IDLE"}},
        {SourceKind::imap, "A1 OK CAPABILITY completed.\nS: a OK capability done\n", {}},
        {SourceKind::imap, "* CAPABILITY\n# CAPABILITY X\nS: # CAPABILITY Y\n", {}},
        {SourceKind::pop3, "+OK Capability list follows\r\nTOP\r\nUSER\r\nSASL PLAIN LOGIN\r\n.\r\n",
         {"TOP", "USER", "SASL", "AUTH=PLAIN", "AUTH=LOGIN"}},
        {SourceKind::pop3, "-ERR x\n+OK\n..\nS:  x\nS: # note\n", {"..", "x"}},
        {SourceKind::smtp, "250-AUTH PLAIN LOGIN\n250-SIZE 1000\n250 2.0.0 Ok\n",
         {"AUTH", "AUTH=PLAIN", "AUTH=LOGIN", "SIZE", "1000", "2.0.0"}},
        {SourceKind::smtp, "250AUTH PLAIN\n25-AUTH\n", {}},
        {SourceKind::smtp, "S: 250-auth plain\r\n", {"auth", "AUTH=plain"}},
        {SourceKind::smtp, "S: 220 host ESMTP ready\r\n", {"host", "ESMTP", "ready"}},
    };
    for (const LinesCase& c : cases) {
        // A fresh list for each case, since the reader adds to what the list already holds and
        // words of an earlier case would stay in it.
        Words words;
        read_capability_lines(c.protocol, c.text, words);
        EXPECT_EQ(words, c.capabilities) << c.text;
    }
}

// A server may name any number of words: each still comes once, in the
// order first seen, also after words already in the list and across lines.
TEST(CapabilityLines, LongAnswersKeepEachWordOnce) {
    std::string text = "* CAPABILITY";
    Words expected = {"IMAP4rev1"};
    // The mechanism names repeat after 100 steps: n = 1 gives M1, n = 99 gives M99, n = 100 gives
    // M0 and n = 101 gives M1 again. Only the first 100 steps therefore add a mechanism to the
    // expected list, each right after its W word.
    for (int n = 1; n <= 20000; ++n) {
        text += " W" + std::to_string(n) + " AUTH=M" + std::to_string(n % 100);
        expected.push_back("W" + std::to_string(n));
        if (n <= 100) expected.push_back("AUTH=M" + std::to_string(n % 100));
    }
    // The right side is built before the append, so the second line repeats the whole first line
    // except its closing IMAP4rev1. Neither that word, which the list holds from the start, nor
    // the repeated line may add anything.
    text += " IMAP4rev1\nS: " + text + "\n";
    Words words = {"IMAP4rev1"};
    read_capability_lines(SourceKind::imap, text, words);
    EXPECT_EQ(words, expected);
    const Words mechanisms = authentication_mechanisms(words);
    // M1 was seen first and M0, from n = 100, last, so the mechanisms come in order of first sight
    // and not sorted.
    ASSERT_EQ(mechanisms.size(), 100u);
    EXPECT_EQ(mechanisms.front(), "M1");
    EXPECT_EQ(mechanisms.back(), "M0");
}

TEST(CapabilityLines, MechanismsKeepTheirCase) {
    // The prefix matches in any letter case and also after "X-", but the name behind it is
    // compared exactly: PLAIN and plain both stay, the second PLAIN is dropped, and "AUTH=" with
    // no name gives nothing.
    EXPECT_EQ(authentication_mechanisms({"IMAP4rev1", "AUTH=PLAIN", "auth=plain", "X-AUTH=FOO", "AUTH=", "AUTH=PLAIN"}),
              (Words{"PLAIN", "plain", "FOO"}));
}

TEST(CapabilityProbe, RefusesLocalKindsBeforeConnecting) {
    RemoteOptions options;
    options.protocol = SourceKind::mbox;
    options.server = "localhost";
    try {
        probe_capabilities(options);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        // The exact text tells this refusal from a connection error, which would also arrive as an
        // exception.
        EXPECT_STREQ(error.what(), "Capabilities supports imap, pop3, or smtp only");
    }
}

TEST(RemoteSource, RefusesBadSelectorsBeforeConnecting) {
    RemoteOptions options;
    options.server = "localhost";
    options.port = 1;
    const RecordHandler handler = [](SourceRecord&&) { return true; };
    const struct {
        SourceKind protocol;
        const char* uid_set;
        const char* pop3_message;
        const char* search;
        const char* message;
    } cases[] = {
        {SourceKind::smtp, "", "", "", "SMTP is diagnostic-only and cannot be used as a message source"},
        {SourceKind::imap, "1;2", "", "", "Invalid IMAP UID set"},
        {SourceKind::imap, "1\n", "", "", "Invalid IMAP UID set"},
        {SourceKind::imap, "", "", "ALL\r\nA1 LOGOUT", "IMAP search criteria contains a forbidden control character"},
        {SourceKind::pop3, "", "0", "", "POP3 message must be a positive numeric index"},
        {SourceKind::pop3, "", "+1", "", "POP3 message must be a positive numeric index"},
        {SourceKind::pop3, "", "18446744073709551616", "", "POP3 message must be a positive numeric index"},
    };
    // The options object is shared by the cases, so each round sets all four fields; a bad
    // selector left from the round before could otherwise cause the error. The last POP3 index is
    // 2 to the power 64, one more than an unsigned 64-bit number holds.
    for (const auto& c : cases) {
        options.protocol = c.protocol;
        options.uid_set = c.uid_set;
        options.pop3_message = c.pop3_message;
        options.search = c.search;
        try {
            fetch_remote_messages(options, SourceRequest{}, handler);
            // ADD_FAILURE lets the remaining cases run, where FAIL would return from the test.
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace tarnwick
