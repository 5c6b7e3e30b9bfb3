// Base64, quoted-printable and percent decoding.
//
// Every decoder writes into one buffer sized up front and bounded by the
// caller's allowance; past the allowance it keeps scanning (so the validity
// flag and the "longer than allowed" answer are those of a full decode) but
// only counts the bytes it would have produced. That keeps the memory of a
// huge malformed part within the decode budget instead of decoding it whole
// and cutting afterwards.
#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "message/decoders.h"

namespace tarnwick {
namespace {

// Base64 byte classes: 0-63 alphabet values, then the three non-alphabet kinds.
constexpr std::uint8_t kB64Space = 64;  // space, TAB, LF, VT, FF, CR
constexpr std::uint8_t kB64Pad = 65;    // '='
constexpr std::uint8_t kB64Other = 66;  // anything else

constexpr std::array<std::uint8_t, 256> make_base64_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kB64Other;
    for (int i = 0; i < 26; ++i) {
        t['A' + i] = static_cast<std::uint8_t>(i);
        t['a' + i] = static_cast<std::uint8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::uint8_t>(52 + i);
    t['+'] = 62;
    t['/'] = 63;
    t['='] = kB64Pad;
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[c] = kB64Space;
    return t;
}
constexpr auto kBase64 = make_base64_table();

constexpr std::uint8_t kNotHex = 0xFF;
constexpr std::array<std::uint8_t, 256> make_hex_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kNotHex;
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 6; ++i) {
        t['a' + i] = static_cast<std::uint8_t>(10 + i);
        t['A' + i] = static_cast<std::uint8_t>(10 + i);
    }
    return t;
}
constexpr auto kHex = make_hex_table();

inline std::uint8_t u8(char c) { return static_cast<std::uint8_t>(c); }

// A fixed-capacity output: stores up to `cap` bytes and counts every byte
// offered, so `total > cap` tells whether the full result would not fit.
class BoundedOutput {
public:
    BoundedOutput(std::size_t reserve_hint, std::uint64_t allowance)
        : cap_(static_cast<std::size_t>(std::min<std::uint64_t>(reserve_hint, allowance))),
          allowance_(allowance) {
        reserve_buffer(buffer_, cap_);
        buffer_.resize(cap_);
        dst_ = buffer_.data();
    }

    void put(const char* p, std::size_t k) {
        if (stored_ == cap_) {
            total_ += k;
            return;
        }
        if (k <= cap_ - stored_) {
            std::memcpy(dst_ + stored_, p, k);
            stored_ += k;
        } else {
            std::size_t room = cap_ - stored_;
            std::memcpy(dst_ + stored_, p, room);
            stored_ = cap_;
        }
        total_ += k;
    }

    void put1(char c) {
        if (stored_ < cap_) dst_[stored_++] = c;
        ++total_;
    }

    // Direct access for the hot Base64 loops: room for `k` more bytes.
    bool has_room(std::size_t k) const { return cap_ - stored_ >= k; }
    bool has_room3() const { return has_room(3); }
    std::size_t room() const { return cap_ - stored_; }
    char* tail() { return dst_ + stored_; }
    void advance(std::size_t k) {
        stored_ += k;
        total_ += k;
    }
    void advance3() { advance(3); }
    std::size_t stored() const { return stored_; }
    bool full() const { return stored_ == cap_; }
    void count(std::uint64_t k) { total_ += k; }

    std::string finish(bool* truncated) {
        if (truncated) *truncated = total_ > allowance_;
        buffer_.resize(stored_);
        return std::move(buffer_);
    }

private:
    std::string buffer_;
    char* dst_ = nullptr;
    std::size_t cap_;
    std::size_t stored_ = 0;
    std::uint64_t total_ = 0;
    std::uint64_t allowance_;
};

#if defined(__x86_64__)
// Whole runs of 32 alphabet bytes, 24 bytes out each, 32 stored: per byte,
// its high and low nibbles look up two bit masks whose common bit marks a
// byte outside the alphabet, and its high nibble (one less for '/') the
// offset that turns it into its value; multiply-adds then pack four sextets
// into three bytes. Takes up to `runs` runs; a run with another byte (a line
// break, a pad, anything else) gives the whole quanta before that byte and
// ends the call, so that a base64 body's line of 76 is three runs, the last
// one cut at its line break. Returns the input bytes decoded, a multiple of
// four; the output is three for every four. Each run stores 32 bytes, so up
// to 32 bytes past the output are written over: the caller passes only as
// many runs as its room holds.
__attribute__((target("avx2"))) std::size_t decode_base64_runs(const char* in, std::size_t runs, char* out) {
    const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                            0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                            0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                              -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i mask_2f = _mm256_set1_epi8(0x2f);
    const __m256i pair_weights = _mm256_set1_epi32(0x01400140);
    const __m256i quad_weights = _mm256_set1_epi32(0x00011000);
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                          9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    std::size_t done = 0;
    for (; done < runs; ++done) {
        __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * done));
        const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(bytes, 4), mask_2f);
        const __m256i lo_nibbles = _mm256_and_si256(bytes, mask_2f);
        const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
        const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
        std::size_t quanta = 8;
        if (!_mm256_testz_si256(lo, hi)) {
            const __m256i good = _mm256_cmpeq_epi8(_mm256_and_si256(lo, hi), _mm256_setzero_si256());
            const auto bad = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(good));
            quanta = static_cast<std::size_t>(__builtin_ctz(bad)) / 4;
        }
        const __m256i slash = _mm256_cmpeq_epi8(bytes, mask_2f);
        bytes = _mm256_add_epi8(bytes, _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(slash, hi_nibbles)));
        const __m256i pairs = _mm256_maddubs_epi16(bytes, pair_weights);
        const __m256i quads = _mm256_madd_epi16(pairs, quad_weights);
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quads, pack), lanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 24 * done), packed);
        if (quanta < 8) return 32 * done + 4 * quanta;
    }
    return 32 * done;
}
#endif

}  // namespace

std::string decode_base64(std::string_view input, bool* valid, std::uint64_t allowance, bool* truncated) {
    const std::size_t n = input.size();
    BoundedOutput out(n / 4 * 3 + 3, allowance);
    const char* in = input.data();
    bool ok = true;

    // Open quantum: sextet values, kB64Pad for a pad slot.
    std::uint8_t slot[4] = {0, 0, 0, 0};
    int filled = 0;
    bool pad_seen = false;

    // Emits the open quantum of `filled` slots (2 to 4); pads end the bytes.
    auto emit = [&]() {
        int bytes = filled - 1;
        if (filled == 4) bytes = slot[2] == kB64Pad ? 1 : (slot[3] == kB64Pad ? 2 : 3);
        const std::uint8_t s2 = slot[2] == kB64Pad ? 0 : slot[2];
        const std::uint8_t s3 = slot[3] == kB64Pad ? 0 : slot[3];
        char b[3];
        b[0] = static_cast<char>((slot[0] << 2) | (slot[1] >> 4));
        b[1] = static_cast<char>(((slot[1] & 0x0F) << 4) | (s2 >> 2));
        b[2] = static_cast<char>(((s2 & 0x03) << 6) | s3);
        out.put(b, static_cast<std::size_t>(bytes));
    };

    std::size_t i = 0;
    while (i < n) {
        // Whole quanta of four alphabet bytes, the bulk of any real body.
        if (filled == 0) {
            if (out.full()) {
                // Past the allowance only validity and length still matter.
                std::size_t quanta = 0;
                while (i + 4 <= n && (kBase64[u8(in[i])] | kBase64[u8(in[i + 1])] | kBase64[u8(in[i + 2])] |
                                      kBase64[u8(in[i + 3])]) < 64) {
                    i += 4;
                    ++quanta;
                }
                out.count(3 * quanta);
            }
#if defined(__x86_64__)
            if (cpu_has_avx2() && i + 32 <= n && out.has_room(32)) {
                // Each run stores 32 bytes for its 24: only runs whose store
                // fits in the room left.
                const std::size_t runs = std::min((n - i) / 32, (out.room() - 8) / 24);
                const std::size_t taken = decode_base64_runs(in + i, runs, out.tail());
                i += taken;
                out.advance(taken / 4 * 3);
            }
#endif
            while (i + 4 <= n) {
                const std::uint8_t a = kBase64[u8(in[i])];
                const std::uint8_t b = kBase64[u8(in[i + 1])];
                const std::uint8_t c = kBase64[u8(in[i + 2])];
                const std::uint8_t d = kBase64[u8(in[i + 3])];
                if ((a | b | c | d) >= 64) break;
                if (out.has_room3()) {
                    char* t = out.tail();
                    t[0] = static_cast<char>((a << 2) | (b >> 4));
                    t[1] = static_cast<char>(((b & 0x0F) << 4) | (c >> 2));
                    t[2] = static_cast<char>(((c & 0x03) << 6) | d);
                    out.advance3();
                } else {
                    slot[0] = a, slot[1] = b, slot[2] = c, slot[3] = d;
                    filled = 4;
                    emit();  // fills the last bytes of the allowance, then only counts
                    filled = 0;
                }
                i += 4;
            }
            if (i >= n) break;
        }

        const std::uint8_t v = kBase64[u8(in[i])];
        ++i;
        if (v == kB64Space) continue;
        if (v == kB64Other || (v == kB64Pad && filled < 2) || (v < 64 && pad_seen)) {
            ok = false;
            continue;
        }
        if (v == kB64Pad) pad_seen = true;
        slot[filled++] = v;
        if (filled < 4) continue;
        emit();
        filled = 0;
        if (pad_seen) {
            // A padded quantum ends the data: anything but whitespace after
            // it is an error and is not decoded.
            for (; i < n; ++i) {
                if (kBase64[u8(in[i])] != kB64Space) {
                    ok = false;
                    break;
                }
            }
            pad_seen = false;
            break;
        }
    }

    if (filled == 1 || pad_seen) {
        ok = false;  // a lone sextet, or "xx=" without its second pad
    } else if (filled >= 2) {
        emit();  // missing pads are accepted
    }
    if (valid) *valid = ok;
    return out.finish(truncated);
}

std::string decode_base64(std::string_view input, bool* valid) {
    return decode_base64(input, valid, kUnlimitedAllowance, nullptr);
}

std::string decode_quoted_printable(std::string_view input, bool encoded_word, bool* clean,
                                    std::uint64_t allowance, bool* truncated) {
    const std::size_t n = input.size();
    BoundedOutput out(n, allowance);
    const char* in = input.data();
    bool ok = true;

    // Copies a run without escapes; in encoded-word mode the stored part of
    // the run has its underscores turned into spaces in place.
    auto copy_run = [&](const char* p, std::size_t k) {
        if (k == 0) return;
        const std::size_t before = out.stored();
        out.put(p, k);
        if (encoded_word) {
            char* s = out.tail() - (out.stored() - before);
            char* e = out.tail();
            while ((s = static_cast<char*>(std::memchr(s, '_', static_cast<std::size_t>(e - s)))) != nullptr) {
                *s++ = ' ';
            }
        }
    };

    std::size_t i = 0;
    while (i < n) {
        const void* hit = std::memchr(in + i, '=', n - i);
        const std::size_t eq = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - in) : n;
        copy_run(in + i, eq - i);
        if (eq == n) break;
        i = eq;
        if (i + 1 < n && in[i + 1] == '\n') {
            i += 2;
        } else if (i + 2 < n && in[i + 1] == '\r' && in[i + 2] == '\n') {
            i += 3;
        } else if (i + 2 < n && kHex[u8(in[i + 1])] != kNotHex && kHex[u8(in[i + 2])] != kNotHex) {
            out.put1(static_cast<char>((kHex[u8(in[i + 1])] << 4) | kHex[u8(in[i + 2])]));
            i += 3;
        } else {
            out.put1('=');
            ok = false;
            i += 1;
        }
    }
    if (clean) *clean = ok;
    return out.finish(truncated);
}

std::string decode_quoted_printable(std::string_view input, bool encoded_word, bool* clean) {
    return decode_quoted_printable(input, encoded_word, clean, kUnlimitedAllowance, nullptr);
}

std::string percent_decode(std::string_view input) {
    const std::size_t n = input.size();
    std::string out;
    out.reserve(n);
    const char* in = input.data();
    std::size_t i = 0;
    while (i < n) {
        const void* hit = std::memchr(in + i, '%', n - i);
        const std::size_t pc = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - in) : n;
        out.append(in + i, pc - i);
        if (pc == n) break;
        i = pc;
        if (i + 2 < n && kHex[u8(in[i + 1])] != kNotHex && kHex[u8(in[i + 2])] != kNotHex) {
            out.push_back(static_cast<char>((kHex[u8(in[i + 1])] << 4) | kHex[u8(in[i + 2])]));
            i += 3;
        } else {
            out.push_back('%');
            i += 1;
        }
    }
    return out;
}

bool is_identity_encoding(std::string_view name) {
    return name.empty() || name == "7bit" || name == "8bit" || name == "binary";
}

std::string decode_transfer_encoding(std::string_view body, std::string_view encoding, bool* ok,
                                     std::uint64_t allowance, bool* truncated) {
    const std::string name = ascii_lower(trim_whitespace(encoding));
    if (name == "base64") return decode_base64(body, ok, allowance, truncated);
    if (name == "quoted-printable") return decode_quoted_printable(body, false, ok, allowance, truncated);
    const bool identity = is_identity_encoding(name);
    if (ok) *ok = identity;
    const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(body.size(), allowance));
    if (truncated) *truncated = body.size() > allowance;
    return std::string(body.substr(0, kept));
}

std::string decode_transfer_encoding(std::string_view body, std::string_view encoding, bool* ok) {
    return decode_transfer_encoding(body, encoding, ok, kUnlimitedAllowance, nullptr);
}

}  // namespace tarnwick
