// Parsing throughput: every message of a Maildir tree (TARNWICK_BENCH_MAILDIR,
// e.g. one made by bench/gen_mail.py --maildir) is loaded into memory first, then
// each iteration parses all of them in this one process, with digests on and
// off. Reports bytes per second and the peak resident memory (VmHWM).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "message/message.h"
#include "bench_corpus.h"

namespace {

double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0;
}

struct Corpus {
    std::vector<std::string> messages;
    std::uint64_t bytes = 0;
    double loaded_rss_mib = 0;
};

const Corpus& corpus() {
    static const Corpus loaded = [] {
        Corpus c;
        for (BenchFile& file : load_bench_maildir()) {
            c.messages.push_back(std::move(file.bytes));
            c.bytes += c.messages.back().size();
        }
        c.loaded_rss_mib = peak_rss_mib();
        return c;
    }();
    return loaded;
}

void BM_ParseMaildir(benchmark::State& state) {
    const Corpus& c = corpus();
    if (c.messages.empty()) {
        state.SkipWithError("set TARNWICK_BENCH_MAILDIR to a Maildir tree (bench/gen_mail.py OUT 100 --maildir DIR)");
        return;
    }
    tarnwick::ParserLimits limits;
    limits.compute_digests = state.range(0) != 0;
    std::uint64_t parts = 0;
    std::vector<std::string> copies;
    for (auto _ : state) {
        // The parser takes the bytes over, as it does from a source record;
        // the copies it consumes are made outside the timed region.
        state.PauseTiming();
        copies = c.messages;
        state.ResumeTiming();
        parts = 0;
        for (std::string& raw : copies) {
            const tarnwick::ParsedMessage m = tarnwick::parse_message(limits, std::move(raw), "bench");
            parts += tarnwick::count_mime_parts(m.root);
            benchmark::DoNotOptimize(m.root.raw_sha256.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(c.bytes) * static_cast<std::int64_t>(state.iterations()));
    state.counters["messages"] = static_cast<double>(c.messages.size());
    state.counters["parts"] = static_cast<double>(parts);
    state.counters["corpus_MB"] = static_cast<double>(c.bytes) / 1e6;
    state.counters["loaded_rss_MiB"] = c.loaded_rss_mib;
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_ParseMaildir)->ArgName("digests")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
