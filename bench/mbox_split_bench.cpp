// Reading and splitting an mbox file: throughput over the file named by
// TARNWICK_BENCH_MBOX, and the process's peak resident memory afterwards.
// bench/mbox_split_bench.sh generates the synthetic files and runs this once
// per size, so each size gets its own peak.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sources/sources.h"

namespace {

// Peak resident set size of this process in MiB (VmHWM), 0 when unknown.
double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0;
}

void BM_MboxSplit(benchmark::State& state) {
    const char* path = std::getenv("TARNWICK_BENCH_MBOX");
    if (path == nullptr || !std::filesystem::is_regular_file(path)) {
        state.SkipWithError("set TARNWICK_BENCH_MBOX to a generated mbox file");
        return;
    }
    tarnwick::SourceRequest request;
    request.kind = tarnwick::SourceKind::mbox;
    request.input_path = path;
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
    std::uint64_t records = 0;
    std::uint64_t raw_bytes = 0;
    for (auto _ : state) {
        records = 0;
        raw_bytes = 0;
        tarnwick::read_mbox(request, [&](tarnwick::SourceRecord&& record) {
            ++records;
            raw_bytes += record.raw.size();
            benchmark::DoNotOptimize(record.raw.data());
            return true;
        });
    }
    state.SetBytesProcessed(size * static_cast<std::int64_t>(state.iterations()));
    state.counters["records"] = static_cast<double>(records);
    state.counters["raw_MB"] = static_cast<double>(raw_bytes) / 1e6;
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_MboxSplit)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
