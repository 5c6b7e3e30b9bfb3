// The bounded regex engine at its default limits.
// - Hostile patterns over 1 MiB inputs: each call runs into the step budget
//   (5,000,000 steps), so the time per call is the cost of a capped call.
//   '(a|aa)*b' is outside the subset; its row times the refusal, and 'a*b'
//   stands in for it.
// - A realistic run: ten patterns over the text parts of a Maildir tree
//   (TARNWICK_BENCH_MAILDIR, e.g. one made by bench/gen_mail.py OUT 100 --maildir DIR),
//   parsed once up front; bytes per second count the text bytes searched
//   once per iteration (all ten patterns).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "message/message.h"
#include "bench_corpus.h"

namespace {

using namespace tarnwick;

const std::string& input_of(char fill) {
    static std::string a_run(1u << 20, 'a');
    static std::string words = [] {
        std::string text;
        while (text.size() < (1u << 20)) text += "quarterly budget review draft final update 42 ";
        text.resize(1u << 20);
        return text;
    }();
    return fill == 'a' ? a_run : words;
}

void capped_call(benchmark::State& state, const char* pattern, char fill) {
    const CompiledRegex regex = compile_bounded_regex(pattern, false, 1024);
    const std::string& input = input_of(fill);
    const AnalysisOptions options;
    bool truncated = false;
    std::size_t matches = 0;
    for (auto _ : state) {
        MessageAnalysis analysis;
        run_bounded_regex(analysis, regex, input, "text", "1", "", options);
        truncated = analysis.regex_truncated;
        matches = analysis.regex_matches.size();
        benchmark::DoNotOptimize(analysis);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    state.counters["truncated"] = truncated ? 1 : 0;
    state.counters["matches"] = static_cast<double>(matches);
}

void BM_DotStarX(benchmark::State& state) { capped_call(state, ".*x", 'a'); }
void BM_StarsThenB(benchmark::State& state) { capped_call(state, "a*a*a*a*b", 'a'); }
void BM_StarThenB(benchmark::State& state) { capped_call(state, "a*b", 'a'); }
void BM_LiteralOverWords(benchmark::State& state) { capped_call(state, "review", 'w'); }
void BM_ClassRunOverWords(benchmark::State& state) { capped_call(state, "[a-z]+ [0-9]+", 'w'); }

// 300 optional nodes: too many for the per-position window, so the visited
// states go through the hash table.
void BM_ManyOptionalsHashed(benchmark::State& state) {
    std::string pattern;
    for (int i = 0; i < 300; ++i) pattern += "a?";
    capped_call(state, (pattern + "b").c_str(), 'a');
}

void BM_RefusedAlternation(benchmark::State& state) {
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(compile_bounded_regex("(a|aa)*b", false, 1024));
        } catch (const std::invalid_argument&) {
        }
    }
}

BENCHMARK(BM_DotStarX)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StarsThenB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StarThenB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiteralOverWords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClassRunOverWords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyOptionalsHashed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefusedAlternation);

struct Corpus {
    std::vector<ParsedMessage> messages;
    std::uint64_t text_bytes = 0;
};

const Corpus& corpus() {
    static const Corpus loaded = [] {
        Corpus c;
        for (BenchFile& file : load_bench_maildir()) {
            c.messages.push_back(parse_message(ParserLimits{}, std::move(file.bytes), file.path.string()));
            std::vector<const MimePart*> parts;
            flatten_mime_parts(c.messages.back().root, parts);
            for (const MimePart* part : parts)
                if (istarts_with(part->content_type.value, "text/") && !iequals(part->content_type.value, "text/html"))
                    c.text_bytes += part->text.size();
        }
        return c;
    }();
    return loaded;
}

void BM_TenPatternsOverTextParts(benchmark::State& state) {
    const Corpus& c = corpus();
    if (c.messages.empty()) {
        state.SkipWithError("set TARNWICK_BENCH_MAILDIR to a Maildir tree (bench/gen_mail.py OUT 100 --maildir DIR)");
        return;
    }
    AnalysisOptions options;
    options.regex = {"[a-z0-9._]+@[a-z0-9.]+", "https?://[^ \"<>]+", "invoice", "[0-9]+[.,][0-9]+",
                     "quarterly budget", "^[A-Z]", "z[a-z]*", "meeting.*review", "\xe2\x82\xac ?[0-9]+",
                     "[^ -~\\n]+"};
    options.regex_scope = RegexScope::text;
    std::uint64_t matches = 0;
    std::uint64_t truncated = 0;
    for (auto _ : state) {
        matches = truncated = 0;
        for (const ParsedMessage& message : c.messages) {
            const MessageAnalysis analysis = analyze_message(message, options);
            matches += analysis.regex_matches.size();
            truncated += analysis.regex_truncated ? 1 : 0;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text_bytes));
    state.counters["messages"] = static_cast<double>(c.messages.size());
    state.counters["matches"] = static_cast<double>(matches);
    state.counters["capped_messages"] = static_cast<double>(truncated);
}
BENCHMARK(BM_TenPatternsOverTextParts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
