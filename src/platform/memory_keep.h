// Large blocks kept for the thread that allocated them.
//
// A block of a megabyte or more (a decoded attachment, a record's buffer, a
// parse's tables of a large record) is a mapping of its own, and each fresh
// one is pages the kernel clears as they are first touched. Records of the
// same shape ask for blocks of the same sizes, one record after another on
// the same worker, so a freed block goes back to the thread that allocated
// it, whichever thread frees it, and that thread's next request it fits
// takes it with its pages already in. A block no keep has room for is
// unmapped at once, and a thread's keep goes when the thread ends or calls
// release_free_memory, so what is kept stays within a few blocks a thread.
//
// BlockKeeps is the bookkeeping alone, over blocks it neither maps nor
// touches, so that it can be tested with made-up addresses; memory.cpp keeps
// one for the program and maps the blocks.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

// Set in a build whose allocator is a sanitizer's own: there glibc's heap
// holds nothing of the program's, and is never asked to trim or count.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARNWICK_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TARNWICK_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace tarnwick::platform {

// The smallest block that is mapped on its own and may be kept.
inline constexpr std::size_t kept_block_min_bytes = std::size_t{1} << 20;
// Every such block starts on a page, which serves any alignment up to it.
inline constexpr std::size_t kept_block_alignment = 4096;

struct KeptBlock {
    void* data = nullptr;
    std::size_t size = 0;
};

class BlockKeeps {
public:
    // Threads with a keep at once; a thread beyond them maps and unmaps its
    // blocks as glibc would.
    static constexpr unsigned max_owners = 64;
    // Blocks in use that are tracked at once; beyond them a block comes from
    // the allocator's pools.
    static constexpr std::size_t max_live = 1024;
    // Blocks one keep holds: a record's few large buffers and what a growing
    // table left behind, doubled.
    static constexpr std::size_t max_kept = 8;
    static constexpr unsigned none = ~0U;

    // `kept_bytes`: the most one keep holds.
    explicit constexpr BlockKeeps(std::size_t kept_bytes) noexcept : kept_bytes_(kept_bytes) {}
    BlockKeeps(const BlockKeeps&) = delete;
    BlockKeeps& operator=(const BlockKeeps&) = delete;

    // A keep for a thread, or `none` when every one is taken.
    unsigned claim_owner() noexcept;
    // The owner's thread ends: its kept blocks go into `out` (the count is
    // returned) to be unmapped, and its blocks still in use are unmapped when
    // let go of. The number may be claimed again.
    std::size_t retire_owner(unsigned owner, KeptBlock (&out)[max_kept]) noexcept;
    // The owner's kept blocks, into `out` to be unmapped; the keep is empty.
    std::size_t drain(unsigned owner, KeptBlock (&out)[max_kept]) noexcept;

    // The smallest kept block of `owner` that holds `size` bytes without
    // wasting more than half as much again, now in use; none (data null)
    // otherwise. The waste is bounded because the heap count charges a block
    // at its whole size.
    KeptBlock take(unsigned owner, std::size_t size) noexcept;
    // A freshly mapped block of `owner`, tracked from now on; false when
    // max_live blocks are already tracked.
    bool track(unsigned owner, KeptBlock block) noexcept;

    struct Released {
        bool tracked = false;  // the block is one of these; otherwise not known here
        bool kept = false;     // kept for its owner; otherwise the caller unmaps it
        std::size_t size = 0;
    };
    // Lets go of a block in use, on any thread.
    Released release(void* data) noexcept;

    // Whether any block is tracked: a free of any other pointer need not look.
    bool any_live() const noexcept { return live_count_.load(std::memory_order_relaxed) != 0; }
    std::size_t kept_bytes(unsigned owner) const noexcept;

private:
    struct Live {
        void* data;
        std::size_t size;
        unsigned owner;
    };
    struct Keep {
        bool claimed;
        std::size_t count;
        std::size_t bytes;
        KeptBlock blocks[max_kept];
    };

    std::size_t empty_keep(Keep& keep, KeptBlock (&out)[max_kept]) noexcept;

    const std::size_t kept_bytes_;
    mutable std::mutex mutex_;
    std::atomic<std::size_t> live_count_{0};
    std::size_t live_size_ = 0;
    Live live_[max_live]{};
    Keep keeps_[max_owners]{};
};

// This thread's large blocks, for operator new and delete: a block of at
// least kept_block_min_bytes from this thread's keep or freshly mapped, or
// null where the allocator's pools must serve it (the mapping failed, or
// nothing is left to track it with); `size` becomes the block's whole size.
void* allocate_kept_block(std::size_t& size) noexcept;
// Lets go of `data` if it is a block of allocate_kept_block, with its size;
// false for any other pointer.
bool release_kept_block(void* data, std::size_t& size) noexcept;
// What this thread's keep holds.
std::size_t thread_kept_bytes() noexcept;

}  // namespace tarnwick::platform
