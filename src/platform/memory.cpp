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

void map_large_allocations(std::size_t bytes) noexcept {
    // Fixing the bound stops the allocator moving its trim bound too; keep
    // that where it would have moved, so that the pools are not shrunk and
    // grown again for every record.
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
    (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * bytes));
}

void release_free_memory() noexcept { (void)::malloc_trim(0); }

}  // namespace tarnwick::platform
