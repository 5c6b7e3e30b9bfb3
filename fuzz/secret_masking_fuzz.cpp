// The masking of echoed secrets against the forms a client sends: the input
// gives a secret, a server's text and how the text echoes the secret (as it
// is, as a quoted string, or inside the base64 of a SASL PLAIN or XOAUTH2
// message, in its own or upper case), split at a given byte by a blank or
// over two lines with a response's prefix before the second part, with any
// bytes of the input right before and after it. After masking, a plain
// second reading of the text, as it is and with its blanks and line starts
// ("S: ", the response prefix) left out, finds no part of it that holds the
// secret, or a piece of it long enough to tell it by: not as it is (in any
// letter case), not as the content of a quoted string opened at any `"`,
// and not in the base64 of any run of letters.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool word_at(std::string_view line, std::size_t at, std::string_view word) {
    return line.size() - at >= word.size() && lower(line.substr(at, word.size())) == lower(word) &&
           (at + word.size() == line.size() || blank(line[at + word.size()]));
}

std::size_t blanks(std::string_view line, std::size_t at) {
    while (at < line.size() && blank(line[at])) ++at;
    return at;
}

std::size_t code(std::string_view line, std::size_t at) {
    if (at < line.size() && line[at] == '[') {
        const std::size_t close = line.find(']', at);
        if (close != std::string_view::npos) return blanks(line, close + 1);
    }
    return at;
}

std::size_t status(std::string_view line, std::size_t at) {
    for (const char* word : {"OK", "NO", "BAD", "BYE", "PREAUTH"}) {
        if (word_at(line, at, word)) return code(line, blanks(line, at + std::string_view(word).size()));
    }
    return at;
}

// The start of a line a reader leaves out: "S: ", then "+OK" or "-ERR" with
// a response code, "*" or "+" with a status and a code, or a tag (letters,
// then digits) with a status and a code.
std::size_t line_start(std::string_view line) {
    std::size_t at = blanks(line, line.substr(0, 3) == "S: " ? 3 : 0);
    if (at == line.size()) return at;
    for (const char* word : {"+OK", "-ERR"}) {
        if (word_at(line, at, word)) return code(line, blanks(line, at + std::string_view(word).size()));
    }
    if (line[at] == '*' || line[at] == '+') {
        if (at + 1 < line.size() && !blank(line[at + 1])) return at;
        return status(line, blanks(line, at + 1));
    }
    std::size_t end = at;
    while (end < line.size() && ((line[end] >= 'a' && line[end] <= 'z') || (line[end] >= 'A' && line[end] <= 'Z'))) ++end;
    const std::size_t letters = end;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    if (letters == at || end == letters || end == line.size() || !blank(line[end])) return at;
    const std::size_t after = status(line, blanks(line, end));
    return after == blanks(line, end) ? at : after;
}

// The text as one string, blanks left out, and each line's start with
// `without_line_starts`.
std::string reading(std::string_view text, bool without_line_starts) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) lf = text.size();
        const std::string_view line = text.substr(start, lf - start);
        for (std::size_t at = without_line_starts ? line_start(line) : 0; at < line.size(); ++at) {
            if (!blank(line[at])) out += line[at];
        }
        start = lf + 1;
    }
    return out;
}

// Whether `text` (folded) holds a piece of `secret` (folded) of at least
// `shortest` bytes.
bool holds_piece(std::string_view text, std::string_view secret, std::size_t shortest) {
    if (shortest == 0 || text.size() < shortest) return false;
    for (std::size_t at = 0; at + shortest <= secret.size(); ++at) {
        if (text.find(secret.substr(at, shortest)) != std::string_view::npos) return true;
    }
    return false;
}

// The contents of the quoted string that each `"` of `text` opens, its
// escapes undone; it runs to the next `"` that is not escaped, or the end.
std::vector<std::string> quoted_contents(std::string_view text) {
    std::vector<std::string> contents;
    for (std::size_t open = text.find('"'); open != std::string_view::npos; open = text.find('"', open + 1)) {
        std::string content;
        for (std::size_t at = open + 1; at < text.size() && text[at] != '"'; ++at) {
            if (text[at] == '\\' && at + 1 < text.size()) ++at;
            content += text[at];
        }
        contents.push_back(lower(content));
    }
    return contents;
}

// Every run of base64 letters in `text` (padding left out, any other byte
// ending it), decoded from each of the four letters a message may start at.
std::vector<std::string> base64_decodings(std::string_view text) {
    static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::string> decodings;
    std::string letters;
    const auto decode = [&] {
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
            decodings.push_back(lower(decoded));
        }
        letters.clear();
    };
    for (const char c : text) {
        if (kLetters.find(c) != std::string_view::npos) {
            letters += c;
        } else if (c != '=') {
            decode();
        }
    }
    decode();
    return decodings;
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
        echo = base64(message);
        break;
    }
    }
    if (how & 4) echo = upper(echo);
    // Split where the input says, by a blank or over two lines with a
    // response's prefix before the second part.
    static constexpr const char* kJoins[] = {" ", "\r\n* OK ", "\r\nS: * NO [ALERT] ", "\r\n+OK ", "\r\nA12 BAD ",
                                             "\r\n", "\r\n+ ", ""};
    const std::size_t cut = split % (echo.size() + 1);
    echo = echo.substr(0, cut) + kJoins[(how >> 3) % 8] + echo.substr(cut);

    // The bytes around stand right next to the echo: a quote, a bracket, a
    // letter, a line end.
    const std::size_t half = around.size() / 2;
    std::string text = std::string(around.substr(0, half)) + echo + std::string(around.substr(half));
    tarnwick::remote_detail::mask_remote_secrets(text, options);

    std::string solid;
    for (const char c : lower(secret)) {
        if (!blank(c)) solid += c;
    }
    // A piece this long tells the secret: its whole for a short one.
    const std::size_t shortest = solid.size() <= 6 ? solid.size() : std::max<std::size_t>(6, (solid.size() + 1) / 2);
    const std::string folded_secret = lower(secret);
    const std::size_t raw_shortest =
        folded_secret.size() <= 6 ? folded_secret.size() : std::max<std::size_t>(6, (folded_secret.size() + 1) / 2);
    require(lower(text).find(folded_secret) == std::string::npos);
    for (const bool without_line_starts : {false, true}) {
        const std::string read = reading(text, without_line_starts);
        require(!holds_piece(lower(read), solid, shortest));
        for (const std::string& content : quoted_contents(read)) require(!holds_piece(content, solid, shortest));
        for (const std::string& decoded : base64_decodings(read)) {
            require(!holds_piece(decoded, folded_secret, raw_shortest));
        }
    }
    return 0;
}
