// The heap count: every block the program allocates or frees through
// operator new and delete passes one test of a thread-local depth, and only
// while a count is open on that thread is the block's size asked of the
// allocator and added or taken off.
//
// A build with AddressSanitizer or ThreadSanitizer keeps the sanitizer's own
// operator new and delete, which check that each block is freed the way it
// was allocated; there the sanitizer's allocator reports each block through
// its allocation hooks instead, with the size that was asked for.
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <new>

#include "platform/memory_keep.h"
#include "platform/platform.h"

namespace tarnwick::platform {
namespace {

// Trivial, so that reaching it takes no initialisation check on any thread.
struct ThreadHeap {
    std::int64_t live;
    std::int64_t peak;
    unsigned depth;
};
constinit thread_local ThreadHeap thread_heap{0, 0, 0};

inline void count_allocated(std::size_t size) noexcept {
    ThreadHeap& heap = thread_heap;
    heap.live += static_cast<std::int64_t>(size);
    if (heap.live > heap.peak) heap.peak = heap.live;
}

inline void count_freed(std::size_t size) noexcept { thread_heap.live -= static_cast<std::int64_t>(size); }

}  // namespace
}  // namespace tarnwick::platform

#ifdef TARNWICK_SANITIZER_ALLOCATOR

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* block);

namespace tarnwick::platform {
namespace {

void on_sanitizer_malloc(const volatile void* block, std::size_t size) {
    if (block != nullptr && thread_heap.depth != 0) count_allocated(size);
}

// Called before the block is let go of, so its size can still be asked.
void on_sanitizer_free(const volatile void* block) {
    if (block != nullptr && thread_heap.depth != 0) count_freed(__sanitizer_get_allocated_size(block));
}

bool install_hooks() noexcept {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_sanitizer_malloc, on_sanitizer_free) != 0;
    return installed;
}

}  // namespace

bool heap_count_available() noexcept { return install_hooks(); }

}  // namespace tarnwick::platform

#else

namespace tarnwick::platform {
namespace {

inline void* counted(void* block) noexcept {
    if (block != nullptr && thread_heap.depth != 0) count_allocated(::malloc_usable_size(block));
    return block;
}

// A block of several megabytes (a large report as it doubles, a decoded
// part, a parse's tables of a large record) is fresh pages wherever the
// allocator maps it or extends a pool for it, and faulted in 4 KiB at a time
// costs up to ten microseconds a page where the machine is virtual: a
// 47 MB JSON report took 31,000 faults, half its record's time. Smaller
// blocks are left alone, as advise_huge_pages leaves them, without a call.
constexpr std::size_t huge_page_block_bytes = std::size_t{4} << 20;

inline void* advised(void* block, std::size_t size) noexcept {
    if (size >= huge_page_block_bytes) advise_huge_pages(block, size);
    return block;
}

inline void release_pooled(void* block) noexcept {
    if (block != nullptr && thread_heap.depth != 0) count_freed(::malloc_usable_size(block));
    std::free(block);
}

inline void release(void* block) noexcept {
    std::size_t size = 0;
    // Only a block that starts on a page may be a kept one: most pass by
    // without a call.
    const bool on_page = (reinterpret_cast<std::uintptr_t>(block) & (kept_block_alignment - 1)) == 0;
    if (on_page && block != nullptr && release_kept_block(block, size)) {
        if (thread_heap.depth != 0) count_freed(size);
        return;
    }
    release_pooled(block);
}

// A block asked for with fewer bytes than a kept one is never one: most
// frees are sized and pass by without a look.
inline void release(void* block, std::size_t asked) noexcept {
    if (asked < kept_block_min_bytes) {
        release_pooled(block);
    } else {
        release(block);
    }
}

// A block of its own mapping, reused from this thread's keep where one fits;
// null where the pools must serve it.
inline void* allocate_kept(std::size_t size) noexcept {
    void* block = allocate_kept_block(size);
    if (block != nullptr && thread_heap.depth != 0) count_allocated(size);
    return block;
}

void* allocate(std::size_t size) {
    if (size == 0) size = 1;
    if (size >= kept_block_min_bytes) {
        if (void* block = allocate_kept(size)) return block;
    }
    for (;;) {
        if (void* block = std::malloc(size)) return counted(advised(block, size));
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void* allocate(std::size_t size, std::align_val_t alignment) {
    const auto align = static_cast<std::size_t>(alignment);
    // Decided on the size asked for, which a sized delete passes back.
    if (size >= kept_block_min_bytes && align <= kept_block_alignment) {
        if (void* block = allocate_kept(size)) return block;
    }
    // aligned_alloc wants a whole number of alignments.
    size = size == 0 ? align : (size + align - 1) & ~(align - 1);
    for (;;) {
        if (void* block = std::aligned_alloc(align, size)) return counted(advised(block, size));
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

template <typename... Alignment>
void* allocate_or_null(std::size_t size, Alignment... alignment) noexcept {
    try {
        return allocate(size, alignment...);
    } catch (...) {
        return nullptr;
    }
}

bool install_hooks() noexcept { return true; }

}  // namespace

bool heap_count_available() noexcept { return true; }

}  // namespace tarnwick::platform

// The replaceable global allocation functions, every form of them, so that
// no block is allocated by one form and freed uncounted by another.
void* operator new(std::size_t size) { return tarnwick::platform::allocate(size); }
void* operator new[](std::size_t size) { return tarnwick::platform::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return tarnwick::platform::allocate_or_null(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return tarnwick::platform::allocate_or_null(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return tarnwick::platform::allocate(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return tarnwick::platform::allocate(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return tarnwick::platform::allocate_or_null(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return tarnwick::platform::allocate_or_null(size, alignment);
}

void operator delete(void* block) noexcept { tarnwick::platform::release(block); }
void operator delete[](void* block) noexcept { tarnwick::platform::release(block); }
void operator delete(void* block, std::size_t size) noexcept { tarnwick::platform::release(block, size); }
void operator delete[](void* block, std::size_t size) noexcept { tarnwick::platform::release(block, size); }
void operator delete(void* block, const std::nothrow_t&) noexcept { tarnwick::platform::release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { tarnwick::platform::release(block); }
void operator delete(void* block, std::align_val_t) noexcept { tarnwick::platform::release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { tarnwick::platform::release(block); }
void operator delete(void* block, std::size_t size, std::align_val_t) noexcept {
    tarnwick::platform::release(block, size);
}
void operator delete[](void* block, std::size_t size, std::align_val_t) noexcept {
    tarnwick::platform::release(block, size);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    tarnwick::platform::release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    tarnwick::platform::release(block);
}

#endif

namespace tarnwick::platform {

HeapCount::HeapCount() noexcept {
    (void)install_hooks();
    ThreadHeap& heap = thread_heap;
    base_ = heap.live;
    outer_peak_ = heap.peak;
    heap.peak = heap.live;
    ++heap.depth;
}

HeapCount::~HeapCount() {
    ThreadHeap& heap = thread_heap;
    if (heap.peak < outer_peak_) heap.peak = outer_peak_;
    if (--heap.depth == 0) heap = ThreadHeap{0, 0, 0};
}

std::uint64_t HeapCount::peak() const noexcept {
    const std::int64_t peak = thread_heap.peak - base_;
    return peak > 0 ? static_cast<std::uint64_t>(peak) : 0;
}

std::int64_t HeapCount::live() const noexcept { return thread_heap.live - base_; }

}  // namespace tarnwick::platform
