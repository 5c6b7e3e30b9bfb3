#include <cstdint>
#include <malloc.h>
#include <sys/mman.h>

#include "platform/memory_keep.h"
#include "platform/platform.h"

namespace tarnwick::platform {

void advise_huge_pages(void* data, std::size_t size) noexcept {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (size < 2 * kHuge) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (start + size) & ~(kHuge - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// glibc starts by mapping every block over 128 KiB on its own and trimming
// any pool whose free top passes 128 KiB, and raises both bounds only once a
// mapped block is freed, up to a 32 MiB mapping bound with twice that as the
// trim bound. Records that never free a mapped block (a parse or analysis
// that frees a few hundred kB at a time) kept the first bounds: each record
// had its pages given back and faulted them in afresh, about a hundred pages
// a record of HTML analysed, at up to ten microseconds a page where the
// machine is virtual. These are the bounds the rule would reach: a block
// under 32 MiB comes from a pool and is reused there, and a larger one is
// still mapped on its own and goes back to the system when freed.
void keep_freed_memory() noexcept {
    constexpr int kMappedBlockBytes = static_cast<int>(mapped_block_bytes);
    (void)::mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
    (void)::mallopt(M_TRIM_THRESHOLD, 2 * kMappedBlockBytes);
}

}  // namespace tarnwick::platform

// ---- Large blocks kept for their threads ----
namespace tarnwick::platform {

unsigned BlockKeeps::claim_owner() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (unsigned owner = 0; owner < max_owners; ++owner) {
        if (!keeps_[owner].claimed) {
            keeps_[owner] = Keep{};
            keeps_[owner].claimed = true;
            return owner;
        }
    }
    return none;
}

std::size_t BlockKeeps::empty_keep(Keep& keep, KeptBlock (&out)[max_kept]) noexcept {
    const std::size_t count = keep.count;
    for (std::size_t i = 0; i < count; ++i) out[i] = keep.blocks[i];
    keep.count = 0;
    keep.bytes = 0;
    return count;
}

std::size_t BlockKeeps::retire_owner(unsigned owner, KeptBlock (&out)[max_kept]) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < live_size_; ++i) {
        if (live_[i].owner == owner) live_[i].owner = none;
    }
    const std::size_t count = empty_keep(keeps_[owner], out);
    keeps_[owner].claimed = false;
    return count;
}

std::size_t BlockKeeps::drain(unsigned owner, KeptBlock (&out)[max_kept]) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    return empty_keep(keeps_[owner], out);
}

KeptBlock BlockKeeps::take(unsigned owner, std::size_t size) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (live_size_ == max_live) return {};
    Keep& keep = keeps_[owner];
    std::size_t best = max_kept;
    for (std::size_t i = 0; i < keep.count; ++i) {
        const std::size_t have = keep.blocks[i].size;
        if (have < size || have - size > size / 2) continue;
        if (best == max_kept || have < keep.blocks[best].size) best = i;
    }
    if (best == max_kept) return {};
    const KeptBlock block = keep.blocks[best];
    keep.blocks[best] = keep.blocks[--keep.count];
    keep.bytes -= block.size;
    live_[live_size_++] = Live{block.data, block.size, owner};
    live_count_.store(live_size_, std::memory_order_relaxed);
    return block;
}

bool BlockKeeps::track(unsigned owner, KeptBlock block) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (live_size_ == max_live) return false;
    live_[live_size_++] = Live{block.data, block.size, owner};
    live_count_.store(live_size_, std::memory_order_relaxed);
    return true;
}

BlockKeeps::Released BlockKeeps::release(void* data) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::size_t i = 0;
    while (i < live_size_ && live_[i].data != data) ++i;
    if (i == live_size_) return {};
    const Live block = live_[i];
    live_[i] = live_[--live_size_];
    live_count_.store(live_size_, std::memory_order_relaxed);
    Released released{true, false, block.size};
    if (block.owner == none) return released;
    Keep& keep = keeps_[block.owner];
    if (keep.count < max_kept && keep.bytes + block.size <= kept_bytes_) {
        keep.blocks[keep.count++] = KeptBlock{block.data, block.size};
        keep.bytes += block.size;
        released.kept = true;
    }
    return released;
}

std::size_t BlockKeeps::kept_bytes(unsigned owner) const noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    return keeps_[owner].bytes;
}

namespace {

// Two of glibc's mapping bounds, the most its pools keep free at their top.
constinit BlockKeeps program_keeps(2 * mapped_block_bytes);

struct ThreadKeep {
    unsigned owner;
    bool retired;  // the thread is ending: its blocks come from the pools
};
constinit thread_local ThreadKeep thread_keep{BlockKeeps::none, false};

// Constructed on a thread's first large block, so that its end empties the
// keep; threads that never allocate one pay nothing.
struct KeepRetirement {
    ~KeepRetirement() {
        thread_keep.retired = true;
        if (thread_keep.owner == BlockKeeps::none) return;
        KeptBlock blocks[BlockKeeps::max_kept];
        const std::size_t count = program_keeps.retire_owner(thread_keep.owner, blocks);
        thread_keep.owner = BlockKeeps::none;
        for (std::size_t i = 0; i < count; ++i) (void)::munmap(blocks[i].data, blocks[i].size);
    }
};

unsigned this_thread_owner() noexcept {
    ThreadKeep& keep = thread_keep;
    if (keep.owner != BlockKeeps::none || keep.retired) return keep.owner;
    keep.owner = program_keeps.claim_owner();
    if (keep.owner != BlockKeeps::none) {
        static thread_local KeepRetirement retirement;
        (void)&retirement;
    }
    return keep.owner;
}

constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Blocks from this size start on a huge-page boundary, as the kernel backs
// only whole aligned 2 MiB with a huge page.
constexpr std::size_t kHugeAlignedBytes = std::size_t{4} << 20;

void* map_block(std::size_t size) noexcept {
    const std::size_t extra = size >= kHugeAlignedBytes ? kHugePage : 0;
    void* mapped = ::mmap(nullptr, size + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    auto start = reinterpret_cast<std::uintptr_t>(mapped);
    if (extra > 0) {
        const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
        if (aligned > start) (void)::munmap(mapped, aligned - start);
        const std::uintptr_t end = start + size + extra;
        if (end > aligned + size) (void)::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
        start = aligned;
        advise_huge_pages(reinterpret_cast<void*>(start), size);
    }
    return reinterpret_cast<void*>(start);
}

}  // namespace

void* allocate_kept_block(std::size_t& size) noexcept {
    const unsigned owner = this_thread_owner();
    if (owner == BlockKeeps::none) return nullptr;
    const std::size_t whole = (size + kPage - 1) & ~(kPage - 1);
    if (const KeptBlock kept = program_keeps.take(owner, whole); kept.data != nullptr) {
        size = kept.size;
        return kept.data;
    }
    void* data = map_block(whole);
    if (data == nullptr) return nullptr;
    if (!program_keeps.track(owner, KeptBlock{data, whole})) {
        (void)::munmap(data, whole);
        return nullptr;
    }
    size = whole;
    return data;
}

bool release_kept_block(void* data, std::size_t& size) noexcept {
    if ((reinterpret_cast<std::uintptr_t>(data) & (kPage - 1)) != 0 || !program_keeps.any_live()) return false;
    const BlockKeeps::Released released = program_keeps.release(data);
    if (!released.tracked) return false;
    size = released.size;
    if (!released.kept) (void)::munmap(data, released.size);
    return true;
}

std::size_t thread_kept_bytes() noexcept {
    const unsigned owner = thread_keep.owner;
    return owner == BlockKeeps::none ? 0 : program_keeps.kept_bytes(owner);
}

// The pools' free pages go back whichever thread asks; of the keeps, only
// this thread's, so that the workers that keep theirs for the next large
// record are not left to fault them in afresh.
void release_free_memory() noexcept {
    if (const unsigned owner = thread_keep.owner; owner != BlockKeeps::none) {
        KeptBlock blocks[BlockKeeps::max_kept];
        const std::size_t count = program_keeps.drain(owner, blocks);
        for (std::size_t i = 0; i < count; ++i) (void)::munmap(blocks[i].data, blocks[i].size);
    }
#ifndef TARNWICK_SANITIZER_ALLOCATOR
    // Under a sanitizer glibc's arenas were never set up, and setting them up
    // from several threads at once is a race inside glibc.
    (void)::malloc_trim(0);
#endif
}

}  // namespace tarnwick::platform
