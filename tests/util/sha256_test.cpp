/*
 * Compares the SHA-256 code with OpenSSL, with known digests and with itself. Digest checks go
 * through the public function and through each block function the processor can run, so the
 * portable and SHA-NI paths must give the same bytes. The batch functions, which hash many slices
 * in one call, are compared with the one-stream sha256 and so rest on its OpenSSL check. Random
 * input is seeded, so a failure repeats.
 */
#include <openssl/sha.h>

#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/detail/sha256_impl.h"
#include "util/util.h"

namespace tarnwick {
namespace {

using sha256_detail::BlocksFn;

Sha256Digest openssl_digest(std::string_view bytes) {
    Sha256Digest out;
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
    return out;
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(0, 255);
    std::string s(size, '\0');
    // uniform_int_distribution is not defined for char types, so the values are drawn as int and
    // narrowed to bytes.
    for (char& c : s) c = static_cast<char>(dist(gen));
    return s;
}

struct BlockPath {
    const char* name;
    BlocksFn fn;
};

// Every digest check runs on each block path the machine can execute.
std::vector<BlockPath> paths() {
    std::vector<BlockPath> out{{"portable", &sha256_detail::sha256_blocks_portable}};
    // Added only after the processor check, since executing SHA instructions without support
    // raises an illegal-instruction fault.
    if (sha256_detail::sha256_shani_available()) out.push_back({"shani", &sha256_detail::sha256_blocks_shani});
    return out;
}

TEST(Sha256, FipsExamples) {
    struct Case {
        std::string input;
        const char* hex;
    };
    // The third input is 56 bytes long. With the 0x80 byte and the 8-byte length that makes 65, so
    // its padding runs into a second block.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.input), c.hex) << c.input;
        for (const auto& p : paths()) {
            EXPECT_EQ(digest_hex(sha256_detail::sha256_with(p.fn, c.input)), c.hex) << p.name << " " << c.input;
        }
    }
}

TEST(Sha256, PaddingBoundariesAndLargeInputMatchOpenSsl) {
    // Padding adds at least 9 bytes, so 55 fills one block exactly (64) and 56 needs a second; 119
    // fills two (128) and 120 needs a third.
    const std::size_t sizes[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 1 << 20};
    for (std::size_t size : sizes) {
        const std::string input = random_bytes(size, static_cast<unsigned>(size) + 7);
        const Sha256Digest expected = openssl_digest(input);
        EXPECT_EQ(sha256(input), expected) << "auto, size " << size;
        for (const auto& p : paths()) {
            EXPECT_EQ(sha256_detail::sha256_with(p.fn, input), expected) << p.name << ", size " << size;
        }
    }
}

TEST(Sha256, UnalignedInputMatchesOpenSsl) {
    // The 3 extra bytes keep the last slice, 4096 bytes from offset 3, inside the buffer.
    const std::string buffer = random_bytes(4096 + 3, 99);
    for (std::size_t offset = 1; offset < 4; ++offset) {
        const std::string_view input(buffer.data() + offset, 4096);
        for (const auto& p : paths()) {
            EXPECT_EQ(sha256_detail::sha256_with(p.fn, input), openssl_digest(input)) << p.name << " " << offset;
        }
    }
}

TEST(Sha256, SingleBlockFunctionsAgree) {
    // One block compressed from an arbitrary state, through the public
    // function and each path; the multi-block run must equal repeated calls.
    const std::string data = random_bytes(64 * 5, 5);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    std::uint32_t start[8] = {1, 2, 3, 0xffffffffu, 0x80000000u, 6, 7, 8};

    std::uint32_t reference[8];
    std::memcpy(reference, start, sizeof start);
    // The state is updated in place, so each block starts from the result of the one before; that
    // is why every run below works on a fresh copy of start.
    for (int i = 0; i < 5; ++i) sha256_detail::sha256_block_portable(reference, bytes + 64 * i);

    std::uint32_t via_public[8];
    std::memcpy(via_public, start, sizeof start);
    for (int i = 0; i < 5; ++i) sha256_block(via_public, bytes + 64 * i);
    EXPECT_EQ(0, std::memcmp(reference, via_public, sizeof reference));

    for (const auto& p : paths()) {
        std::uint32_t multi[8];
        std::memcpy(multi, start, sizeof start);
        p.fn(multi, bytes, 5);
        EXPECT_EQ(0, std::memcmp(reference, multi, sizeof reference)) << p.name;
    }
    // paths() holds only the multi-block functions, so the single-block SHA-NI function needs its
    // own processor check.
    if (sha256_detail::sha256_shani_available()) {
        std::uint32_t single[8];
        std::memcpy(single, start, sizeof start);
        for (int i = 0; i < 5; ++i) sha256_detail::sha256_block_shani(single, bytes + 64 * i);
        EXPECT_EQ(0, std::memcmp(reference, single, sizeof reference));
    }
}

using ManyFn = void (*)(std::span<const std::string_view>, std::span<Sha256Digest>);

// Each set's slices start at different offsets of one random buffer, so no
// two are equal and most are unaligned; every digest must be the one-stream
// digest of its own slice, whichever lane took it and whenever.
void expect_many_matches_one_stream(ManyFn many, const char* path) {
    struct SliceSet {
        const char* name;
        std::vector<std::size_t> lengths;
    };
    std::vector<SliceSet> sets = {
        {"none", {}},
        {"one slice", {1000}},
        {"one empty slice", {0}},
        {"padding edges", {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128}},
        {"padding edges, longest first", {128, 127, 120, 119, 65, 64, 63, 56, 55, 1, 0}},
        {"equal lengths ending together", {192, 192, 192, 192, 192, 192, 192}},
        {"a message's nested slices", {25600, 24576, 12288, 11264, 3072, 2900, 1100, 700, 300}},
        {"large beside small", {3, 1 << 20, 100, 64, 5000, 0, 129, 70000, 56}},
        {"two", {4096, 64}},
    };
    std::mt19937 gen(11);
    SliceSet mixed{"many mixed lengths", {}};
    for (int i = 0; i < 45; ++i) mixed.lengths.push_back(std::uniform_int_distribution<std::size_t>(0, 3000)(gen));
    sets.push_back(mixed);

    // The 64 spare bytes cover the largest start offset, 63, in front of the longest slice of 1 <<
    // 20 bytes.
    const std::string buffer = random_bytes((1 << 20) + 64, 23);
    for (const SliceSet& set : sets) {
        std::vector<std::string_view> slices;
        for (std::size_t i = 0; i < set.lengths.size(); ++i) {
            // 13 shares no factor with 64, so offsets repeat only after 64 slices: 0, 13, 26, 39,
            // 52, 1 and so on. The longest set has 45.
            slices.emplace_back(buffer.data() + (i * 13) % 64, set.lengths[i]);
        }
        // Sized beforehand, because a span cannot grow the vector; digests[i] belongs to
        // slices[i].
        std::vector<Sha256Digest> digests(slices.size());
        many(slices, digests);
        for (std::size_t i = 0; i < slices.size(); ++i) {
            EXPECT_EQ(digests[i], sha256(slices[i]))
                << path << ", " << set.name << ", slice " << i << " of " << slices[i].size() << " bytes";
        }
    }
}

TEST(Sha256Many, ShaniLanesMatchOneStream) {
    // GTEST_SKIP returns from the test, so the SHA-NI function is not reached on a processor
    // without it.
    if (!sha256_detail::sha256_shani_available()) GTEST_SKIP() << "no SHA extensions on this processor";
    expect_many_matches_one_stream(&sha256_detail::sha256_many_shani, "shani");
}

TEST(Sha256Many, PortableAndChosenPathsMatchOneStream) {
    expect_many_matches_one_stream(&sha256_detail::sha256_many_portable, "portable");
    expect_many_matches_one_stream(&sha256_many, "chosen");
}

TEST(Sha256, DigestHexIsLowerCaseHighNibbleFirst) {
    Sha256Digest digest{};
    // 0x0F must give 0f, which shows that the leading zero is kept and the high nibble comes
    // first; byte 31 lands at characters 62 and 63.
    digest[0] = 0xAB;
    digest[1] = 0x0F;
    digest[31] = 0xF0;
    const std::string hex = digest_hex(digest);
    ASSERT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.substr(0, 4), "ab0f");
    EXPECT_EQ(hex.substr(62), "f0");
}

}  // namespace
}  // namespace tarnwick
