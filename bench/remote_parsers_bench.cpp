// The server-response readers, and the masking of echoed secrets, on large
// hostile answers, each at 1 MiB and 4 MiB: every reader is one pass, so the 4 MiB time should be about four
// times the 1 MiB time. A mail server's answer is bounded only by the
// response limit (256 MiB by default), so anything worse than linear here is
// a server's lever on the run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "remote/detail/imap_responses.h"
#include "remote/detail/imap_search.h"
#include "remote/detail/lines.h"
#include "remote/detail/transfer_sinks.h"
#include "remote/remote.h"

namespace {

using namespace tarnwick;

// Whole copies only, so a unit is not cut and the result can run past the asked size by less than
// one unit; the extra room reserved covers that overshoot, and the string does not reallocate as
// it grows.
std::string repeat_to(const std::string& unit, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) out += unit;
    return out;
}

// One line with the same UID over and over: 524,288 times at 1 MiB.
std::string search_same(std::size_t bytes) { return "* SEARCH" + repeat_to(" 1", bytes) + "\r\n"; }

// The size check counts the head too, and the last number may run a few digits over. At 4 MiB the
// numbers climb to about 615,000, well within the 32-bit UIDs search_lines collects.
std::string search_distinct(std::size_t bytes) {
    std::string out = "* SEARCH";
    for (std::uint64_t n = 1; out.size() < bytes; ++n) out += " " + std::to_string(n);
    return out + "\r\n";
}

// The most lines a text of this size can hold: 1,048,576 empty ones at 1 MiB, ended by a bare line
// feed.
std::string tiny_lines(std::size_t bytes) { return std::string(bytes, '\n'); }

// Shaped like a whole POP3 UIDL answer: the status line, entries such as "1 u1", and the lone dot
// that ends a multi-line response.
std::string uidl_lines(std::size_t bytes) {
    std::string out = "+OK\r\n";
    for (std::uint64_t n = 1; out.size() < bytes; ++n) out += std::to_string(n) + " u" + std::to_string(n) + "\r\n";
    return out + ".\r\n";
}

// Half the size opens parentheses and half closes them, 524,288 deep at 1 MiB, and the five-byte
// body comes only after them. A reader that recursed once per parenthesis would need that many
// stack frames.
std::string nested_fetch(std::size_t bytes) {
    const std::size_t depth = bytes / 2;
    return "* 1 FETCH (UID 1 BODYSTRUCTURE " + std::string(depth, '(') + std::string(depth, ')') + " BODY[] {5}\r\nhello)\r\n";
}

// No word repeats, so a reader that compared each new word with all the earlier ones would show
// quadratic time here.
std::string distinct_words(const std::string& head, std::size_t bytes) {
    std::string out = head;
    for (std::uint64_t n = 1; out.size() < bytes; ++n) out += " W" + std::to_string(n);
    return out + "\r\n";
}

// The benchmark argument is in MiB: Arg(4) gives 4 << 20 = 4,194,304 bytes.
std::size_t size_of(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)) << 20; }

// Called after the timing loop, when the iteration count is final.
void done(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

// The listing reads each line of a SEARCH answer where it arrived.
void search_lines(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        // A new list for each iteration; a shared one would keep growing and change what later
        // iterations cost.
        std::vector<std::uint32_t> uids;
        remote_detail::for_each_line(text, [&](std::string_view line) {
            remote_detail::append_search_uids(line, "* search", uids);
        });
        benchmark::DoNotOptimize(uids);
    }
    done(state, text.size());
}

// The text is built as an argument, before search_lines enters its loop, so generating it is not
// timed; the temporary lives until the call returns.
void BM_SearchSameUid(benchmark::State& state) { search_lines(state, search_same(size_of(state))); }

void BM_SearchDistinctUids(benchmark::State& state) { search_lines(state, search_distinct(size_of(state))); }

// No line holds a UID, so this shows the cost per line rather than per number.
void BM_SearchTinyLines(benchmark::State& state) { search_lines(state, tiny_lines(size_of(state))); }

void BM_SplitTinyLines(benchmark::State& state) {
    const std::string text = tiny_lines(size_of(state));
    for (auto _ : state) benchmark::DoNotOptimize(split_lines(text));
    done(state, text.size());
}

// There is no status line, entry or closing dot here, only line ends.
void BM_Pop3TinyLines(benchmark::State& state) {
    const std::string text = tiny_lines(size_of(state));
    for (auto _ : state) benchmark::DoNotOptimize(parse_pop3_listing(text));
    done(state, text.size());
}

void BM_Pop3Listing(benchmark::State& state) {
    const std::string text = uidl_lines(size_of(state));
    for (auto _ : state) benchmark::DoNotOptimize(parse_pop3_listing(text));
    done(state, text.size());
}

void BM_LiteralNestedFetch(benchmark::State& state) {
    const std::string text = nested_fetch(size_of(state));
    // The second argument is 256 MiB (256 * 1,048,576), the default response limit, far above the
    // largest text used here.
    for (auto _ : state) benchmark::DoNotOptimize(extract_imap_literal(text, 268435456));
    done(state, text.size());
}

// Every brace could open a literal, and the only closing one is the last byte. Looking for the end
// afresh from each brace would cost the square of the size.
void BM_LiteralOpenBraces(benchmark::State& state) {
    const std::string text = std::string(size_of(state), '{') + "}";
    for (auto _ : state) {
        // A refusal arrives as an exception. It is caught inside the loop so that the run goes on,
        // and its cost counts in the time.
        try {
            benchmark::DoNotOptimize(extract_imap_literal(text, 268435456));
        } catch (const std::runtime_error&) {
        }
    }
    done(state, text.size());
}

void BM_LiteralShortCounts(benchmark::State& state) {
    // Each 11-byte unit holds one complete one-byte literal, then a brace pair with no count and
    // one whose count is not a number. At 1 MiB that is 95,326 units.
    const std::string text = repeat_to("{1}\r\nx{}{x}", size_of(state));
    for (auto _ : state) benchmark::DoNotOptimize(extract_imap_literal(text, 268435456));
    done(state, text.size());
}

void BM_LiteralHugeCount(benchmark::State& state) {
    // The count is 2^64 - 1, the largest a 64-bit unsigned integer holds: adding any offset to it
    // would wrap round, and far fewer bytes follow than it announces.
    const std::string text = "* 1 FETCH (BODY[] {18446744073709551615}\r\n" + std::string(size_of(state), 'x');
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(extract_imap_literal(text, 268435456));
        } catch (const std::runtime_error&) {
        }
    }
    done(state, text.size());
}

// A FETCH answer's items, read once: the metadata and where the body is.
void fetch_items_of(benchmark::State& state, const std::string& text) {
    const remote_detail::LiteralSpans none;
    for (auto _ : state) benchmark::DoNotOptimize(remote_detail::fetch_items(text, none));
    done(state, text.size());
}

void BM_ItemsNestedFetch(benchmark::State& state) { fetch_items_of(state, nested_fetch(size_of(state))); }

void BM_ItemsLongQuoted(benchmark::State& state) {
    // The unit is a letter, a backslash and a quote, so every quote inside is escaped and only the
    // last one ends the string.
    fetch_items_of(state, "* 1 FETCH (UID 1 INTERNALDATE \"" + repeat_to("a\\\"", size_of(state)) + "\")\r\n");
}

void BM_ItemsManyFlags(benchmark::State& state) {
    // The same six-byte flag again and again, 174,763 times at 1 MiB, all in one list.
    fetch_items_of(state, "* 1 FETCH (UID 1 FLAGS (" + repeat_to("\\Seen ", size_of(state)) + "))\r\n");
}

// In IMAP a mechanism is announced as AUTH=name, so none of these words is one: the filter walks
// the whole list.
void BM_CapabilityImapDistinct(benchmark::State& state) {
    const std::string text = distinct_words("* CAPABILITY", size_of(state));
    for (auto _ : state) {
        std::vector<std::string> words;
        read_capability_lines(SourceKind::imap, text, words);
        benchmark::DoNotOptimize(authentication_mechanisms(words));
    }
    done(state, text.size());
}

// The words after AUTH in an SMTP answer are the mechanisms themselves, so here they all count,
// unlike in the IMAP case.
void BM_CapabilitySmtpAuthDistinct(benchmark::State& state) {
    const std::string text = distinct_words("250 AUTH", size_of(state));
    for (auto _ : state) {
        std::vector<std::string> words;
        read_capability_lines(SourceKind::smtp, text, words);
        benchmark::DoNotOptimize(authentication_mechanisms(words));
    }
    done(state, text.size());
}

void BM_CapabilityPop3TinyLines(benchmark::State& state) {
    const std::string text = tiny_lines(size_of(state));
    for (auto _ : state) {
        std::vector<std::string> words;
        read_capability_lines(SourceKind::pop3, text, words);
        benchmark::DoNotOptimize(words);
    }
    done(state, text.size());
}

// The masking of echoed secrets: ordinary server lines, and texts a server
// could choose against the secret (one letter against a long secret of it,
// quotes and backslashes, one long base64 run).
void mask(benchmark::State& state, const std::string& text, const std::string& password) {
    RemoteOptions options;
    options.user = "alice";
    options.password.assign(password);
    for (auto _ : state) {
        // Masking edits the string in place, so each iteration needs an unmasked copy. Making it
        // is part of the measured time.
        std::string copy = text;
        remote_detail::mask_remote_secrets(copy, options);
        benchmark::DoNotOptimize(copy);
    }
    done(state, text.size());
}

void BM_MaskServerLines(benchmark::State& state) {
    // Neither the user name nor the password occurs in the line, so this is the price of looking
    // and finding nothing.
    mask(state, repeat_to("S: * 12 FETCH (UID 34 FLAGS (\\Seen) RFC822.SIZE 4096 BODY[] \"x\")\r\n", size_of(state)),
         "Plain123pw");
}

// A search that starts again at every byte costs text times secret here.
void BM_MaskOneLetterAgainstItsSecret(benchmark::State& state) {
    // The text has no b, so a match begun at nearly any letter runs for 65,535 letters and then
    // fails. At 1 MiB, restarting at every byte would take about 69 billion comparisons.
    mask(state, "S: \"" + std::string(size_of(state), 'a') + "\r\n", std::string(65535, 'a') + "b");
}

void BM_MaskQuotesAndBackslashes(benchmark::State& state) {
    // The password contains quotes and backslashes, which a quoted string escapes: its 10
    // characters become 16 in that form.
    mask(state, repeat_to("\"\\\\\\\"a\\", size_of(state)) + "\r\n", "a\"\\a\"\\a\"\\b");
}

void BM_MaskOneBase64Run(benchmark::State& state) {
    // The unit is one whole base64 group of four characters, so the 1 MiB text is a single run of
    // 262,144 groups with no break to stop at.
    mask(state, "S: " + repeat_to("QUFB", size_of(state)) + "\r\n", std::string(4096, 'A') + "B");
}

}  // namespace

// Begins with the arrow because it continues the registration that BENCHMARK returns. The
// arguments are MiB, read by size_of.
#define SIZES ->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_SearchSameUid) SIZES;
BENCHMARK(BM_SearchDistinctUids) SIZES;
BENCHMARK(BM_SearchTinyLines) SIZES;
BENCHMARK(BM_SplitTinyLines) SIZES;
BENCHMARK(BM_Pop3TinyLines) SIZES;
BENCHMARK(BM_Pop3Listing) SIZES;
BENCHMARK(BM_LiteralNestedFetch) SIZES;
BENCHMARK(BM_LiteralOpenBraces) SIZES;
BENCHMARK(BM_LiteralShortCounts) SIZES;
BENCHMARK(BM_LiteralHugeCount) SIZES;
BENCHMARK(BM_ItemsNestedFetch) SIZES;
BENCHMARK(BM_ItemsLongQuoted) SIZES;
BENCHMARK(BM_ItemsManyFlags) SIZES;
BENCHMARK(BM_CapabilityImapDistinct) SIZES;
BENCHMARK(BM_CapabilitySmtpAuthDistinct) SIZES;
BENCHMARK(BM_CapabilityPop3TinyLines) SIZES;
BENCHMARK(BM_MaskServerLines) SIZES;
BENCHMARK(BM_MaskOneLetterAgainstItsSecret) SIZES;
BENCHMARK(BM_MaskQuotesAndBackslashes) SIZES;
BENCHMARK(BM_MaskOneBase64Run) SIZES;

BENCHMARK_MAIN();
