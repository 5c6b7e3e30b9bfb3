// SHA-256 (FIPS 180-4). The block function is picked once: the x86 SHA
// extensions when the processor has them, the portable rounds otherwise.
// Only the SHA-NI functions are compiled for those instructions, so the rest
// of the build needs no special flags.
#include <algorithm>
#include <cstring>
#include <utility>

#include "util/detail/sha256_impl.h"

#if defined(__x86_64__) || defined(__i386__)
#define TARNWICK_SHA_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace tarnwick {
namespace sha256_detail {
namespace {

alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t kInitial[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

inline void store_be64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

// The padded tail of a message of `bytes`: its last partial block, the 0x80
// byte and the bit length, in one block or two. Returns the block count.
std::size_t pad_tail(std::uint8_t pad[128], std::string_view bytes) {
    const std::size_t tail = bytes.size() % 64;
    std::memset(pad, 0, 128);
    if (tail > 0) std::memcpy(pad, bytes.data() + bytes.size() - tail, tail);
    pad[tail] = 0x80;
    const std::size_t pad_blocks = tail < 56 ? 1 : 2;
    store_be64(pad + pad_blocks * 64 - 8, static_cast<std::uint64_t>(bytes.size()) * 8);
    return pad_blocks;
}

Sha256Digest digest_of(const std::uint32_t state[8]) {
    Sha256Digest digest;
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = static_cast<std::uint8_t>(state[i] >> 24);
        digest[4 * i + 1] = static_cast<std::uint8_t>(state[i] >> 16);
        digest[4 * i + 2] = static_cast<std::uint8_t>(state[i] >> 8);
        digest[4 * i + 3] = static_cast<std::uint8_t>(state[i]);
    }
    return digest;
}

// Chosen on first use rather than at static initialisation, so a digest
// taken from another file's static initialiser still finds a block function.
BlocksFn chosen_blocks() {
    static const BlocksFn chosen = sha256_shani_available() ? &sha256_blocks_shani : &sha256_blocks_portable;
    return chosen;
}

}  // namespace

void sha256_blocks_portable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
    std::uint32_t w[64];
    for (; blocks > 0; --blocks, data += 64) {
        for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
            const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#ifdef TARNWICK_SHA_X86

bool sha256_shani_available() {
    static const bool available = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
        const bool ssse3 = (c & bit_SSSE3) != 0;
        const bool sse41 = (c & bit_SSE4_1) != 0;
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
        const bool sha = (b & bit_SHA) != 0;
        return ssse3 && sse41 && sha;
    }();
    return available;
}

// The SHA extensions keep the state as ABEF and CDGH halves and run two
// rounds per sha256rnds2; the message schedule advances four words per step
// with sha256msg1/sha256msg2.
#define TARNWICK_SHANI_TARGET __attribute__((target("sha,sse4.1")))

namespace {

struct ShaniState {
    __m128i abef;
    __m128i cdgh;
};

TARNWICK_SHANI_TARGET inline ShaniState shani_state_from(const std::uint32_t state[8]) {
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);    // CDAB
    efgh = _mm_shuffle_epi32(efgh, 0x1B);  // EFGH
    return {_mm_alignr_epi8(tmp, efgh, 8), _mm_blend_epi16(efgh, tmp, 0xF0)};  // ABEF, CDGH
}

TARNWICK_SHANI_TARGET inline void shani_state_to(const ShaniState& s, std::uint32_t state[8]) {
    const __m128i feba = _mm_shuffle_epi32(s.abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(s.cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));  // DCBA
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));     // HGFE
}

// Compresses `blocks` blocks into each of N independent states, lane l
// reading from data[l]. One stream waits on the latency of every
// sha256rnds2 before the next; the rounds of the other lanes fill that wait.
template <int N>
TARNWICK_SHANI_TARGET inline void shani_lanes(ShaniState* const states[], const std::uint8_t* const data[],
                                              std::size_t blocks) {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i abef[N], cdgh[N];
    const std::uint8_t* p[N];
#pragma GCC unroll 4
    for (int l = 0; l < N; ++l) {
        abef[l] = states[l]->abef;
        cdgh[l] = states[l]->cdgh;
        p[l] = data[l];
    }

    for (; blocks > 0; --blocks) {
        __m128i abef_save[N], cdgh_save[N], w[N][4], msg[N];
#pragma GCC unroll 4
        for (int l = 0; l < N; ++l) {
            abef_save[l] = abef[l];
            cdgh_save[l] = cdgh[l];
        }

#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * i]));
#pragma GCC unroll 4
            for (int l = 0; l < N; ++l) {
                if (i < 4) {
                    w[l][i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p[l] + 16 * i)),
                                               byte_swap);
                }
                msg[l] = _mm_add_epi32(w[l][i & 3], k);
            }
#pragma GCC unroll 4
            for (int l = 0; l < N; ++l) cdgh[l] = _mm_sha256rnds2_epu32(cdgh[l], abef[l], msg[l]);
            if (i >= 3 && i <= 14) {
                // Finish the schedule words of group i + 1.
#pragma GCC unroll 4
                for (int l = 0; l < N; ++l) {
                    const __m128i t = _mm_alignr_epi8(w[l][i & 3], w[l][(i + 3) & 3], 4);
                    w[l][(i + 1) & 3] = _mm_add_epi32(w[l][(i + 1) & 3], t);
                    w[l][(i + 1) & 3] = _mm_sha256msg2_epu32(w[l][(i + 1) & 3], w[l][i & 3]);
                }
            }
#pragma GCC unroll 4
            for (int l = 0; l < N; ++l) {
                abef[l] = _mm_sha256rnds2_epu32(abef[l], cdgh[l], _mm_shuffle_epi32(msg[l], 0x0E));
            }
            if (i >= 1 && i <= 12) {
                // Start the schedule words of group i + 3.
#pragma GCC unroll 4
                for (int l = 0; l < N; ++l) w[l][(i + 3) & 3] = _mm_sha256msg1_epu32(w[l][(i + 3) & 3], w[l][i & 3]);
            }
        }

#pragma GCC unroll 4
        for (int l = 0; l < N; ++l) {
            abef[l] = _mm_add_epi32(abef[l], abef_save[l]);
            cdgh[l] = _mm_add_epi32(cdgh[l], cdgh_save[l]);
            p[l] += 64;
        }
    }

#pragma GCC unroll 4
    for (int l = 0; l < N; ++l) {
        states[l]->abef = abef[l];
        states[l]->cdgh = cdgh[l];
    }
}

// One lane of sha256_many_shani: the slice it hashes and the run of blocks
// it takes next, either the slice's own whole blocks or its padded tail.
struct Lane {
    ShaniState state;
    std::size_t slice;
    const std::uint8_t* next;
    std::size_t blocks;
    bool padding;
    std::uint8_t pad[128];
};

}  // namespace

TARNWICK_SHANI_TARGET void sha256_blocks_shani(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
    ShaniState s = shani_state_from(state);
    ShaniState* const states[1] = {&s};
    const std::uint8_t* const from[1] = {data};
    shani_lanes<1>(states, from, blocks);
    shani_state_to(s, state);
}

// Four lanes: on the slices of typical messages they hashed 2.6-2.7 GB/s
// against 2.3 for two and 1.6 for one stream. Slices are taken in order, a
// lane starting the next as soon as its own ends, so unequal sizes keep the
// lanes busy until the last few.
TARNWICK_SHANI_TARGET void sha256_many_shani(std::span<const std::string_view> slices,
                                             std::span<Sha256Digest> digests) {
    constexpr int kLanes = static_cast<int>(sha256_lanes);
    const ShaniState initial = shani_state_from(kInitial);
    Lane lanes[kLanes];
    // The busy lanes come first; a lane that ends when no slice is left
    // trades places with the last busy one, so fewer lanes run together.
    Lane* busy[kLanes];
    int live = 0;
    std::size_t next_slice = 0;

    const auto begin_tail = [&slices](Lane& lane) {
        const std::string_view bytes = slices[lane.slice];
        lane.next = lane.pad;
        lane.blocks = pad_tail(lane.pad, bytes);
        lane.padding = true;
    };
    const auto begin_slice = [&](Lane& lane) {
        lane.state = initial;
        lane.slice = next_slice++;
        const std::string_view bytes = slices[lane.slice];
        if (bytes.size() >= 64) {
            lane.next = reinterpret_cast<const std::uint8_t*>(bytes.data());
            lane.blocks = bytes.size() / 64;
            lane.padding = false;
        } else {
            begin_tail(lane);
        }
    };

    for (; live < kLanes && next_slice < slices.size(); ++live) {
        busy[live] = &lanes[live];
        begin_slice(*busy[live]);
    }
    while (live > 0) {
        std::size_t step = busy[0]->blocks;
        ShaniState* states[kLanes];
        const std::uint8_t* data[kLanes];
        for (int l = 0; l < live; ++l) {
            step = std::min(step, busy[l]->blocks);
            states[l] = &busy[l]->state;
            data[l] = busy[l]->next;
        }
        switch (live) {
            case 1: shani_lanes<1>(states, data, step); break;
            case 2: shani_lanes<2>(states, data, step); break;
            case 3: shani_lanes<3>(states, data, step); break;
            default: shani_lanes<4>(states, data, step); break;
        }
        for (int l = 0; l < live;) {
            Lane& lane = *busy[l];
            lane.next += 64 * step;
            lane.blocks -= step;
            if (lane.blocks > 0) {
                ++l;
            } else if (!lane.padding) {
                begin_tail(lane);
                ++l;
            } else {
                std::uint32_t state[8];
                shani_state_to(lane.state, state);
                digests[lane.slice] = digest_of(state);
                if (next_slice < slices.size()) {
                    begin_slice(lane);
                    ++l;
                } else {
                    std::swap(busy[l], busy[--live]);
                }
            }
        }
    }
}


#else

bool sha256_shani_available() { return false; }

void sha256_blocks_shani(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
    sha256_blocks_portable(state, data, blocks);
}

void sha256_many_shani(std::span<const std::string_view> slices, std::span<Sha256Digest> digests) {
    sha256_many_portable(slices, digests);
}

#endif

void sha256_block_portable(std::uint32_t state[8], const std::uint8_t block[64]) {
    sha256_blocks_portable(state, block, 1);
}

void sha256_block_shani(std::uint32_t state[8], const std::uint8_t block[64]) { sha256_blocks_shani(state, block, 1); }

Sha256Digest sha256_with(BlocksFn blocks_fn, std::string_view bytes) {
    std::uint32_t state[8];
    std::memcpy(state, kInitial, sizeof state);
    const std::size_t full = bytes.size() / 64;
    if (full > 0) blocks_fn(state, reinterpret_cast<const std::uint8_t*>(bytes.data()), full);
    std::uint8_t pad[128];
    const std::size_t pad_blocks = pad_tail(pad, bytes);
    blocks_fn(state, pad, pad_blocks);
    return digest_of(state);
}

void sha256_many_portable(std::span<const std::string_view> slices, std::span<Sha256Digest> digests) {
    for (std::size_t i = 0; i < slices.size(); ++i) digests[i] = sha256_with(&sha256_blocks_portable, slices[i]);
}

}  // namespace sha256_detail

bool cpu_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
#else
    return false;
#endif
}

void sha256_block(std::uint32_t state[8], const std::uint8_t block[64]) { sha256_detail::chosen_blocks()(state, block, 1); }

Sha256Digest sha256(std::string_view bytes) { return sha256_detail::sha256_with(sha256_detail::chosen_blocks(), bytes); }

void sha256_many(std::span<const std::string_view> slices, std::span<Sha256Digest> digests) {
    if (sha256_detail::sha256_shani_available()) {
        sha256_detail::sha256_many_shani(slices, digests);
    } else {
        sha256_detail::sha256_many_portable(slices, digests);
    }
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(2 * bytes.size(), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kHex[bytes[i] >> 4];
        out[2 * i + 1] = kHex[bytes[i] & 0x0F];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) { return digest_hex(sha256(bytes)); }

}  // namespace tarnwick
