// Conversion of ISO-8859-1 and Windows-1252 text to UTF-8. Every other charset
// passes through untouched; UTF-8 is neither validated nor repaired here (the
// writers sanitise what they print).
#include <array>
#include <bit>
#include <cstring>

#include "message/decoders.h"

namespace tarnwick {
namespace {

// The UTF-8 form of one byte's code point: up to three bytes.
struct Utf8Seq {
    std::uint8_t length;
    char bytes[3];
};

constexpr Utf8Seq encode(std::uint32_t cp) {
    if (cp < 0x80) return {1, {static_cast<char>(cp), 0, 0}};
    if (cp < 0x800)
        return {2, {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F)), 0}};
    return {3,
            {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
             static_cast<char>(0x80 | (cp & 0x3F))}};
}

// Windows-1252 at 0x80-0x9F (WHATWG index); the five bytes the code page
// leaves undefined map to the C1 controls of the same value.
constexpr std::uint32_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

constexpr std::array<Utf8Seq, 256> make_table(bool cp1252) {
    std::array<Utf8Seq, 256> t{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        const std::uint32_t cp = (cp1252 && b >= 0x80 && b < 0xA0) ? kCp1252High[b - 0x80] : b;
        t[b] = encode(cp);
    }
    return t;
}

constexpr auto kLatin1 = make_table(false);
constexpr auto kWindows1252 = make_table(true);

// Length of the run of bytes below 0x80 starting at `p`, eight at a time.
inline std::size_t ascii_run(const char* p, std::size_t n) {
    std::size_t i = 0;
    while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ULL) break;
        i += 8;
    }
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
    return i;
}

// Output size bound, eight bytes at a time: one extra byte for every byte at
// or above 0x80, and for Windows-1252 one more for each byte of 0x80-0x9F
// (most of them become three bytes). One allocation, no regrowth.
std::size_t output_bound(const char* p, std::size_t n, bool cp1252) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    std::size_t extra = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        const std::uint64_t high = w & kHigh;
        if (high == 0) continue;
        extra += static_cast<std::size_t>(std::popcount(high));
        if (cp1252) {
            // Bytes whose top three bits are 100 become zero in t; the
            // expression below sets the top bit of every non-zero byte.
            const std::uint64_t t = (w & 0xE0E0E0E0E0E0E0E0ULL) ^ kHigh;
            const std::uint64_t nonzero = (((t & kLow7) + kLow7) | t) & kHigh;
            extra += 8 - static_cast<std::size_t>(std::popcount(nonzero));
        }
    }
    for (; i < n; ++i) {
        const unsigned char b = static_cast<unsigned char>(p[i]);
        if (b >= 0x80) extra += (cp1252 && b < 0xA0) ? 2 : 1;
    }
    return n + extra;
}

std::string convert(std::string_view bytes, const std::array<Utf8Seq, 256>& table, bool cp1252) {
    const std::size_t n = bytes.size();
    const char* in = bytes.data();
    std::string out;
    out.resize(output_bound(in, n, cp1252));
    char* dst = out.data();
    std::size_t pos = 0;
    std::size_t i = 0;
    while (i < n) {
        const std::size_t run = ascii_run(in + i, n - i);
        std::memcpy(dst + pos, in + i, run);
        pos += run;
        i += run;
        while (i < n && static_cast<unsigned char>(in[i]) >= 0x80) {
            const Utf8Seq& seq = table[static_cast<unsigned char>(in[i])];
            dst[pos] = seq.bytes[0];
            dst[pos + 1] = seq.bytes[1];
            if (seq.length == 3) dst[pos + 2] = seq.bytes[2];
            pos += seq.length;
            ++i;
        }
    }
    out.resize(pos);
    return out;
}

}  // namespace

std::string latin1_to_utf8(std::string_view bytes) { return convert(bytes, kLatin1, false); }

std::string windows1252_to_utf8(std::string_view bytes) { return convert(bytes, kWindows1252, true); }

std::string charset_to_utf8(std::string_view bytes, std::string_view charset) {
    const std::string name = ascii_lower(trim_whitespace(charset));
    if (name == "iso-8859-1" || name == "latin1" || name == "latin-1") return latin1_to_utf8(bytes);
    if (name == "windows-1252" || name == "cp1252") return windows1252_to_utf8(bytes);
    return std::string(bytes);
}

}  // namespace tarnwick
