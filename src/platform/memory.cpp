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

}  // namespace tarnwick::platform
