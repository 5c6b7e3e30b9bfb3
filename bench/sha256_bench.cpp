// SHA-256 throughput: the automatically chosen path, each block path on its
// own, and OpenSSL's EVP SHA-256 as the yardstick, on the same inputs.
#include <openssl/evp.h>

#include <random>
#include <string>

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

constexpr std::int64_t k64KiB = 64 << 10;
constexpr std::int64_t k16MiB = 16 << 20;

BENCHMARK(BM_Sha256Auto)->Arg(k64KiB)->Arg(k16MiB);
BENCHMARK(BM_Sha256Shani)->Arg(k64KiB)->Arg(k16MiB);
BENCHMARK(BM_Sha256Portable)->Arg(k64KiB)->Arg(k16MiB);
BENCHMARK(BM_OpenSslEvpSha256)->Arg(k64KiB)->Arg(k16MiB);

}  // namespace

BENCHMARK_MAIN();
