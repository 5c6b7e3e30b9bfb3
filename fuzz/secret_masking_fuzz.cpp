// The masking of echoed secrets against the forms a client sends: the input
// gives a secret, a server's text and how the text echoes the secret (as it
// is, as a quoted string, or inside the base64 of a SASL PLAIN or XOAUTH2
// message, split at a given letter, in its own or upper case), with any
// bytes of the input right before and after it. After masking, a plain
// second reading of the text finds no part of it that decodes to the
// secret: not as it is (in any letter case), not as the content of a quoted
// string opened at any `"`, and not as the base64 of any run of letters.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "remote/detail/transfer_sinks.h"
#include "remote/remote.h"

namespace {

[[noreturn]] void fail(int line) {
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
}
#define require(condition) ((condition) ? void(0) : fail(__LINE__))

std::string base64(std::string_view bytes) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += kLetters[(v >> 18) & 63];
        out += kLetters[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kLetters[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kLetters[v & 63] : '=';
    }
    return out;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Whether the quoted string that `"` at `open` begins holds `secret` (folded)
// once its escapes are undone; it runs to the next `"` that is not escaped,
// or to the line's end.
bool quoted_holds(std::string_view text, std::size_t open, std::string_view secret) {
    std::string content;
    for (std::size_t at = open + 1; at < text.size() && text[at] != '"' && text[at] != '\n'; ++at) {
        if (text[at] == '\\' && at + 1 < text.size()) ++at;
        content += text[at];
    }
    return lower(content).find(secret) != std::string::npos;
}

// Whether some run of base64 letters in `text` (blanks and padding between
// them left out, a line end or any other byte ending it) decodes to bytes
// that hold `secret`, from any of the four letters a message may start at.
bool base64_holds(std::string_view text, std::string_view secret) {
    static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string letters;
    const auto judge = [&] {
        for (std::size_t start = 0; start < 4 && start < letters.size(); ++start) {
            std::string decoded;
            std::uint32_t bits = 0;
            int held = 0;
            for (std::size_t i = start; i < letters.size(); ++i) {
                bits = (bits << 6) | static_cast<std::uint32_t>(kLetters.find(letters[i]));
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
        } else if (c != '=' && c != ' ' && c != '\t') {
            if (judge()) return true;
            letters.clear();
        }
    }
    return judge();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t secret_size = data[0] % 40 + 1;
    const unsigned how = data[1];
    const std::size_t split = data[2];
    if (size < 3 + secret_size) return 0;
    const std::string_view secret(reinterpret_cast<const char*>(data) + 3, secret_size);
    const std::string_view around(reinterpret_cast<const char*>(data) + 3 + secret_size, size - 3 - secret_size);
    // No login carries a NUL, CR or LF; and the mask itself could spell a
    // secret made of its own bytes.
    if (secret.find_first_of(std::string_view("*\r\n\0", 4)) != std::string_view::npos) return 0;

    tarnwick::RemoteOptions options;
    options.user = "alice";
    options.password.assign(secret);

    std::string echo;
    switch (how % 4) {
    case 0:
        echo = std::string(secret);
        break;
    case 1:
        echo = quoted(secret);
        break;
    default: {
        const std::string message = how % 4 == 2 ? std::string("\0alice\0", 7) + std::string(secret)
                                                 : "user=alice\x01" "auth=Bearer " + std::string(secret) + "\x01\x01";
        const std::string encoded = base64(message);
        const std::size_t cut = split % (encoded.size() + 1);
        echo = encoded.substr(0, cut) + (cut == 0 || (how & 8) ? "" : " ") + encoded.substr(cut);
        break;
    }
    }
    if (how & 4) echo = upper(echo);

    // The bytes around stand right next to the echo: a quote, a bracket, a
    // letter, a line end.
    const std::size_t half = around.size() / 2;
    std::string text = std::string(around.substr(0, half)) + echo + std::string(around.substr(half));
    tarnwick::remote_detail::mask_remote_secrets(text, options);

    const std::string folded_secret = lower(secret);
    require(lower(text).find(folded_secret) == std::string::npos);
    for (std::size_t open = text.find('"'); open != std::string::npos; open = text.find('"', open + 1)) {
        require(!quoted_holds(text, open, folded_secret));
    }
    require(!base64_holds(text, secret));
    return 0;
}
