// What a server echoes back is masked wherever it holds a secret in a form
// the client sent: as it is, quoted with escapes, as a literal's bytes, or in
// the base64 of a SASL message, in any letter case and split over words.
#include <gtest/gtest.h>

#include <string>

#include "remote/detail/transfer_sinks.h"
#include "remote/remote.h"

namespace tarnwick {
namespace {

using remote_detail::kTranscriptCap;
using remote_detail::mask_remote_secrets;

struct MaskCase {
    const char* what;
    const char* password;
    const char* token;
    std::string text;
    std::string masked;
};

std::string masked(const MaskCase& c) {
    RemoteOptions options;
    options.user = "alice";
    options.password.assign(c.password);
    options.oauth_token.assign(c.token);
    std::string text = c.text;
    mask_remote_secrets(text, options);
    return text;
}

TEST(SecretMasking, EveryFormTheClientSent) {
    const MaskCase cases[] = {
        {"raw", "qu\"ote\\back", "", "* OK you said: A002 LOGIN alice qu\"ote\\back\r\n",
         "* OK you said: A002 LOGIN alice ********\r\n"},
        {"quoted with its escapes", "qu\"ote\\back", "", "* OK you said: A002 LOGIN alice \"qu\\\"ote\\\\back\"\r\n",
         "* OK you said: A002 LOGIN alice ********\r\n"},
        {"quoted, other escapes, upper case", "qu\"ote\\back", "", "* BAD \"Q\\U\\\"OTE\\\\BACK\" refused\r\n",
         "* BAD ******** refused\r\n"},
        {"unterminated quoted string", "qu\"ote\\back", "", "* BAD \"qu\\\"ote\\\\ba\\ck\r\n", "* BAD ********\r\n"},
        {"upper-cased echo", "lower-case-pw", "", "* OK LOGIN ALICE LOWER-CASE-PW\r\n", "* OK LOGIN ALICE ********\r\n"},
        {"a literal's bytes", "qu\"ote\\back", "", "* OK you said {11}\r\nqu\"ote\\back\r\n",
         "* OK you said {11}\r\n********\r\n"},
        {"a secret holding a line break", "two\r\nlines", "", "* OK two\r\nLINES\r\n", "* OK ********\r\n"},
        {"SASL PLAIN, one word", "Plain123pw", "", "* OK you said AGFsaWNlAFBsYWluMTIzcHc=\r\n",
         "* OK you said ********\r\n"},
        {"SASL PLAIN split over two words", "Plain123pw", "", "* OK you said AGFsaWNlAFBs YWluMTIzcHc= ok\r\n",
         "* OK you said ******** ok\r\n"},
        {"SASL PLAIN split off its four-letter groups", "Plain123pw", "", "* NO AGFsaWNlAFBsYW luMTIzcHc= x\r\n",
         "* NO ******** x\r\n"},
        {"SASL PLAIN upper-cased", "Plain123pw", "", "* OK you said AGFSAWNLAFBSYWLUMTIZCHC=\r\n",
         "* OK you said ********\r\n"},
        {"a short secret, decoded", "ab", "", "* OK you said AGFsaWNlAGFi\r\n", "* OK you said ********\r\n"},
        {"XOAUTH2 token", "", "ya29.tok-en", "* OK dXNlcj1hbGljZQFhdXRoPUJlYXJlciB5YTI5LnRvay1lbgEB\r\n",
         "* OK ********\r\n"},
        {"nothing of the secret", "Plain123pw", "",
         "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] ready \"quoted\" AGFsaWNlAGFi\r\n",
         "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] ready \"quoted\" AGFsaWNlAGFi\r\n"},
        {"no secret at all", "", "", "* OK LOGIN alice\r\n", "* OK LOGIN alice\r\n"},
    };
    for (const MaskCase& c : cases) EXPECT_EQ(masked(c), c.masked) << c.what;
}

TEST(SecretMasking, ALineCutByTheTranscriptCapIsMaskedWhole) {
    const std::string head = "S: * OK filler\r\n";
    std::string text(kTranscriptCap - head.size() - 20, 'x');
    text = head + text + "\r\nS: * OK LOGIN al";
    text.resize(kTranscriptCap, 'c');
    const std::string kept = text.substr(0, text.rfind('\n') + 1);
    EXPECT_EQ(masked({"cut", "Plain123pw", "", text, ""}), kept + "********");
    // A text that ends in a line end, or is below the cap, is judged as usual.
    EXPECT_EQ(masked({"short", "Plain123pw", "", "S: * OK LOGIN al", ""}), "S: * OK LOGIN al");
}

}  // namespace
}  // namespace tarnwick
