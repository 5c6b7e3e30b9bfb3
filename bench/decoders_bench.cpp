// Throughput of the transfer decoders and charset converters on bodies shaped
// like real mail: 76-column Base64 lines, quoted-printable prose with a share
// of escapes, and Latin-1 / Windows-1252 text. OpenSSL's Base64 decoder is the
// yardstick.
#include <openssl/evp.h>

#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "message/message.h"

namespace {

// 8 MiB, or 8,388,608 bytes, for both the random data and the prose.
constexpr std::size_t kSize = 8u << 20;

// The fixed seed gives the same bytes in every run, so results can be compared between runs. Each
// draw keeps only its low eight bits.
const std::string& random_bytes() {
    static const std::string data = [] {
        std::mt19937 gen(7);
        std::string s(kSize, '\0');
        for (char& c : s) c = static_cast<char>(gen());
        return s;
    }();
    return data;
}

const std::string& base64_body() {
    static const std::string body = [] {
        const std::string& plain = random_bytes();
        // Four characters for every three bytes, rounded up, plus one for the NUL that
        // EVP_EncodeBlock writes. Its return value leaves that NUL out, so the resize below drops
        // it. Here 8,388,608 bytes become 11,184,812 characters.
        std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                      reinterpret_cast<const unsigned char*>(plain.data()),
                                      static_cast<int>(plain.size()));
        encoded.resize(static_cast<std::size_t>(n));
        std::string wrapped;
        // Two bytes of CRLF for every 76 characters is one for every 38; the extra 2 covers a
        // short last line.
        wrapped.reserve(encoded.size() + encoded.size() / 38 + 2);
        for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
        return wrapped;
    }();
    return body;
}

// Prose: mostly ASCII words, one accented letter every ~40 bytes.
const std::string& latin1_text() {
    // Of 40 equally likely draws one gives é, one a space, one a newline and 37 a letter. The
    // second draw happens only for letters, and the seed is fixed, so the text is the same in each
    // run.
    static const std::string text = [] {
        std::mt19937 gen(11);
        std::string s;
        s.reserve(kSize);
        while (s.size() < kSize) {
            const unsigned r = gen() % 40;
            s.push_back(r == 0 ? '\xe9' : r == 1 ? ' ' : r == 2 ? '\n' : static_cast<char>('a' + gen() % 26));
        }
        return s;
    }();
    return text;
}

const std::string& qp_body() {
    // Encodes the Latin-1 prose, turning its bare LF into CRLF.
    static const std::string body = [] {
        static const char hex[] = "0123456789ABCDEF";
        std::string out;
        std::size_t column = 0;
        for (char c : latin1_text()) {
            // Plain char may be signed, and \xe9 would then be negative: the test against 0x80
            // would fail and the shift would give a bad table index.
            const unsigned char b = static_cast<unsigned char>(c);
            if (c == '\n') {
                out += "\r\n";
                column = 0;
                continue;
            }
            // Breaking at 72 keeps lines within the 76 columns quoted-printable allows. At column
            // 71 an é writes =E9 and reaches 74, and the soft break's own "=" makes 75.
            if (column >= 72) {
                out += "=\r\n";
                column = 0;
            }
            if (b >= 0x80 || c == '=') {
                out.push_back('=');
                // High nibble first: 0xE9 gives hex[14] and hex[9], which is "E9".
                out.push_back(hex[b >> 4]);
                out.push_back(hex[b & 15]);
                column += 3;
            } else {
                out.push_back(c);
                ++column;
            }
        }
        return out;
    }();
    return body;
}

// Takes the size of the input read, not of the output, so decoders with different expansion are
// rated on the same basis. Call it after the timed loop.
void set_bytes(benchmark::State& state, std::size_t size) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

void BM_DecodeBase64(benchmark::State& state) {
    const std::string& body = base64_body();
    for (auto _ : state) {
        bool valid = false;
        benchmark::DoNotOptimize(tarnwick::decode_base64(body, &valid));
    }
    set_bytes(state, body.size());
}
BENCHMARK(BM_DecodeBase64);

// A budget far below the body: the scan continues but stores nothing more.
void BM_DecodeBase64Bounded(benchmark::State& state) {
    const std::string& body = base64_body();
    for (auto _ : state) {
        bool valid = false;
        bool truncated = false;
        benchmark::DoNotOptimize(tarnwick::decode_base64(body, &valid, 4096, &truncated));
    }
    set_bytes(state, body.size());
}
BENCHMARK(BM_DecodeBase64Bounded);

void BM_OpenSslBase64(benchmark::State& state) {
    // EVP_DecodeBlock wants no line breaks, so feed it the unwrapped text.
    std::string flat;
    for (char c : base64_body())
        if (c != '\r' && c != '\n') flat.push_back(c);
    // EVP_DecodeBlock writes three bytes for every four characters, padding included, so the
    // buffer must hold the full 3/4 of the input.
    std::string out(flat.size() / 4 * 3 + 3, '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                 reinterpret_cast<const unsigned char*>(flat.data()),
                                                 static_cast<int>(flat.size())));
    }
    // Counts the unwrapped text, so the two CRLF bytes of each 78-byte line are not credited here
    // as they are in BM_DecodeBase64.
    set_bytes(state, flat.size());
}
BENCHMARK(BM_OpenSslBase64);

void BM_DecodeQuotedPrintable(benchmark::State& state) {
    const std::string& body = qp_body();
    for (auto _ : state) {
        bool clean = false;
        benchmark::DoNotOptimize(tarnwick::decode_quoted_printable(body, false, &clean));
    }
    set_bytes(state, body.size());
}
BENCHMARK(BM_DecodeQuotedPrintable);

void BM_Latin1ToUtf8(benchmark::State& state) {
    const std::string& text = latin1_text();
    for (auto _ : state) benchmark::DoNotOptimize(tarnwick::latin1_to_utf8(text));
    set_bytes(state, text.size());
}
BENCHMARK(BM_Latin1ToUtf8);

void BM_Windows1252ToUtf8(benchmark::State& state) {
    // A copy, because the shared Latin-1 text must stay unchanged for the other benchmarks.
    std::string text = latin1_text();
    for (std::size_t i = 0; i < text.size(); i += 97) text[i] = '\x93';  // curly quotes need three bytes
    for (auto _ : state) benchmark::DoNotOptimize(tarnwick::windows1252_to_utf8(text));
    set_bytes(state, text.size());
}
BENCHMARK(BM_Windows1252ToUtf8);

void BM_DecodeEncodedWordsHeader(benchmark::State& state) {
    const std::string header =
        "=?ISO-8859-1?Q?Patrik_F=E4ltstr=F6m?= <paf@nada.kth.se>, =?UTF-8?B?SWYgeW91IGNhbiByZWFkIHRoaXM=?= "
        "plain words and more plain words";
    for (auto _ : state) benchmark::DoNotOptimize(tarnwick::decode_encoded_words(header));
    set_bytes(state, header.size());
}
BENCHMARK(BM_DecodeEncodedWordsHeader);

void BM_ParseStructuredValue(benchmark::State& state) {
    // A quoted boundary and a name split in two as in RFC 2231: the first piece is percent-encoded
    // with a charset, the second a plain quoted string. Joined they read "€ rates for 2026.pdf".
    const std::string header =
        "multipart/mixed; boundary=\"----=_Part_12345_67890.1234567890\"; charset=\"utf-8\"; "
        "name*0*=utf-8''%E2%82%AC%20rates; name*1=\" for 2026.pdf\"";
    for (auto _ : state) benchmark::DoNotOptimize(tarnwick::parse_structured_value(header, "text/plain"));
    set_bytes(state, header.size());
}
BENCHMARK(BM_ParseStructuredValue);

}  // namespace
BENCHMARK_MAIN();
