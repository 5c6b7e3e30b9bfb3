// Throughput of the output encoders and the JSON message record, to hold
// against the parser's: writing a report must not cost more than parsing it.

#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "report/detail/records.h"

namespace {

using namespace tarnwick;

// The cut gives exactly the asked size, and may fall anywhere because every character is one byte.
// The comma in the sentence gives the CSV encoder something to quote.
std::string ascii_text(std::size_t size) {
    std::string text;
    while (text.size() < size) text += "The quick brown fox jumps over the lazy dog, said the header value. ";
    text.resize(size);
    return text;
}

// The size must be at least 8, because the subtraction below is unsigned.
std::string utf8_text(std::size_t size) {
    std::string text;
    while (text.size() < size) text += "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln \xE2\x82\xAC 10 \xF0\x9F\x93\xA7 ";
    // The cut can land inside a sequence, so the continuation bytes at the end go first and then
    // their lead byte. A cut after E2 82 drops both; a complete sequence at the end is dropped as
    // well, which costs at most four bytes.
    text.resize(size - 8);  // whole sequences only
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
    return text;
}

// Mixes what the encoders must treat specially: quotes, a backslash, a newline, control
// characters, markup, and the byte FF, which is never valid UTF-8.
std::string hostile_text(std::size_t size) {
    std::string text;
    while (text.size() < size) text += "a\"b\\c\n\x01<&>\xFF\xC2\x9B,=";
    text.resize(size);
    return text;
}

constexpr std::size_t kSize = 1 << 20;

// Generator and encoder are template arguments, so each pair becomes its own benchmark function.
// An encoder must have exactly this signature.
template <std::string (*Make)(std::size_t), std::string (*Encode)(std::string_view)>
void encode(benchmark::State& state) {
    const std::string text = Make(kSize);
    for (auto _ : state) benchmark::DoNotOptimize(Encode(text));
    // Counts input bytes, not the longer escaped output, and takes the real length because
    // utf8_text returns slightly less than kSize.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

// Fixes the second argument so that the function fits the Encode parameter.
std::string terminal(std::string_view text) { return terminal_safe_text(text, true); }

BENCHMARK(encode<ascii_text, sanitize_utf8>)->Name("sanitize_utf8/ascii");
BENCHMARK(encode<utf8_text, sanitize_utf8>)->Name("sanitize_utf8/utf8");
BENCHMARK(encode<hostile_text, sanitize_utf8>)->Name("sanitize_utf8/hostile");
BENCHMARK(encode<ascii_text, escape_json_string>)->Name("escape_json_string/ascii");
BENCHMARK(encode<utf8_text, escape_json_string>)->Name("escape_json_string/utf8");
BENCHMARK(encode<hostile_text, escape_json_string>)->Name("escape_json_string/hostile");
BENCHMARK(encode<ascii_text, escape_xml>)->Name("escape_xml/ascii");
BENCHMARK(encode<utf8_text, escape_xml>)->Name("escape_xml/utf8");
BENCHMARK(encode<ascii_text, escape_csv_cell>)->Name("escape_csv_cell/ascii");
BENCHMARK(encode<ascii_text, terminal>)->Name("terminal_safe_text/ascii");
BENCHMARK(encode<utf8_text, terminal>)->Name("terminal_safe_text/utf8");

// A message of many small parts with a few headers each: the record's cost is
// in its tokens, not in long strings.
void json_message(benchmark::State& state) {
    ParsedMessage message;
    // 512 bytes for each part, so 1000 parts describe 512,000 bytes.
    message.raw = std::string(static_cast<std::size_t>(state.range(0)) * 512, 'x');
    message.raw_size = message.raw.size();
    message.raw_sha256 = std::string(64, 'a');
    for (int i = 0; i < 20; ++i) message.headers.push_back({"X-Header-" + std::to_string(i), ascii_text(60), ascii_text(60)});
    message.root.content_type.value = "multipart/mixed";
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        MimePart part(std::to_string(i + 1));
        // The slices lie end to end: the last of 1000 starts at 511,488 and ends at 512,000,
        // exactly the end of the raw message.
        part.raw = {0, static_cast<std::uint64_t>(i) * 512, 512};
        part.decoded = part.raw;
        part.raw_sha256 = std::string(64, 'b');
        part.decoded_sha256 = part.raw_sha256;
        part.filename = "file-" + std::to_string(i) + ".txt";
        message.root.children.push_back(std::move(part));
    }
    ReportOptions options;
    options.pretty_json = state.range(1) != 0;
    std::string sink;
    for (auto _ : state) {
        // A new stream each time, so that output does not pile up across iterations. Copying the
        // text out with str() is timed too.
        std::ostringstream out;
        write_json_message(out, message, options, nullptr);
        benchmark::DoNotOptimize(out.str().size());
    }
    // Throughput in message bytes described, the parser's measure.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(message.raw_size));
}
// The same 1000 parts, first pretty-printed and then compact, so the two rows differ only in
// layout.
BENCHMARK(json_message)->Args({1000, 1})->Args({1000, 0});

}  // namespace

BENCHMARK_MAIN();
