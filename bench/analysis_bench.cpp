// Structured analysis against parsing. Every message of a Maildir tree
// (TARNWICK_BENCH_MAILDIR, made by bench/gen_mail.py --maildir) is parsed once up
// front; then
// - ParseMaildir parses them all again (digests on, as inspect does),
// - AnalyzeMaildir runs the --analyze analyses over the parsed messages,
// - HtmlParts runs the HTML analysis (text, inventory and two selectors)
//   over their text/html parts alone.
// Calendar invitations are made here: ParseInvitations and
// AnalyzeInvitations compare the two over 2,000 REQUEST messages.
// Hostile markup (deep nesting over long text, runs of '&') shows the scans
// stay linear.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/detail/calendar_analysis.h"
#include "analysis/detail/html_analysis.h"
#include "message/message.h"
#include "bench_corpus.h"

namespace {

using namespace tarnwick;

// Drops the paths and moves each file's bytes out, so the messages keep the loader's path order.
// An unset variable gives an empty vector, which the benchmarks report as a skip.
std::vector<std::string> load_maildir() {
    std::vector<std::string> messages;
    for (BenchFile& file : load_bench_maildir()) messages.push_back(std::move(file.bytes));
    return messages;
}

// Message i carries its number in the subject, the link and the UID, so no two are equal. Each has
// one HTML link and one VEVENT, and the calendar text includes escaped commas, semicolons and
// newlines, a quoted parameter and a folded line, so unescaping and unfolding have work to do.
std::string invitation(int i) {
    std::string m =
        "From: Organizer <org@example.com>\r\nTo: team@example.com\r\nSubject: Invitation " + std::to_string(i) +
        "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
        "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nYou are invited to the review.\r\n"
        "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body><p>You are <b>invited</b> to the "
        "<a href=\"https://example.com/m/" + std::to_string(i) + "\">review</a>.</p></body></html>\r\n"
        "--alt\r\nContent-Type: text/calendar; charset=utf-8; method=REQUEST\r\n\r\n"
        "BEGIN:VCALENDAR\r\nPRODID:-//Example//Calendar 1.0//EN\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\n"
        "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
        "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
        "BEGIN:VEVENT\r\nUID:" + std::to_string(i) + "@example.com\r\nDTSTAMP:20260101T090000Z\r\n"
        "DTSTART;TZID=Europe/Berlin:20260105T100000\r\nDTEND;TZID=Europe/Berlin:20260105T110000\r\n"
        "SUMMARY:Quarterly review\\, budget\\; plan\r\nDESCRIPTION:Agenda:\\n1. numbers\\n2. next steps with a "
        "long line that is\r\n  folded once\r\nORGANIZER;CN=Organizer:mailto:org@example.com\r\n"
        "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE;CN=\"Bob\":mailto:bob@example.com\r\n"
        "ATTENDEE;ROLE=OPT-PARTICIPANT;CN=Carol:mailto:carol@example.com\r\n"
        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"
        "--alt--\r\n";
    return m;
}

// html_parts points into the MIME trees held by parsed, so parsed must not grow or change once the
// pointers are taken. Moving a Corpus keeps them valid, because a moved vector hands over its
// buffer; a copy would still point into the source.
struct Corpus {
    std::vector<std::string> raw;
    std::vector<ParsedMessage> parsed;
    std::vector<const MimePart*> html_parts;
    std::uint64_t bytes = 0;
    std::uint64_t html_bytes = 0;
};

Corpus make_corpus(std::vector<std::string> raw) {
    Corpus c;
    c.raw = std::move(raw);
    for (const std::string& m : c.raw) {
        c.bytes += m.size();
        // The string is const here, so raw stays whole for parse_all to copy from later.
        c.parsed.push_back(parse_message(ParserLimits{}, m, "bench"));
    }
    // A second loop, because push_back may reallocate parsed and move the messages, which would
    // leave pointers taken in the first loop dangling.
    for (const ParsedMessage& m : c.parsed) {
        std::vector<const MimePart*> parts;
        flatten_mime_parts(m.root, parts);
        for (const MimePart* p : parts) {
            if (!iequals(p->content_type.value, "text/html")) continue;
            c.html_parts.push_back(p);
            // Counts the text of the part rather than its share of the raw message, since that
            // text is what BM_HtmlParts scans.
            c.html_bytes += p->text.size();
        }
    }
    return c;
}

// The first call loads and parses the tree, and later calls return the same object. The benchmarks
// call it before their timed loops, so the loading is not measured.
const Corpus& maildir() {
    static const Corpus c = make_corpus(load_maildir());
    return c;
}

// Built once like maildir(), but from generated messages, so it needs no environment variable and
// is never empty.
const Corpus& invitations() {
    static const Corpus c = [] {
        std::vector<std::string> raw;
        for (int i = 0; i < 2000; ++i) raw.push_back(invitation(i));
        return make_corpus(std::move(raw));
    }();
    return c;
}

AnalysisOptions analyze_switches() {
    AnalysisOptions options;
    options.html_text = true;
    options.html_inventory = true;
    options.calendar = true;
    return options;
}

// One iteration parses the whole corpus. The destruction of each ParsedMessage falls inside the
// timed region too, as m ends with each pass of the inner loop.
void parse_all(benchmark::State& state, const Corpus& c) {
    if (c.raw.empty()) {
        state.SkipWithError("set TARNWICK_BENCH_MAILDIR to a Maildir tree (bench/gen_mail.py OUT 100 --maildir DIR)");
        return;
    }
    std::vector<std::string> copies;
    for (auto _ : state) {
        // Each parse is handed its string by move, so every iteration needs fresh copies. They are
        // made with the clock stopped, which keeps the copying out of the result.
        state.PauseTiming();
        copies = c.raw;
        state.ResumeTiming();
        for (std::string& raw : copies) {
            const ParsedMessage m = parse_message(ParserLimits{}, std::move(raw), "bench");
            benchmark::DoNotOptimize(m.root.raw_sha256.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(c.bytes * state.iterations()));
    state.counters["messages"] = static_cast<double>(c.raw.size());
}

// Rates are given against the raw message bytes, as in parse_all, so the two throughputs for one
// corpus can be compared directly although the analysis never reads the raw text.
void analyze_all(benchmark::State& state, const Corpus& c, const AnalysisOptions& options) {
    if (c.raw.empty()) {
        state.SkipWithError("set TARNWICK_BENCH_MAILDIR to a Maildir tree (bench/gen_mail.py OUT 100 --maildir DIR)");
        return;
    }
    std::uint64_t found = 0;
    for (auto _ : state) {
        // Reset on each pass so that the counter reports one pass over the corpus: if a pass finds
        // 4,000 items, three iterations still report 4,000 and not 12,000.
        found = 0;
        for (const ParsedMessage& m : c.parsed) {
            const MessageAnalysis a = analyze_message(m, options);
            found += a.html_link_count() + a.calendar_event_count();
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(c.bytes * state.iterations()));
    state.counters["links_and_events"] = static_cast<double>(found);
}

void BM_ParseMaildir(benchmark::State& state) { parse_all(state, maildir()); }
void BM_AnalyzeMaildir(benchmark::State& state) { analyze_all(state, maildir(), analyze_switches()); }
void BM_ParseInvitations(benchmark::State& state) { parse_all(state, invitations()); }
void BM_AnalyzeInvitations(benchmark::State& state) { analyze_all(state, invitations(), analyze_switches()); }

void BM_HtmlParts(benchmark::State& state) {
    const Corpus& c = maildir();
    // This also skips a tree that has messages but no text/html part, where the loop would time
    // nothing.
    if (c.html_parts.empty()) {
        state.SkipWithError("set TARNWICK_BENCH_MAILDIR to a Maildir tree (bench/gen_mail.py OUT 100 --maildir DIR)");
        return;
    }
    const AnalysisOptions options = analyze_switches();
    // Compiled once before the loop, so the timing covers matching the selectors and not compiling
    // them.
    const std::vector<CompiledCssSelector> selectors = {compile_css_selector("p"), compile_css_selector("a[href]")};
    for (auto _ : state) {
        for (const MimePart* part : c.html_parts) {
            const HtmlPartResult r = analyze_html_part(*part, options, selectors);
            benchmark::DoNotOptimize(r.text.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(c.html_bytes * state.iterations()));
    state.counters["parts"] = static_cast<double>(c.html_parts.size());
}

// Hands the markup straight to the HTML analysis in a hand-made part, with no message parsing
// around it. Bytes per second should hold steady as such input grows; a drop points to a scan that
// is no longer linear.
void hostile(benchmark::State& state, const std::string& html, const std::vector<std::string>& css) {
    MimePart part("1");
    part.text = html;
    AnalysisOptions options = analyze_switches();
    std::vector<CompiledCssSelector> selectors;
    for (const std::string& s : css) selectors.push_back(compile_css_selector(s));
    for (auto _ : state) {
        const HtmlPartResult r = analyze_html_part(part, options, selectors);
        benchmark::DoNotOptimize(r.text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(html.size() * state.iterations()));
}

// 300,000 bytes of tags that never close, then 600,000 bytes of text. Code that walked all open
// elements for every word would take 100,000 x 120,000 = 12 billion steps.
std::string nested_over_text() {
    std::string html;
    for (int i = 0; i < 100000; ++i) html += "<b>";
    for (int i = 0; i < 120000; ++i) html += "text ";
    return html;
}

void BM_HostileNesting(benchmark::State& state) { hostile(state, nested_over_text(), {}); }
// Every <b> matches and every one encloses all of the text, so collecting the text separately for
// each match would copy 100,000 x 600,000 bytes.
void BM_HostileNestingMatched(benchmark::State& state) { hostile(state, nested_over_text(), {"b"}); }
// 10 << 20 is 10,485,760 ampersands, none of which starts a character reference.
void BM_HostileAmpersands(benchmark::State& state) { hostile(state, std::string(10 << 20, '&'), {}); }
// No <b> is ever open, so each </b> matches nothing. Searching the 50,000 open <i> elements for
// each of the 500,000 end tags would take 25 billion comparisons.
void BM_HostileUnmatchedEndTags(benchmark::State& state) {
    std::string html;
    for (int i = 0; i < 50000; ++i) html += "<i>";
    for (int i = 0; i < 500000; ++i) html += "x</b>";
    hostile(state, html, {});
}

// 200,000 components open and never end, and then 200,000 properties follow at the deepest level.
// Work that grew with the depth for each property would show here as a collapse in throughput.
void BM_HostileCalendarNesting(benchmark::State& state) {
    MimePart part("1");
    for (int i = 0; i < 200000; ++i) part.text += "BEGIN:X\n";
    for (int i = 0; i < 200000; ++i) part.text += "A:b\n";
    AnalysisOptions options;
    for (auto _ : state) {
        const CalendarPartResult r = analyze_calendar_part(part, options);
        benchmark::DoNotOptimize(r.properties.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(part.text.size() * state.iterations()));
}

}  // namespace

BENCHMARK(BM_ParseMaildir)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeMaildir)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlParts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseInvitations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeInvitations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileNesting)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileNestingMatched)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileAmpersands)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileUnmatchedEndTags)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileCalendarNesting)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
