// Cost of the reported-evidence readers and the TXT map: a typical relay's
// Authentication-Results and Received-SPF fields, one field at the header
// block limit made of quoted strings and nested comments, and a large map.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "auth/auth.h"

namespace {

const char kTypicalResults[] =
    "mx.google.com; dkim=pass header.i=@example.org header.s=20230601 header.b=AbCdEfGh; "
    "arc=pass (i=1 spf=pass spfdomain=example.org dkim=pass dkdomain=example.org dmarc=pass fromdomain=example.org); "
    "spf=pass (google.com: domain of bounce@example.org designates 192.0.2.1 as permitted sender) "
    "smtp.mailfrom=bounce@example.org; dmarc=pass (p=REJECT sp=REJECT dis=NONE) header.from=example.org";

const char kTypicalSpf[] =
    "pass (google.com: domain of bounce@example.org designates 192.0.2.1 as permitted sender) "
    "client-ip=192.0.2.1; envelope-from=bounce@example.org; helo=mail.example.org; receiver=mx.example.net;";

// About 4 MiB of method items, each with a quoted reason and a nested comment.
const std::string& hostile_results() {
    static const std::string value = [] {
        std::string s = "mx.example.net 1";
        while (s.size() < (4u << 20)) {
            s += "; dkim=fail reason=\"a \\\"quoted\\\" ; reason\" (outer (inner; x) tail) header.d=example.org";
        }
        return s;
    }();
    return value;
}

void BM_TypicalAuthenticationResults(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tarnwick::parse_authentication_results(kTypicalResults, 256));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (sizeof kTypicalResults - 1));
}
BENCHMARK(BM_TypicalAuthenticationResults);

void BM_TypicalReceivedSpf(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tarnwick::parse_received_spf(kTypicalSpf));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (sizeof kTypicalSpf - 1));
}
BENCHMARK(BM_TypicalReceivedSpf);

// The method limit stops the parsing of items, not the split of the value.
void BM_HostileAuthenticationResults(benchmark::State& state) {
    const std::string& value = hostile_results();
    for (auto _ : state) benchmark::DoNotOptimize(tarnwick::parse_authentication_results(value, 256));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(value.size()));
}
BENCHMARK(BM_HostileAuthenticationResults)->Unit(benchmark::kMillisecond);

void BM_HostileReceivedSpf(benchmark::State& state) {
    const std::string& value = hostile_results();
    for (auto _ : state) benchmark::DoNotOptimize(tarnwick::parse_received_spf(value));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(value.size()));
}
BENCHMARK(BM_HostileReceivedSpf)->Unit(benchmark::kMillisecond);

// A map of 20000 DKIM keys and one DMARC record, removed when the program ends.
class TxtMapFile {
public:
    TxtMapFile()
        : path_(std::filesystem::temp_directory_path() /
                ("tw-bench-map-" + std::to_string(std::random_device{}()) + ".txt")) {
        std::ofstream out(path_, std::ios::binary);
        const std::string key(392, 'K');
        for (int i = 0; i < 20000; ++i) {
            out << "sel" << i << "._domainkey.example" << i % 100 << ".org\tv=DKIM1; k=rsa; p=" << key << "\n";
        }
        out << "_dmarc.example7.org\tv=DMARC1; p=reject\n";
    }
    ~TxtMapFile() { std::filesystem::remove(path_); }
    TxtMapFile(const TxtMapFile&) = delete;
    TxtMapFile& operator=(const TxtMapFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::int64_t size() const { return static_cast<std::int64_t>(std::filesystem::file_size(path_)); }

private:
    std::filesystem::path path_;
};

const TxtMapFile& txt_map_file() {
    static const TxtMapFile file;
    return file;
}

// The map file read and parsed into a resolver.
void BM_LoadTxtMap(benchmark::State& state) {
    const TxtMapFile& file = txt_map_file();
    tarnwick::AuthAnalysisOptions options;
    for (auto _ : state) {
        tarnwick::DnsTxtResolver resolver(options);
        tarnwick::load_dns_txt_map(resolver, file.path());
        benchmark::DoNotOptimize(resolver.txt_map.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * file.size());
}
BENCHMARK(BM_LoadTxtMap)->Unit(benchmark::kMillisecond);

// The authentication analysis of one message of a run with --dns-txt-file:
// its DMARC walk answered from the map, one iteration per message.
void BM_MessageWithTxtMap(benchmark::State& state) {
    const TxtMapFile& file = txt_map_file();
    tarnwick::AuthAnalysisOptions options;
    options.authres = true;
    options.verify_dkim = true;
    options.evaluate_dmarc = true;
    options.native_dns = false;
    options.dns_txt_file = file.path();
    const tarnwick::ParsedMessage message = tarnwick::parse_message(
        tarnwick::ParserLimits{},
        "From: Ann <ann@example7.org>\r\nTo: bob@example.net\r\nSubject: hi\r\n"
        "Authentication-Results: mx.example.net; dkim=pass header.d=example7.org\r\n\r\nhello\r\n",
        "bench");
    for (auto _ : state) benchmark::DoNotOptimize(tarnwick::analyze_authentication(message, options));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MessageWithTxtMap)->Unit(benchmark::kMicrosecond);

// --evaluate-dmarc on a From of many mailboxes, each of its own domain, as the
// default header block limit admits: the cost must grow with the count, not
// with its square. The query budget is spent after the first few domains.
void BM_DmarcManyMailboxes(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    std::string raw = "From: ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) raw += i % 8 == 0 ? ",\r\n " : ", ";
        raw += "u" + std::to_string(i) + "@d" + std::to_string(i) + ".example";
    }
    raw += "\r\nTo: bob@example.net\r\nSubject: hi\r\n\r\nhello\r\n";
    tarnwick::AuthAnalysisOptions options;
    options.evaluate_dmarc = true;
    options.native_dns = false;
    const tarnwick::ParsedMessage message = tarnwick::parse_message(tarnwick::ParserLimits{}, raw, "bench");
    for (auto _ : state) benchmark::DoNotOptimize(tarnwick::analyze_authentication(message, options));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DmarcManyMailboxes)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
