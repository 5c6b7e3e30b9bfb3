// What the heap count costs each allocation: operator new and delete of small
// and larger blocks with no count open (every allocation outside a
// record's render), with one open (every allocation inside it), and malloc
// and free, which pass no count at all, as the floor.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/platform.h"

namespace {

enum class Mode { plain_malloc, count_closed, count_open };

// A batch of blocks alive at once, freed in the order a parse lets go of its
// strings, so that the allocator's caches behave as they do there. The batch
// stays under the allocator's trim bound, so that no iteration gives pages
// back to the system and faults them in again.
void run(benchmark::State& state, Mode mode) {
    const auto size = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t batch = 64;
    std::vector<void*> blocks(batch);
    std::unique_ptr<tarnwick::platform::HeapCount> count;
    if (mode == Mode::count_open) count = std::make_unique<tarnwick::platform::HeapCount>();
    for (auto _ : state) {
        for (void*& block : blocks) {
            block = mode == Mode::plain_malloc ? std::malloc(size) : ::operator new(size);
            benchmark::DoNotOptimize(block);
        }
        for (void* block : blocks) {
            if (mode == Mode::plain_malloc) {
                std::free(block);
            } else {
                ::operator delete(block);
            }
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
    if (count) benchmark::DoNotOptimize(count->peak());
}

void BM_MallocFree(benchmark::State& state) { run(state, Mode::plain_malloc); }
void BM_NewDeleteNoCount(benchmark::State& state) { run(state, Mode::count_closed); }
void BM_NewDeleteCounted(benchmark::State& state) { run(state, Mode::count_open); }

BENCHMARK(BM_MallocFree)->Arg(32)->Arg(1024);
BENCHMARK(BM_NewDeleteNoCount)->Arg(32)->Arg(1024);
BENCHMARK(BM_NewDeleteCounted)->Arg(32)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
