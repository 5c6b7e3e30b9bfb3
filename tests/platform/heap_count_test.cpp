#include <malloc.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZER_ALLOCATOR 1
#endif

namespace tarnwick::platform {
namespace {

// Keeps the compiler from leaving out an allocation whose block is never read.
void escape(const void* block) { asm volatile("" : : "g"(block) : "memory"); }

constexpr std::int64_t MiB = 1 << 20;

TEST(HeapCount, CountsInThisBuild) {
    // A build whose allocator cannot be counted would leave every record's
    // figure at 0 and the record run's allowance blind to what parses hold.
    ASSERT_TRUE(heap_count_available());
    const HeapCount count;
    auto block = std::make_unique<char[]>(MiB);
    escape(block.get());
    EXPECT_GE(count.live(), MiB);
}

TEST(HeapCount, FollowsBlocksAllocatedAndFreedWithTheirPeak) {
    const HeapCount count;
    EXPECT_EQ(count.peak(), 0u);
    std::vector<std::unique_ptr<std::string>> texts;
    for (int i = 0; i < 1000; ++i) {
        texts.push_back(std::make_unique<std::string>(1000 + i, 'x'));
        escape(texts.back()->data());
    }
    // Each text's bytes and its string object, besides the vector's buffer.
    const std::int64_t least = 1000 * (1000 + 499 + static_cast<std::int64_t>(sizeof(std::string)));
    EXPECT_GE(count.live(), least);
    EXPECT_LT(count.live(), 2 * least);
    const std::int64_t held = count.live();
    texts.clear();
    texts.shrink_to_fit();
    EXPECT_EQ(count.live(), 0);
    EXPECT_GE(count.peak(), static_cast<std::uint64_t>(held));
}

TEST(HeapCount, EveryFormOfNewAndDeleteCounts) {
    struct alignas(256) Wide {
        char bytes[4096];
    };
    const HeapCount count;
    {
        auto* single = new std::uint64_t[512];
        auto* aligned = new Wide;
        auto* aligned_array = new Wide[4];
        auto* quiet = new (std::nothrow) char[8192];
        auto* quiet_aligned = new (std::nothrow) Wide;
        for (const void* block : {static_cast<const void*>(single), static_cast<const void*>(aligned),
                                  static_cast<const void*>(aligned_array), static_cast<const void*>(quiet),
                                  static_cast<const void*>(quiet_aligned)}) {
            escape(block);
        }
        EXPECT_GE(count.live(), 512 * 8 + 4096 + 4 * 4096 + 8192 + 4096);
        delete[] single;
        delete aligned;
        delete[] aligned_array;
        delete[] quiet;
        ::operator delete(quiet_aligned, std::align_val_t{alignof(Wide)}, std::nothrow);
    }
    EXPECT_EQ(count.live(), 0);
}

TEST(HeapCount, CountsNestAndTheOuterSeesTheInnerPeak) {
    const HeapCount outer;
    auto kept = std::make_unique<char[]>(MiB);
    escape(kept.get());
    std::uint64_t inner_peak = 0;
    {
        const HeapCount inner;
        auto passing = std::make_unique<char[]>(4 * MiB);
        escape(passing.get());
        passing.reset();
        inner_peak = inner.peak();
        EXPECT_EQ(inner.live(), 0);
    }
    EXPECT_GE(inner_peak, static_cast<std::uint64_t>(4 * MiB));
    EXPECT_LT(inner_peak, static_cast<std::uint64_t>(5 * MiB));
    EXPECT_GE(outer.peak(), static_cast<std::uint64_t>(5 * MiB));
    EXPECT_GE(outer.live(), MiB);
    EXPECT_LT(outer.live(), 2 * MiB);
}

TEST(HeapCount, AnotherThreadsBlocksAreItsOwn) {
    const HeapCount count;
    std::unique_ptr<char[]> handed;
    std::thread other([&] {
        const HeapCount theirs;
        auto own = std::make_unique<char[]>(8 * MiB);
        escape(own.get());
        handed = std::make_unique<char[]>(2 * MiB);
        escape(handed.get());
        EXPECT_GE(theirs.live(), 10 * MiB);
    });
    other.join();
    // Only the thread's own bookkeeping is this thread's.
    EXPECT_LT(count.peak(), static_cast<std::uint64_t>(MiB));
    // A block made elsewhere and freed here lowers this thread's count: what
    // a record lets go of of another's is not its own.
    const std::int64_t before = count.live();
    handed.reset();
    EXPECT_LE(count.live(), before - 2 * MiB);
}

TEST(HeapCount, AgreesWithTheAllocatorsOwnFigures) {
#ifdef SANITIZER_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator keeps no glibc figures";
#else
    // glibc's figures count each block with its header, and blocks from its
    // own mapping apart; the count takes each block's usable size. Blocks
    // cached for this thread after earlier tests are in use to glibc, so a
    // little may come from there unseen by its figures. A block of a
    // megabyte or more is a mapping of the program's own, outside them.
    std::vector<std::string> texts;
    texts.reserve(20'000);
    const struct mallinfo2 before = ::mallinfo2();
    const HeapCount count;
    for (int i = 0; i < 20'000; ++i) texts.emplace_back(static_cast<std::size_t>(40 + i % 400), 'y');
    auto large = std::make_unique<char[]>(8 * MiB);
    escape(large.get());
    const struct mallinfo2 after = ::mallinfo2();
    const auto allocator_delta = static_cast<std::int64_t>((after.uordblks + after.hblkhd) -
                                                           (before.uordblks + before.hblkhd)) +
                                 8 * MiB;
    const std::int64_t cached = 256 << 10;
    EXPECT_LE(count.live(), allocator_delta + cached);
    EXPECT_GE(count.live(), allocator_delta - 16 * 20'001 - cached);
    EXPECT_GE(count.live(), 8 * MiB + 20'000 * 240);
#endif
}

}  // namespace
}  // namespace tarnwick::platform
