#include <cstdint>
#include <malloc.h>
#include <sys/mman.h>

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

void release_free_memory() noexcept { (void)::malloc_trim(0); }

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
