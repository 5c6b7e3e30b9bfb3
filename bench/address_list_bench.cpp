// The From reader on lists of up to 160,000 mailboxes: the grammar, the
// at-sign reading of a list that is no address list, and the shown value.
// Each is fitted against N; a linear reader reports O(N) with a flat time
// per byte across the sizes. The shown value of phrase-and-comment mailboxes
// also reports its heap peak and its size against the raw value's.
#include <string>

#include <benchmark/benchmark.h>

#include "auth/detail/dmarc.h"
#include "message/message.h"
#include "platform/platform.h"

namespace {

// Mailboxes of every form the grammar reads: addr-specs, display names with
// encoded words, comments, quoted local parts, groups and routes.
std::string mailboxes(std::size_t count, bool broken) {
    static const char* const kForms[] = {
        "a{}@n{}.example",
        "=?utf-8?q?J=C3=B6rg_{}?= <j{}@bank.example>",
        "\"Doe, {}\" (c (nested)) <x@h{}.example>",
        "G{}: m@g{}.example, \"q\"@g.example;",
        "<@relay.example:r{}@r{}.example>",
    };
    std::string value;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) value += ", ";
        std::string form = kForms[i % 5];
        for (std::size_t at = form.find("{}"); at != std::string::npos; at = form.find("{}")) {
            form.replace(at, 2, std::to_string(i));
        }
        value += form;
    }
    // One angle address with two addresses inside, at the very end: the
    // whole list must be read before it is known to be no address list.
    if (broken) value += ", <ceo@bank.example x@attacker.example>";
    return value;
}

// Times `read` over `value`, in bytes per second and fitted against N.
template <class Read>
void time_reading(benchmark::State& state, const std::string& value, Read read) {
    for (auto _ : state) benchmark::DoNotOptimize(read(value));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(value.size()));
    state.SetComplexityN(state.range(0));
}

void BM_ReadAddressList(benchmark::State& state) {
    time_reading(state, mailboxes(static_cast<std::size_t>(state.range(0)), false),
                 [](const std::string& v) { return tarnwick::read_address_list(v); });
}
BENCHMARK(BM_ReadAddressList)->RangeMultiplier(4)->Range(10000, 160000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_FromThatIsNoAddressList(benchmark::State& state) {
    time_reading(state, mailboxes(static_cast<std::size_t>(state.range(0)), true),
                 [](const std::string& v) { return tarnwick::read_from_mailboxes(v); });
}
BENCHMARK(BM_FromThatIsNoAddressList)
    ->RangeMultiplier(4)
    ->Range(10000, 160000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

void BM_ShownAddressValue(benchmark::State& state) {
    time_reading(state, mailboxes(static_cast<std::size_t>(state.range(0)), false),
                 [](const std::string& v) { return tarnwick::shown_address_value(v); });
}
BENCHMARK(BM_ShownAddressValue)->RangeMultiplier(4)->Range(10000, 160000)->Unit(benchmark::kMillisecond)->Complexity();

// Mailboxes whose display name and comment are each an encoded word: the
// shape whose shown value once repeated its tail after every mailbox. Near a
// megabyte glibc's trim and mmap thresholds can make the blocks of each run
// fault in afresh; MALLOC_TRIM_THRESHOLD_ and MALLOC_MMAP_THRESHOLD_ set high
// leave the time of the reading alone.
void BM_ShownPhraseAndComment(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::string value;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) value += ", ";
        value += "=?utf-8?q?Bank?= (=?utf-8?q?Support?=) <x" + std::to_string(i) + "@attacker.example>";
    }
    std::uint64_t peak = 0;
    std::size_t shown = 0;
    for (auto _ : state) {
        const tarnwick::platform::HeapCount count;
        const std::string text = tarnwick::shown_address_value(value);
        benchmark::DoNotOptimize(text.data());
        peak = count.peak();
        shown = text.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(value.size()));
    state.SetComplexityN(state.range(0));
    state.counters["raw_bytes"] = static_cast<double>(value.size());
    state.counters["shown_bytes"] = static_cast<double>(shown);
    state.counters["heap_peak_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_ShownPhraseAndComment)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(8000)
    ->Arg(16000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// Hostile shapes: at signs inside deeply nested comments, and a run of
// opening parentheses that never close.
void BM_NestedAtSigns(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::string value;
    for (std::size_t i = 0; i < n; ++i) value += "x@(";
    value += std::string(n, ')');
    value += std::string(n, '(');
    time_reading(state, value, [](const std::string& v) { return tarnwick::read_from_mailboxes(v); });
}
BENCHMARK(BM_NestedAtSigns)->RangeMultiplier(4)->Range(10000, 160000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
