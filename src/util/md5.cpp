// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104), for the login mechanisms that
// still rest on them (CRAM-MD5, POP3 APOP). Nothing else may use MD5.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "util/secret.h"
#include "util/util.h"

namespace tarnwick {

namespace {

// Digests a byte string by folding it, 64 bytes at a time, into four 32-bit words, and builds a
// keyed digest from nested calls to that same hash. md5 runs md5_block over the whole blocks, then
// over a padded tail, and writes the words out low byte first. hmac_md5 hashes the key block and
// message, then hashes a second key block with that result. Nothing is shared between calls, and
// working buffers that held input are wiped.
constexpr std::array<std::uint32_t, 64> kSine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Four shift amounts per round of 16 steps, used in rotation within the round.
constexpr std::array<std::uint32_t, 16> kShift = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

// n must stay within 1 to 31, since a shift by 32 is undefined; kShift holds 4 to 23.
std::uint32_t rotate_left(std::uint32_t x, std::uint32_t n) { return (x << n) | (x >> (32 - n)); }

void md5_block(std::array<std::uint32_t, 4>& state, const unsigned char* block) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
        // Words are assembled low byte first whatever the host's byte order, and block needs no
        // alignment.
        m[i] = static_cast<std::uint32_t>(block[i * 4]) | static_cast<std::uint32_t>(block[i * 4 + 1]) << 8 |
               static_cast<std::uint32_t>(block[i * 4 + 2]) << 16 | static_cast<std::uint32_t>(block[i * 4 + 3]) << 24;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (std::uint32_t i = 0; i < 64; ++i) {
        std::uint32_t f = 0;
        std::uint32_t g = 0;
        // The quarter picks the mixing function and the word order. Step 17 is in case 1: g = (5 *
        // 17 + 1) % 16 = 6, and the shift is kShift[5] = 9.
        switch (i / 16) {
        case 0:
            f = (b & c) | (~b & d);
            g = i;
            break;
        case 1:
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
            break;
        }
        // d is saved before the words move along, because it becomes the next a.
        const std::uint32_t next = d;
        d = c;
        c = b;
        b = b + rotate_left(a + f + kSine[i] + m[g], kShift[(i / 16) * 4 + i % 4]);
        a = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    wipe_bytes(reinterpret_cast<char*>(m), sizeof m);
}

}  // namespace

Md5Digest md5(std::string_view bytes) {
    std::array<std::uint32_t, 4> state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    // Leaves 0 to 63 bytes, so a 64-byte input still gets a separate padding block.
    for (; left >= 64; left -= 64, data += 64) md5_block(state, data);
    // The last block or two: the rest, the 0x80 byte, zeros and the bit length.
    unsigned char tail[128] = {};
    std::memcpy(tail, data, left);
    tail[left] = 0x80;
    // The 0x80 byte and 8 length bytes need 9 places: 55 bytes left fill one block exactly, 56
    // need a second.
    const std::size_t tail_size = left < 56 ? 64 : 128;
    const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
    for (int i = 0; i < 8; ++i) tail[tail_size - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    md5_block(state, tail);
    if (tail_size == 128) md5_block(state, tail + 64);
    // The input is often a secret, and the tail held its last bytes.
    wipe_bytes(reinterpret_cast<char*>(tail), sizeof tail);
    Md5Digest digest;
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<std::uint8_t>(state[i / 4] >> (8 * (i % 4)));
    return digest;
}

Md5Digest hmac_md5(std::string_view key, std::string_view message) {
    constexpr std::size_t kBlock = 64;
    unsigned char padded[kBlock] = {};
    // A 65-byte key is replaced by its 16-byte digest; a 64-byte key is used as it is. Shorter
    // keys stay zero-padded.
    if (key.size() > kBlock) {
        const Md5Digest short_key = md5(key);
        std::memcpy(padded, short_key.data(), short_key.size());
    } else {
        std::memcpy(padded, key.data(), key.size());
    }
    std::string inner(kBlock, '\0');
    std::string outer(kBlock, '\0');
    for (std::size_t i = 0; i < kBlock; ++i) {
        inner[i] = static_cast<char>(padded[i] ^ 0x36);
        outer[i] = static_cast<char>(padded[i] ^ 0x5c);
    }
    inner.append(message);
    const Md5Digest inner_digest = md5(inner);
    // The raw 16 digest bytes go in, not hex text.
    outer.append(reinterpret_cast<const char*>(inner_digest.data()), inner_digest.size());
    const Md5Digest digest = md5(outer);
    wipe_bytes(reinterpret_cast<char*>(padded), sizeof padded);
    wipe_bytes(inner.data(), inner.size());
    wipe_bytes(outer.data(), outer.size());
    return digest;
}

}  // namespace tarnwick
