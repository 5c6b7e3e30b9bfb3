// The masking of echoed secrets against the forms a client sends: the input
// gives a secret, a server's text and how the text echoes the secret (as it
// is, as a quoted string, or inside the base64 of a SASL PLAIN or XOAUTH2
// message, split at a given letter, in its own or upper case). After masking
// neither the secret nor any word made from its bits may be left.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t secret_size = data[0] % 40 + 1;
    const unsigned how = data[1];
    const std::size_t split = data[2];
    if (size < 3 + secret_size) return 0;
    const std::string_view secret(reinterpret_cast<const char*>(data) + 3, secret_size);
    const std::string_view around(reinterpret_cast<const char*>(data) + 3 + secret_size, size - 3 - secret_size);
    // The mask itself, or line breaks and gaps that cut an echo apart, would
    // make the checks below about something else.
    if (secret.find_first_of("*\r\n \t\"\\=") != std::string_view::npos) return 0;

    tarnwick::RemoteOptions options;
    options.user = "alice";
    options.password.assign(secret);

    std::string echo;
    std::string carried;  // the base64 letters made from the secret's bits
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
        const std::size_t at = message.rfind(secret);
        const std::size_t first = 8 * at / 6;
        const std::size_t end = (8 * (at + secret.size()) - 1) / 6 + 1;
        carried = encoded.substr(first, end - first);
        const std::size_t cut = split % (encoded.size() + 1);
        echo = encoded.substr(0, cut) + (cut == 0 ? "" : " ") + encoded.substr(cut);
        break;
    }
    }
    if (how & 4) echo = upper(echo);

    // The frame holds no base64 letter, so none of them can join the echo.
    std::string text = "* [" + std::string(around) + "] : " + echo + " !\r\n";
    tarnwick::remote_detail::mask_remote_secrets(text, options);

    const std::string folded = lower(text);
    require(folded.find(lower(secret)) == std::string::npos);
    // No run of the secret's own letters outlives the masking, whatever the
    // case, split or the text around: the gap is taken out first.
    const auto bare = [](std::string_view from) {
        std::string out;
        for (char c : from) {
            if (c != ' ' && c != '\t') out += c;
        }
        return lower(out);
    };
    // Letters of the text around that only look like it are not an echo.
    if (carried.size() >= 4 && bare(around).find(lower(carried)) == std::string::npos) {
        require(bare(folded).find(lower(carried)) == std::string::npos);
    }
    return 0;
}
