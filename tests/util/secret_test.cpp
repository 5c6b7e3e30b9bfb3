/*
 * Checks that Secret keeps its bytes through growth, copies and moves, and that adopting and
 * truncating zero the bytes left behind. The wipe tests hold a raw pointer across the operation
 * and read the memory again, which works only while that buffer is still in use.
 */
#include <gtest/gtest.h>

#include "util/secret.h"

namespace tarnwick {
namespace {

TEST(Secret, KeepsItsBytesAcrossGrowthCopiesAndMoves) {
    const std::string long_text(1000, 'k');
    Secret secret;
    for (char c : long_text) secret.push_back(c);  // many reallocations
    // The explicit length carries the NUL into the view; a plain C string would end before it.
    secret.append(std::string_view("\0z", 2));
    ASSERT_EQ(secret.size(), 1002u);
    EXPECT_EQ(secret.view().substr(0, 1000), long_text);
    EXPECT_EQ(secret.view().substr(1000), std::string_view("\0z", 2));

    Secret copy(secret);
    EXPECT_EQ(copy, secret);
    Secret moved(std::move(copy));
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from state is part of the contract
    EXPECT_EQ(moved, secret);

    Secret assigned("short");
    assigned = std::move(moved);
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(assigned, secret);

    assigned.clear();
    EXPECT_TRUE(assigned.empty());
    EXPECT_STREQ(assigned.c_str(), "");
}

TEST(Secret, AdoptEmptiesAndWipesTheSource) {
    // In libstdc++ a string of 15 characters still fits the inline buffer and one of 16 goes to
    // the heap.
    for (std::size_t length : {3u, 15u, 16u, 4096u}) {
        std::string text(length, 'p');
        const char* inline_or_heap = text.data();
        Secret secret = Secret::adopt(std::move(text));
        EXPECT_EQ(secret.view(), std::string(length, 'p'));
        EXPECT_TRUE(text.empty());  // NOLINT(bugprone-use-after-move)
        // When the pointer differs, the old buffer no longer belongs to text and may be freed, so
        // it is not read.
        if (text.data() == inline_or_heap) {
            // The bytes stayed in the source's own inline buffer: they must be gone.
            for (std::size_t i = 0; i < text.capacity(); ++i) EXPECT_EQ(text.data()[i], '\0');
        }
    }
}

TEST(Secret, ReserveKeepsLaterAppendsInPlace) {
    Secret secret;
    secret.reserve(64);
    const char* before = secret.c_str();
    for (int i = 0; i < 64; ++i) secret.push_back('x');
    EXPECT_EQ(secret.c_str(), before);
    EXPECT_EQ(secret.size(), 64u);
}

TEST(Secret, TruncateWipesTheBytesItDrops) {
    Secret secret("token\r\n\r\n");
    // Reserve before taking the pointer, since it may move the bytes.
    secret.reserve(64);
    const char* bytes = secret.c_str();
    secret.truncate(5);
    EXPECT_EQ(secret.view(), "token");
    EXPECT_EQ(secret.c_str(), bytes);  // same buffer: the dropped bytes are still there to look at
    for (std::size_t i = 5; i < 9; ++i) EXPECT_EQ(bytes[i], '\0') << i;
    // A length beyond the content changes nothing and does not pad.
    secret.truncate(99);
    EXPECT_EQ(secret.view(), "token");
}

}  // namespace
}  // namespace tarnwick
