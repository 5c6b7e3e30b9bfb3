// DKIM verifications per second on one core. Messages of 24 KB are built
// from the synthetic corpus (TARNWICK_BENCH_MAILDIR, made by bench/gen_mail.py
// --maildir), signed here with keys OpenSSL makes at start-up (rsa-sha256
// 2048 and ed25519-sha256, relaxed/relaxed), and held in memory; each
// iteration verifies one message: raw split, canonical body and its hash,
// header digest, key record from the TXT map and the signature check.
// With TARNWICK_BENCH_DKIM_OUT set, the signed messages are also written
// there as an mbox with its TXT map, for the whole-process timing.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "auth/detail/dkim_verify.h"
#include "util/util.h"
#include "bench_corpus.h"

namespace tarnwick {
namespace {

// The target size of a message. corpus_messages cuts at the last CRLF that starts at or before
// this offset, so a message may be up to two bytes longer.
constexpr std::size_t kMessageSize = 24 * 1024;
constexpr std::size_t kMessages = 1000;

// Gives one unbroken line, as the p=, bh= and b= tags here need. The extra byte is for the NUL
// that EVP_EncodeBlock writes, which the resize removes.
std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(size));
    return out;
}

// The 32 raw bytes rather than hex, since both the bh= tag and the signature are computed over the
// raw digest.
std::string digest_bytes(const Sha256Digest& digest) { return std::string(reinterpret_cast<const char*>(digest.data()), 32); }

// One key pair with its selector and the TXT record that publishes its public half. The selector
// must be the one under which fixture() files the record, or verification finds no key.
struct Signer {
    EVP_PKEY* key = nullptr;
    bool rsa = true;
    std::string selector;
    std::string txt;  // the key record

    Signer(int type, const char* name) : rsa(type == EVP_PKEY_RSA), selector(name) {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(type, nullptr);
        EVP_PKEY_keygen_init(context);
        // Only RSA has a key length to choose; Ed25519 keys have a fixed size.
        if (rsa) EVP_PKEY_CTX_set_rsa_keygen_bits(context, 2048);
        EVP_PKEY_keygen(context, &key);
        EVP_PKEY_CTX_free(context);
        // With a null pointer i2d_PUBKEY allocates the buffer itself, so the bytes are copied out
        // and the buffer is released with OPENSSL_free.
        unsigned char* der = nullptr;
        const int size = i2d_PUBKEY(key, &der);
        std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
        OPENSSL_free(der);
        // The record of an RSA key carries the whole DER structure, but DKIM publishes an Ed25519
        // key as its bare 32 bytes, which are the last 32 of the DER.
        txt = std::string("v=DKIM1; k=") + (rsa ? "rsa" : "ed25519") + "; p=" + base64(rsa ? bytes : bytes.substr(bytes.size() - 32));
    }

    // Signs a SHA-256 digest that is already computed. size goes in as the buffer's capacity and
    // comes back as the signature's length: 256 bytes for RSA-2048, 64 for Ed25519.
    std::string sign_digest(const std::string& digest) const {
        std::string signature(1024, '\0');
        std::size_t size = signature.size();
        auto* out = reinterpret_cast<unsigned char*>(signature.data());
        const auto* in = reinterpret_cast<const unsigned char*>(digest.data());
        if (rsa) {
            EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
            EVP_PKEY_sign_init(context);
            EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING);
            // Tells the padding which hash the input is, so its identifier goes into the PKCS #1
            // block that the verifier checks.
            EVP_PKEY_CTX_set_signature_md(context, EVP_sha256());
            EVP_PKEY_sign(context, out, &size, in, digest.size());
            EVP_PKEY_CTX_free(context);
        } else {
            EVP_MD_CTX* context = EVP_MD_CTX_new();
            // The digest argument stays null because Ed25519 does its own hashing. What it signs
            // as its message is the 32-byte SHA-256 value, as DKIM's ed25519-sha256 requires.
            EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key);
            EVP_DigestSign(context, out, &size, in, digest.size());
            EVP_MD_CTX_free(context);
        }
        signature.resize(size);
        return signature;
    }

    // Prepends a relaxed/relaxed signature over From, To, Subject, Date and Message-ID.
    std::string sign(const std::string& message) const {
        const RawMessageSplit split = split_raw_message(message);
        // The body hash comes first because it stands in bh=, which the header signature covers.
        const std::string body_hash = base64(digest_bytes(sha256(canonicalize_dkim_body(split.body, "relaxed"))));
        std::string value = std::string("v=1; a=") + (rsa ? "rsa-sha256" : "ed25519-sha256") +
                            "; c=relaxed/relaxed; d=example.com; s=" + selector +
                            "; h=from:to:subject:date:message-id; bh=" + body_hash + "; b=";
        std::string signed_headers;
        for (const char* name : {"from", "to", "subject", "date", "message-id"}) {
            // Searched from the bottom up, because DKIM takes the last instance of a repeated
            // field first. A field the message lacks adds nothing to the signed text.
            for (auto field = split.fields.rbegin(); field != split.fields.rend(); ++field) {
                if (field->name == name) {
                    signed_headers += canonicalize_dkim_header(*field, "relaxed", true);
                    break;
                }
            }
        }
        // The signature field itself goes last, with b= still empty and, by DKIM's rule, without a
        // closing CRLF. The field returned below must repeat this value exactly, with only the
        // signature added after b=.
        signed_headers += canonicalize_dkim_header(RawHeaderField{"dkim-signature", "DKIM-Signature: " + value}, "relaxed", false);
        return "DKIM-Signature: " + value + base64(sign_digest(digest_bytes(sha256(signed_headers)))) + "\r\n" + message;
    }
};

// 24 KB messages: each corpus message's header with bodies from it and the
// messages after it, cut at a line end.
std::vector<std::string> corpus_messages() {
    std::vector<std::string> raw;
    std::vector<std::string> headers, bodies;
    for (const BenchFile& file : load_bench_maildir()) {
        // Everything after this relies on CRLF line ends, from the search for the blank line to
        // the final cut.
        const std::string text = normalize_line_endings(file.bytes);
        const std::size_t cut = text.find("\r\n\r\n");
        if (cut == std::string::npos) continue;
        // cut + 2 keeps the CRLF of the last header line, so a field can be appended directly; the
        // blank line is put back when the message is built.
        std::string header = text.substr(0, cut + 2);
        if (header.find("\r\nMessage-ID:") == std::string::npos && header.find("\r\nMessage-Id:") == std::string::npos) {
            // Makes sure the message-id named in h= has a field to cover.
            header += "Message-ID: <bench@example.com>\r\n";
        }
        headers.push_back(std::move(header));
        bodies.push_back(text.substr(cut + 4));
    }
    for (std::size_t i = 0; i < headers.size() && raw.size() < kMessages; ++i) {
        std::string message = headers[i] + "\r\n";
        // headers and bodies run in parallel, so filling starts with the message's own body and
        // wraps round at the end. With three bodies, message 2 takes bodies 2, 0, 1, 2 and so on
        // until it is long enough.
        for (std::size_t j = i; message.size() < kMessageSize; j = (j + 1) % bodies.size()) message += bodies[j];
        // Drops the partial last line but keeps the CRLF before it.
        message.resize(message.rfind("\r\n", kMessageSize) + 2);
        raw.push_back(std::move(message));
    }
    return raw;
}

// ok turns true only after all messages are signed. Without a corpus it stays false and resolver
// stays null, so check ok before using the resolver.
struct Fixture {
    std::vector<std::string> rsa, ed25519;
    AuthAnalysisOptions options;
    std::unique_ptr<DnsTxtResolver> resolver;
    bool ok = false;
};

// Key generation and signing happen once, on the first call and outside any timed loop. The keys
// are new in each run, so signatures differ from run to run.
Fixture& fixture() {
    static Fixture f = [] {
        Fixture fx;
        const std::vector<std::string> messages = corpus_messages();
        if (messages.empty()) return fx;
        const Signer rsa(EVP_PKEY_RSA, "rsa2048");
        const Signer ed(EVP_PKEY_ED25519, "ed");
        fx.options.native_dns = false;
        // One resolver serves every verification in both benchmarks, so the query limit is raised
        // out of reach of any iteration count.
        fx.options.max_dns_queries = UINT64_MAX;
        fx.resolver = std::make_unique<DnsTxtResolver>(fx.options);
        // The name is selector, _domainkey and domain, and must agree with the s= and d= tags that
        // sign() writes.
        fx.resolver->txt_map["rsa2048._domainkey.example.com"] = {rsa.txt};
        fx.resolver->txt_map["ed._domainkey.example.com"] = {ed.txt};
        for (const std::string& message : messages) {
            fx.rsa.push_back(rsa.sign(message));
            fx.ed25519.push_back(ed.sign(message));
        }
        fx.ok = true;
        if (const char* out = std::getenv("TARNWICK_BENCH_DKIM_OUT")) {
            std::ofstream mbox(std::filesystem::path(out) / "signed.mbox", std::ios::binary);
            for (std::size_t i = 0; i < fx.rsa.size(); ++i) {
                // Even positions take the RSA copy and odd ones the Ed25519 copy, so the mbox
                // mixes both algorithms evenly.
                const std::string& message = i % 2 == 0 ? fx.rsa[i] : fx.ed25519[i];
                mbox << "From bench@example.com Tue Dec 15 10:00:00 2026\n";
                // LF line ends, and mboxrd quoting: a line of ">"s and "From "
                // gains one more ">", which the reader takes off again.
                std::string lf;
                // Index in message where the current line starts; the quoting test runs only
                // there. For ">From x" it skips one ">", finds "From " and adds another, giving
                // ">>From x".
                std::size_t line = 0;
                for (std::size_t at = 0; at < message.size(); ++at) {
                    if (at == line) {
                        std::size_t quotes = at;
                        while (quotes < message.size() && message[quotes] == '>') ++quotes;
                        if (message.compare(quotes, 5, "From ") == 0) lf.push_back('>');
                    }
                    if (message[at] == '\r') continue;
                    lf.push_back(message[at]);
                    if (message[at] == '\n') line = at + 1;
                }
                // The added newline leaves the blank line that separates mbox messages.
                mbox << lf << "\n";
            }
            std::ofstream map(std::filesystem::path(out) / "keys.txt", std::ios::binary);
            map << "rsa2048._domainkey.example.com\t" << rsa.txt << "\ned._domainkey.example.com\t" << ed.txt << "\n";
        }
        return fx;
    }();
    return f;
}

// One iteration verifies one message, going round the list, so the time per iteration is the cost
// of a single verification.
void verify_all(benchmark::State& state, const std::vector<std::string>& messages) {
    Fixture& fx = fixture();
    if (!fx.ok) {
        state.SkipWithError("set TARNWICK_BENCH_MAILDIR to a Maildir made by bench/gen_mail.py --maildir");
        return;
    }
    // Every message must pass before its timing means anything.
    for (const std::string& message : messages) {
        // A fresh report for each message, so its list holds this message's results alone and
        // exactly one signature is expected.
        AuthenticationReport report;
        verify_dkim_signatures(message, *fx.resolver, fx.options, report);
        if (report.dkim.size() != 1 || report.dkim[0].result != "pass") {
            state.SkipWithError(("not verified: " + report.dkim.at(0).reason).c_str());
            return;
        }
    }
    std::size_t i = 0;
    for (auto _ : state) {
        AuthenticationReport report;
        verify_dkim_signatures(messages[i], *fx.resolver, fx.options, report);
        benchmark::DoNotOptimize(report.dkim.data());
        if (++i == messages.size()) i = 0;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    // Uses the nominal 24 KB for each message, though the cut at a line end makes real lengths
    // differ slightly. The item rate above is the exact figure.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessageSize));
}

void BM_VerifyRsaSha256_2048(benchmark::State& state) { verify_all(state, fixture().rsa); }
void BM_VerifyEd25519Sha256(benchmark::State& state) { verify_all(state, fixture().ed25519); }
BENCHMARK(BM_VerifyRsaSha256_2048);
BENCHMARK(BM_VerifyEd25519Sha256);

}  // namespace
}  // namespace tarnwick

BENCHMARK_MAIN();
