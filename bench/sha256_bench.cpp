// SHA-256 throughput: the automatically chosen path, each block path on its
// own, and OpenSSL's EVP SHA-256 as the yardstick, on the same inputs; and
// the slices of one message, one after another or several at a time.
#include <openssl/evp.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "util/detail/sha256_impl.h"
#include "util/util.h"

namespace {

const std::string& input(std::size_t size) {
    static std::string data = [] {
        std::mt19937 gen(42);
        std::string s(16u << 20, '\0');
        for (char& c : s) c = static_cast<char>(gen());
        return s;
    }();
    static std::string view_holder;
    view_holder.assign(data.data(), size);
    return view_holder;
}

void finish(benchmark::State& state, std::size_t size) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

void BM_Sha256Auto(benchmark::State& state) {
    const std::string data = input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(tarnwick::sha256(data));
    finish(state, data.size());
}

void BM_Sha256Shani(benchmark::State& state) {
    if (!tarnwick::sha256_detail::sha256_shani_available()) {
        state.SkipWithError("no SHA extensions on this processor");
        return;
    }
    const std::string data = input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(tarnwick::sha256_detail::sha256_with(&tarnwick::sha256_detail::sha256_blocks_shani, data));
    }
    finish(state, data.size());
}

void BM_Sha256Portable(benchmark::State& state) {
    const std::string data = input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            tarnwick::sha256_detail::sha256_with(&tarnwick::sha256_detail::sha256_blocks_portable, data));
    }
    finish(state, data.size());
}

void BM_OpenSslEvpSha256(benchmark::State& state) {
    const std::string data = input(static_cast<std::size_t>(state.range(0)));
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int out_len = 0;
    const EVP_MD* md = EVP_sha256();
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), out, &out_len, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    finish(state, data.size());
}

// The slices one message gives the parser to hash: the raw message, its
// body, then each part's raw body and, where it has one, its decoded bytes.
std::vector<std::string_view> message_slices(std::int64_t which) {
    static const std::vector<std::vector<std::size_t>> kSets = {
        // A forward with an attachment: nested bodies inside one another.
        {25000, 24000, 12000, 11000, 3000, 2900, 1100, 1000, 600, 500},
        // Plain text: the message and its body.
        {4200, 3300},
    };
    const std::string& data = input(64 << 10);
    std::vector<std::string_view> slices;
    for (std::size_t size : kSets.at(static_cast<std::size_t>(which))) {
        slices.emplace_back(data.data() + slices.size() * 7, size);
    }
    return slices;
}

std::size_t total_size(const std::vector<std::string_view>& slices) {
    std::size_t total = 0;
    for (std::string_view slice : slices) total += slice.size();
    return total;
}

void BM_Sha256SlicesOneStream(benchmark::State& state) {
    const std::vector<std::string_view> slices = message_slices(state.range(0));
    std::vector<tarnwick::Sha256Digest> digests(slices.size());
    for (auto _ : state) {
        for (std::size_t i = 0; i < slices.size(); ++i) digests[i] = tarnwick::sha256(slices[i]);
        benchmark::DoNotOptimize(digests.data());
    }
    finish(state, total_size(slices));
}

void BM_Sha256SlicesMany(benchmark::State& state) {
    const std::vector<std::string_view> slices = message_slices(state.range(0));
    std::vector<tarnwick::Sha256Digest> digests(slices.size());
    for (auto _ : state) {
        tarnwick::sha256_many(slices, digests);
        benchmark::DoNotOptimize(digests.data());
    }
    finish(state, total_size(slices));
}

constexpr std::int64_t k64KiB = 64 << 10;
constexpr std::int64_t k16MiB = 16 << 20;

BENCHMARK(BM_Sha256Auto)->Arg(k64KiB)->Arg(k16MiB);
BENCHMARK(BM_Sha256Shani)->Arg(k64KiB)->Arg(k16MiB);
BENCHMARK(BM_Sha256Portable)->Arg(k64KiB)->Arg(k16MiB);
BENCHMARK(BM_OpenSslEvpSha256)->Arg(k64KiB)->Arg(k16MiB);
BENCHMARK(BM_Sha256SlicesOneStream)->Arg(0)->Arg(1);
BENCHMARK(BM_Sha256SlicesMany)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
