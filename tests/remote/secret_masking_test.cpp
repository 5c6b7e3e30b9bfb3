// What a server echoes back is masked wherever it holds a secret in a form
// the client sent: as it is, quoted with escapes, as a literal's bytes, or in
// the base64 of a SASL message, in any letter case and split over words.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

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
         "* OK you said: A002 LOGIN alice \"********\"\r\n"},
        {"quoted, other escapes, upper case", "qu\"ote\\back", "", "* BAD \"Q\\U\\\"OTE\\\\BACK\" refused\r\n",
         "* BAD \"********\" refused\r\n"},
        {"unterminated quoted string", "qu\"ote\\back", "", "* BAD \"qu\\\"ote\\\\ba\\ck\r\n", "* BAD \"********\r\n"},
        {"quoted after an unpaired quote", "se\"cret pass", "",
         "* OK [ALERT] 5\" screen: LOGIN alice \"se\\\"cret pass\"\r\n",
         "* OK [ALERT] 5\" screen: LOGIN alice \"********\"\r\n"},
        {"SASL PLAIN in quotes, then a full stop", "Plain123pw", "", "* OK you said \"AGFsaWNlAFBsYWluMTIzcHc=\".\r\n",
         "* OK you said \"********\".\r\n"},
        {"SASL PLAIN after a colon, in brackets", "Plain123pw", "", "* NO [x:AGFsaWNlAFBsYWluMTIzcHc=],\r\n",
         "* NO [x:********],\r\n"},
        {"upper-cased echo", "lower-case-pw", "", "* OK LOGIN ALICE LOWER-CASE-PW\r\n", "* OK LOGIN ALICE ********\r\n"},
        {"a literal's bytes", "qu\"ote\\back", "", "* OK you said {11}\r\nqu\"ote\\back\r\n",
         "* OK you said {11}\r\n********\r\n"},
        {"a secret holding a line break, each line masked", "two\r\nlines", "", "* OK two\r\nLINES\r\n",
         "* OK ********\r\n********\r\n"},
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

std::string base64(std::string_view bytes) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out += kLetters[(v >> shift) & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kLetters[(v >> 18) & 63];
        out += kLetters[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kLetters[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// The rule, not a list of echoes: for secrets of every length up to a few
// groups and each SASL message that carries one, the base64 split at every
// letter and in any letter case leaves no word of it that holds a letter
// made from the secret's bits, and the masked line says so.
TEST(SecretMasking, EverySplitAndCaseOfEverySaslMessage) {
    const std::string secrets[] = {"a", "ab", "abc", "p4ss", "Plain123pw", "qu\"ote\\back", "tok.en-1234567890_abcdef"};
    for (const std::string& secret : secrets) {
        const std::string messages[] = {
            std::string("\0alice\0", 7) + secret,  // PLAIN
            secret,                                // LOGIN
            "user=alice\x01" "auth=Bearer " + secret + "\x01\x01",
            "n,a=alice,\x01host=127.0.0.1\x01port=143\x01" "auth=Bearer " + secret + "\x01\x01",
        };
        for (const std::string& message : messages) {
            const std::string encoded = base64(message);
            // The letters that carry bits of the secret.
            const std::size_t offset = message.rfind(secret);
            const std::size_t secret_first = 8 * offset / 6;
            const std::size_t secret_end = (8 * (offset + secret.size()) - 1) / 6 + 1;
            for (int letter_case = 0; letter_case < 2; ++letter_case) {
                const std::string word = letter_case == 0 ? encoded : upper(encoded);
                for (std::size_t at = 0; at < word.size(); ++at) {
                    const std::string first = word.substr(0, at);
                    const std::string second = word.substr(at);
                    const std::string line = "* NO " + first + (first.empty() ? "" : " ") + second + " !\r\n";
                    const std::string out = masked({"sweep", secret.c_str(), "", line, ""});
                    SCOPED_TRACE("secret [" + secret + "] " + line);
                    // A short secret cannot be told apart in letters of one
                    // case (the run includes the upper-case NO): the line
                    // is masked whole.
                    if (secret.size() < 4 && word.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos) {
                        EXPECT_EQ(out, "********\r\n");
                        continue;
                    }
                    EXPECT_NE(out.find("********"), std::string::npos);
                    if (at < secret_end) {
                        EXPECT_EQ(out.find(" " + second + " "), std::string::npos);
                    }
                    if (at > secret_first) {
                        EXPECT_EQ(out.find(" " + first + " "), std::string::npos);
                    }
                    EXPECT_TRUE(out.starts_with("* NO ") && out.ends_with(" !\r\n")) << out;
                }
            }
        }
    }
}

// Whether the quoted string that the `"` at `open` begins holds `secret`
// (folded) once its escapes are undone, read as plainly as a server's
// reader would: up to the next `"` not escaped, or the line's end.
bool quoted_holds(std::string_view line, std::size_t open, std::string_view secret) {
    std::string content;
    for (std::size_t at = open + 1; at < line.size() && line[at] != '"' && line[at] != '\r'; ++at) {
        if (line[at] == '\\' && at + 1 < line.size()) ++at;
        content += static_cast<char>(line[at] >= 'A' && line[at] <= 'Z' ? line[at] - 'A' + 'a' : line[at]);
    }
    return content.find(secret) != std::string::npos;
}

std::string quoted_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Whatever stands before a quoted echo (quotes and backslashes that pair up
// any way), no quoted string opened at any `"` of the masked line holds the
// secret.
TEST(SecretMasking, AQuotedEchoWhateverQuoteOpensIt) {
    const std::string secrets[] = {"se\"cret pass", "qu\"ote\\back", "\\\\", "\"\"x", "plain-pw"};
    const std::string before[] = {"", "5\" screen: ", "\"", "\\", "\\\"", "\"\"", "a\\\"b\" ", "\\\\\"", "x\\"};
    for (const std::string& secret : secrets) {
        for (const std::string& junk : before) {
            for (const bool shout : {false, true}) {
                std::string echo = quoted_string(secret);
                if (shout) echo = upper(echo);
                const std::string out = masked({"quoted", secret.c_str(), "", "* OK " + junk + echo + " x\r\n", ""});
                SCOPED_TRACE(junk + echo + " -> " + out);
                std::string folded = secret;
                for (char& c : folded) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
                for (std::size_t open = out.find('"'); open != std::string::npos; open = out.find('"', open + 1)) {
                    EXPECT_FALSE(quoted_holds(out, open, folded));
                }
                EXPECT_NE(out.find("********"), std::string::npos);
            }
        }
    }
}

// Whatever byte stands right before and after a SASL message's base64, no
// letter made from the secret's bits is left.
TEST(SecretMasking, Base64WhateverStandsNextToIt) {
    const std::string secret = "Plain123pw";
    const std::string messages[] = {std::string("\0alice\0", 7) + secret,
                                    "user=alice\x01" "auth=Bearer " + secret + "\x01\x01"};
    for (const std::string& message : messages) {
        const std::string encoded = base64(message);
        const std::size_t offset = message.rfind(secret);
        const std::size_t first = 8 * offset / 6;
        const std::size_t end = (8 * (offset + secret.size()) - 1) / 6 + 1;
        const std::string carried = encoded.substr(first, end - first);
        for (int byte = 1; byte < 256; ++byte) {
            if (byte == '\r' || byte == '\n' || byte == '*') continue;
            const std::string next(1, static_cast<char>(byte));
            for (const std::string& word : {encoded, upper(encoded)}) {
                const std::string out = masked({"next to", secret.c_str(), "", "* NO " + next + word + next + "\r\n", ""});
                SCOPED_TRACE("byte " + std::to_string(byte) + ": " + out);
                EXPECT_EQ(upper(out).find(upper(carried)), std::string::npos);
                EXPECT_NE(out.find("********"), std::string::npos);
            }
        }
    }
}

// The text as a reader who wants the secret reads it: each line without the
// transcript's prefix and a response's (a tag or "*" or "+" with a status
// word and a response code, "+OK", "-ERR"), the lines joined, blanks left
// out, letters folded.
std::string read_joined(std::string_view text, bool without_line_starts, bool folded = true) {
    static const std::regex kLineStart(
        R"(^(S: )?[ \t]*((\+OK|-ERR)([ \t]+\[[^\]]*\])?|[*+]([ \t]+(OK|NO|BAD|BYE|PREAUTH)([ \t]+\[[^\]]*\])?)?|[A-Za-z]+[0-9]+[ \t]+(OK|NO|BAD|BYE|PREAUTH)([ \t]+\[[^\]]*\])?)([ \t]|$))",
        std::regex::icase);
    std::string joined;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) lf = text.size();
        std::string line(text.substr(start, lf - start));
        if (without_line_starts) {
            std::smatch m;
            if (std::regex_search(line, m, kLineStart)) line.erase(0, static_cast<std::size_t>(m.length(0)));
        }
        for (const char c : line) {
            if (c == ' ' || c == '\t' || c == '\r') continue;
            joined += static_cast<char>(folded && c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        start = lf + 1;
    }
    return joined;
}

// Whether some run of base64 letters in `text` (padding left out, any other
// byte ending it) decodes to bytes that hold `secret`, from any of the four
// letters a message may start at; letters compared in the case given.
bool base64_holds(std::string_view text, std::string_view secret) {
    static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string letters;
    const auto judge = [&] {
        for (std::size_t start = 0; start < 4 && start < letters.size(); ++start) {
            std::string decoded;
            unsigned bits = 0;
            int held = 0;
            for (std::size_t i = start; i < letters.size(); ++i) {
                bits = (bits << 6) | static_cast<unsigned>(kLetters.find(letters[i]));
                held += 6;
                if (held >= 8) {
                    held -= 8;
                    decoded += static_cast<char>((bits >> held) & 0xFF);
                }
            }
            if (decoded.find(secret) != std::string::npos) return true;
        }
        return false;
    };
    for (const char c : text) {
        if (kLetters.find(c) != std::string_view::npos) {
            letters += c;
        } else if (c != '=') {
            if (judge()) return true;
            letters.clear();
        }
    }
    return judge();
}

// An echo split by a blank, or over two lines with any response's prefix
// before its second part, at every byte, in every form the client sends:
// read with blanks and line starts left out, the masked text holds the
// secret in none of them, and its lines stay lines.
TEST(SecretMasking, AnEchoSplitByABlankOrOverTwoLines) {
    const std::string secret = "Hunter2-Secret!";
    std::string folded = secret;
    for (char& c : folded) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const std::string plain_message = std::string("\0alice\0", 7) + secret;
    struct Form {
        const char* name;
        std::string echo;
        bool base64;
    };
    const Form forms[] = {
        {"plain", secret, false},
        {"quoted", quoted_string(secret), false},
        {"LOGIN base64", base64(secret), true},
        {"PLAIN base64", base64(plain_message), true},
    };
    const std::string joins[] = {" ",        "\r\n* OK ",     "\r\nS: * NO ", "\r\n* BAD [PARSE] ",
                                 "\r\nL1 NO ", "\r\n+ ",        "\r\n+OK ",     "\r\n-ERR [AUTH] ",
                                 "\r\n"};
    for (const Form& form : forms) {
        for (const std::string& join : joins) {
            for (std::size_t at = 1; at < form.echo.size(); ++at) {
                const std::string text = "* OK you said " + form.echo.substr(0, at) + join + form.echo.substr(at) + " ok\r\n";
                const std::string out = masked({"split", secret.c_str(), "", text, ""});
                SCOPED_TRACE(std::string(form.name) + ": " + text + " -> " + out);
                for (const bool without_line_starts : {false, true}) {
                    const std::string joined = read_joined(out, without_line_starts);
                    EXPECT_EQ(joined.find(folded), std::string::npos) << joined;
                    for (std::size_t open = joined.find('"'); open != std::string::npos;
                         open = joined.find('"', open + 1)) {
                        EXPECT_FALSE(quoted_holds(joined, open, folded)) << joined;
                    }
                    if (form.base64) {
                        // The letters' case is the server's: read them as they came.
                        const std::string as_sent = read_joined(out, without_line_starts, false);
                        EXPECT_FALSE(base64_holds(as_sent, secret)) << as_sent;
                    }
                }
                EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), std::count(text.begin(), text.end(), '\n'));
                EXPECT_NE(out.find("********"), std::string::npos);
            }
        }
    }
}

// A piece of the secret long enough to tell it by is masked wherever it
// stands, so an echo split around other text leaves too little to rebuild
// it; shorter pieces, and the secret's words in other text, stay.
TEST(SecretMasking, PiecesLongEnoughToTellTheSecretBy) {
    const MaskCase cases[] = {
        {"two halves around other text", "Hunter2-Secret!", "", "* OK [ALERT] Hunter2\r\n* OK [ALERT] x -Secret!\r\n",
         "* OK [ALERT] Hunter2\r\n* OK [ALERT] x ********\r\n"},
        {"the longer half masked", "Hunter2-Secret!", "", "* NO Hunter2-S (then) ecret!\r\n",
         "* NO ******** (then) ecret!\r\n"},
        {"a short secret only whole", "abcdef", "", "* OK abcdefg abcde f abcde\r\n",
         "* OK ********g ******** abcde\r\n"},
        {"a few letters in common", "Hunter2-Secret!", "", "* OK Hunt the secret\r\n", "* OK Hunt the secret\r\n"},
        {"a secret with a blank", "correct horse", "", "* OK correcthorse! corr ect hor\r\n",
         "* OK ********! ********\r\n"},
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
