#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/memory_keep.h"
#include "platform/platform.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZER_ALLOCATOR 1
#endif

namespace tarnwick::platform {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

// Made-up addresses: the bookkeeping never touches a block.
void* at(std::uintptr_t n) { return reinterpret_cast<void*>(n << 24); }

KeptBlock block(std::uintptr_t n, std::size_t size) { return KeptBlock{at(n), size}; }

TEST(BlockKeeps, AFreedBlockGoesBackToTheThreadThatAllocatedItForTheNextThatFits) {
    BlockKeeps keeps(64 * MiB);
    const unsigned worker = keeps.claim_owner();
    const unsigned other = keeps.claim_owner();
    ASSERT_NE(worker, BlockKeeps::none);
    ASSERT_NE(other, worker);
    ASSERT_TRUE(keeps.track(worker, block(1, 20 * MiB)));
    ASSERT_TRUE(keeps.track(worker, block(2, 5 * MiB)));
    EXPECT_TRUE(keeps.any_live());
    // Let go of on whatever thread: the bookkeeping does not ask which.
    EXPECT_TRUE(keeps.release(at(1)).kept);
    EXPECT_TRUE(keeps.release(at(2)).kept);
    EXPECT_FALSE(keeps.any_live());
    EXPECT_EQ(keeps.kept_bytes(worker), 25 * MiB);
    EXPECT_EQ(keeps.kept_bytes(other), 0u);

    EXPECT_EQ(keeps.take(other, 20 * MiB).data, nullptr) << "another thread's keep";
    struct Ask {
        std::size_t size;
        void* expected;
    };
    // The smallest that holds it, and none that would waste over half the
    // size again: the heap count charges the whole block.
    for (const Ask ask : {Ask{21 * MiB, nullptr}, Ask{3 * MiB, nullptr}, Ask{4 * MiB, at(2)}, Ask{14 * MiB, at(1)}}) {
        const KeptBlock got = keeps.take(worker, ask.size);
        EXPECT_EQ(got.data, ask.expected) << ask.size / MiB << " MiB";
        if (got.data != nullptr) {
            EXPECT_GE(got.size, ask.size);
            EXPECT_TRUE(keeps.release(got.data).kept);
        }
    }
    // Taken, a block is in use again until it is let go of once more.
    const KeptBlock again = keeps.take(worker, 20 * MiB);
    EXPECT_EQ(again.data, at(1));
    EXPECT_EQ(keeps.kept_bytes(worker), 5 * MiB);
    EXPECT_TRUE(keeps.any_live());
    const BlockKeeps::Released released = keeps.release(at(1));
    EXPECT_TRUE(released.tracked);
    EXPECT_EQ(released.size, 20 * MiB);
}

TEST(BlockKeeps, AKeepHoldsAFewBlocksAndBytesAndTheRestIsUnmapped) {
    BlockKeeps keeps(10 * MiB);
    const unsigned owner = keeps.claim_owner();
    // Over the bytes: a 6 MiB block beside a kept 6 MiB one.
    ASSERT_TRUE(keeps.track(owner, block(1, 6 * MiB)));
    ASSERT_TRUE(keeps.track(owner, block(2, 6 * MiB)));
    EXPECT_TRUE(keeps.release(at(1)).kept);
    const BlockKeeps::Released over = keeps.release(at(2));
    EXPECT_TRUE(over.tracked);
    EXPECT_FALSE(over.kept);
    EXPECT_EQ(keeps.kept_bytes(owner), 6 * MiB);

    // Over the count: small blocks, one more than a keep holds.
    BlockKeeps many(1024 * MiB);
    const unsigned one = many.claim_owner();
    for (std::uintptr_t i = 1; i <= BlockKeeps::max_kept + 1; ++i) ASSERT_TRUE(many.track(one, block(i, MiB)));
    std::size_t kept = 0;
    for (std::uintptr_t i = 1; i <= BlockKeeps::max_kept + 1; ++i) kept += many.release(at(i)).kept ? 1 : 0;
    EXPECT_EQ(kept, BlockKeeps::max_kept);
    EXPECT_EQ(many.kept_bytes(one), BlockKeeps::max_kept * MiB);

    // A run of records asking for ever larger blocks keeps no more than that.
    for (std::uintptr_t i = 100; i < 200; ++i) {
        ASSERT_TRUE(many.track(one, block(i, i * MiB)));
        many.release(at(i));
        EXPECT_LE(many.kept_bytes(one), BlockKeeps::max_kept * 200 * MiB);
    }
    KeptBlock out[BlockKeeps::max_kept];
    EXPECT_EQ(many.drain(one, out), BlockKeeps::max_kept);
    EXPECT_EQ(many.kept_bytes(one), 0u);
}

TEST(BlockKeeps, UnknownBlocksAndThoseOfAnEndedThreadAreNotKept) {
    BlockKeeps keeps(64 * MiB);
    EXPECT_FALSE(keeps.release(at(9)).tracked) << "a block of the pools";
    const unsigned ending = keeps.claim_owner();
    ASSERT_TRUE(keeps.track(ending, block(1, 2 * MiB)));
    ASSERT_TRUE(keeps.track(ending, block(2, 3 * MiB)));
    EXPECT_TRUE(keeps.release(at(1)).kept);
    KeptBlock out[BlockKeeps::max_kept];
    ASSERT_EQ(keeps.retire_owner(ending, out), 1u);
    EXPECT_EQ(out[0].data, at(1));
    // The number goes to the next thread, with an empty keep; the ended
    // thread's block still in use is unmapped when let go of, not kept for
    // the newcomer.
    const unsigned next = keeps.claim_owner();
    EXPECT_EQ(next, ending);
    EXPECT_EQ(keeps.kept_bytes(next), 0u);
    const BlockKeeps::Released late = keeps.release(at(2));
    EXPECT_TRUE(late.tracked);
    EXPECT_FALSE(late.kept);
    EXPECT_EQ(late.size, 3 * MiB);

    // Every keep taken: a further thread has none.
    BlockKeeps full(64 * MiB);
    for (unsigned i = 0; i < BlockKeeps::max_owners; ++i) ASSERT_NE(full.claim_owner(), BlockKeeps::none);
    EXPECT_EQ(full.claim_owner(), BlockKeeps::none);
}

TEST(BlockKeeps, NoMoreBlocksAreTrackedThanItHasRoomFor) {
    BlockKeeps keeps(1024 * MiB);
    const unsigned owner = keeps.claim_owner();
    for (std::uintptr_t i = 1; i <= BlockKeeps::max_live; ++i) ASSERT_TRUE(keeps.track(owner, block(i, MiB)));
    EXPECT_FALSE(keeps.track(owner, block(5000, MiB)));
    EXPECT_TRUE(keeps.release(at(1)).kept);
    // A kept block taken is tracked again, so it needs the room as well.
    ASSERT_TRUE(keeps.track(owner, block(5000, MiB)));
    EXPECT_EQ(keeps.take(owner, MiB).data, nullptr);
    EXPECT_TRUE(keeps.release(at(5000)).tracked);
    EXPECT_EQ(keeps.take(owner, MiB).data, at(1));
}

// The program's keep behind operator new and delete.
#ifndef SANITIZER_ALLOCATOR
void escape(const void* data) { asm volatile("" : : "g"(data) : "memory"); }

TEST(KeptBlocks, ALargeBlockComesBackWithItsPagesWhereverItWasFreed) {
    std::unique_ptr<char[]> handed;
    std::thread worker([&handed] {
        handed = std::make_unique<char[]>(3 * MiB);
        std::memset(handed.get(), 1, 3 * MiB);
    });
    worker.join();
    // Freed here after its thread ended: given back whole, as is one of a
    // thread with no keep.
    handed.reset();

    release_free_memory();
    auto block = std::make_unique<char[]>(3 * MiB);
    std::memset(block.get(), 2, 3 * MiB);
    void* const address = block.get();
    block.reset();
    EXPECT_EQ(thread_kept_bytes(), 3 * MiB);
    // A little smaller, as the next record's buffer may be: the same block,
    // its bytes as they were left.
    // (new without a value: make_unique would clear the bytes looked at.)
    std::unique_ptr<char[]> again(new char[3 * MiB - 5000]);
    escape(again.get());
    EXPECT_EQ(static_cast<void*>(again.get()), address);
    EXPECT_EQ(again[3 * MiB - 5001], 2);
    EXPECT_EQ(thread_kept_bytes(), 0u);

    // Freed on another thread, it comes back to this one's keep.
    std::thread other([&again] { again.reset(); });
    other.join();
    EXPECT_EQ(thread_kept_bytes(), 3 * MiB);
    release_free_memory();
    EXPECT_EQ(thread_kept_bytes(), 0u);
}

TEST(KeptBlocks, EveryFormOfNewAndDeleteTakesAndGivesBackTheSameBlocks) {
    struct alignas(64) Wide {
        char bytes[2 * MiB];
    };
    release_free_memory();
    {
        auto* plain = new char[2 * MiB];
        auto* aligned = new Wide;
        auto* quiet = new (std::nothrow) char[4 * MiB];
        for (const void* data : {static_cast<const void*>(plain), static_cast<const void*>(aligned),
                                 static_cast<const void*>(quiet)}) {
            escape(data);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % kept_block_alignment, 0u);
        }
        delete[] plain;
        delete aligned;
        ::operator delete[](quiet, std::nothrow);
    }
    EXPECT_EQ(thread_kept_bytes(), 8 * MiB);
    {
        // Sized deletes, as the containers free.
        void* one = ::operator new(2 * MiB);
        void* two = ::operator new(2 * MiB, std::align_val_t{64});
        void* three = ::operator new(4 * MiB);
        EXPECT_EQ(thread_kept_bytes(), 0u);
        ::operator delete(one, 2 * MiB);
        ::operator delete(two, 2 * MiB, std::align_val_t{64});
        ::operator delete(three, 4 * MiB);
    }
    EXPECT_EQ(thread_kept_bytes(), 8 * MiB);
    release_free_memory();
}
#endif

}  // namespace
}  // namespace tarnwick::platform
