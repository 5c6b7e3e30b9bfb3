// Arbitrary FETCH text through the literal reader. Checks: a returned literal
// is exactly N bytes that follow "{N}" and CR LF (or LF) in the input, with
// N within the limit; it matches a plain model of the scan, error messages
// included; and bytes added after a text whose literal was complete never
// turn it into the incomplete failure. Byte 0 picks the size limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "remote/remote.h"

namespace {

[[noreturn]] void fail(int line) {
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
}
#define require(condition) ((condition) ? void(0) : fail(__LINE__))

constexpr std::string_view kIncomplete = "IMAP FETCH response did not contain a complete message literal";
constexpr std::string_view kTooLarge = "IMAP message exceeds configured maximum size";

struct Outcome {
    bool ok = false;
    std::string value;  // the literal, or the error message
    bool operator==(const Outcome&) const = default;
};

Outcome run(std::string_view text, std::uint64_t limit) {
    try {
        return {true, tarnwick::extract_imap_literal(text, limit)};
    } catch (const std::runtime_error& error) {
        return {false, error.what()};
    }
}

bool model_number(std::string_view digits, std::uint64_t& value) {
    if (digits.empty()) return false;
    value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - d) / 10) return false;
        value = value * 10 + d;
    }
    return true;
}

Outcome model(std::string_view text, std::uint64_t limit) {
    const std::size_t n = text.size();
    bool found = false;
    std::size_t start = 0;
    std::uint64_t length = 0;
    std::size_t i = 0;
    while (i < n) {
        if (text[i] != '{') {
            ++i;
            continue;
        }
        if (i + 1 == n) break;
        std::size_t close = i + 1;
        while (close < n && text[close] != '}') ++close;
        if (close == n) break;
        std::uint64_t count = 0;
        const bool number = model_number(text.substr(i + 1, close - i - 1), count);
        i = close + 1;
        if (!number) continue;
        if (i == n) break;
        std::size_t data;
        if (text[i] == '\n') {
            data = i + 1;
        } else if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') {
            data = i + 2;
        } else {
            continue;
        }
        if (count > limit) return {false, std::string(kTooLarge)};
        if (count > n - data) break;
        found = true;
        start = data;
        length = count;
        i = data + count;
    }
    if (!found) return {false, std::string(kIncomplete)};
    return {true, std::string(text.substr(start, length))};
}

// Where a literal of these bytes could stand: right after "{N}" CR LF or
// "{N}" LF, N the decimal count (leading zeros allowed).
bool count_ends_at(std::string_view text, std::size_t close, std::uint64_t wanted) {
    if (close >= text.size() || text[close] != '}') return false;
    const std::size_t open = text.rfind('{', close);
    std::uint64_t count = 0;
    return open != std::string_view::npos && model_number(text.substr(open + 1, close - open - 1), count) &&
           count == wanted;
}

bool stands_after_count(std::string_view text, std::string_view literal) {
    for (std::size_t at = text.find(literal); at != std::string_view::npos; at = text.find(literal, at + 1)) {
        if (at < 2 || text[at - 1] != '\n') continue;
        if (count_ends_at(text, at - 2, literal.size())) return true;
        if (at >= 3 && text[at - 2] == '\r' && count_ends_at(text, at - 3, literal.size())) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static constexpr std::uint64_t kLimits[8] = {0, 1, 5, 16, 100, 4096, UINT64_MAX, 3};
    const std::uint64_t limit = kLimits[data[0] & 7];
    // Byte 1 splits the rest into a text and bytes added after it.
    const std::string all(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::size_t cut = all.empty() ? 0 : data[1] % (all.size() + 1);
    const std::string_view whole(all);
    const std::string_view text = whole.substr(0, cut);

    const Outcome got = run(whole, limit);
    require(got == model(whole, limit));
    if (got.ok) {
        require(got.value.size() <= limit);
        require(stands_after_count(whole, got.value));
    } else {
        require(got.value == kIncomplete || got.value == kTooLarge);
    }
    const Outcome early = run(text, limit);
    require(early == model(text, limit));
    if (early.ok) require(got.ok || got.value == kTooLarge);
    return 0;
}
