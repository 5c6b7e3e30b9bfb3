// Line splitting and the UIDL listing against plain models. The lines joined
// again (with the CRs they lost) give back the text; the listing holds the
// model's entries, sorted by number, each number non-zero and each unique id
// trimmed and non-empty.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/remote.h"

namespace {

// Prints the line of the failed check before aborting, since abort() itself doesn't say which
// check stopped the run.
[[noreturn]] void fail(int line) {
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
}
// A macro, because __LINE__ must expand where the check stands; inside a function it would give
// the same number for each check. Unlike assert, it stays active under NDEBUG.
#define require(condition) ((condition) ? void(0) : fail(__LINE__))

bool trim_byte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view model_trim(std::string_view s) {
    while (!s.empty() && trim_byte(s.front())) s.remove_prefix(1);
    while (!s.empty() && trim_byte(s.back())) s.remove_suffix(1);
    return s;
}

using Entry = std::pair<std::uint64_t, std::string>;

// Takes one line per round, trims it, cuts it at the first blank and reads the left part as a
// decimal number. A line that fails a step is dropped and the next one is read. Entries stay in
// text order, duplicates included.
std::vector<Entry> model_listing(std::string_view text) {
    std::vector<Entry> entries;
    std::size_t start = 0;
    for (bool more = true; more;) {
        const std::size_t lf = text.find('\n', start);
        more = lf != std::string_view::npos;
        const std::string_view t = model_trim(text.substr(start, more ? lf - start : std::string_view::npos));
        // On the last line lf is npos and this wraps to 0, but `more` is already false, so the
        // loop ends before start is used again.
        start = lf + 1;
        if (t.empty() || t[0] == '+' || t[0] == '-' || t == ".") continue;
        std::size_t blank = 0;
        while (blank < t.size() && t[blank] != ' ' && t[blank] != '\t') ++blank;
        if (blank == t.size() || blank == 0) continue;
        std::uint64_t number = 0;
        bool ok = true;
        for (std::size_t i = 0; i < blank && ok; ++i) {
            const char c = t[i];
            const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
            // Tests for overflow before multiplying. With number 1844674407370955161, a digit 5
            // gives exactly UINT64_MAX and passes; a digit 6 lowers the bound to
            // 1844674407370955160 and the line is dropped.
            ok = c >= '0' && c <= '9' && number <= (UINT64_MAX - d) / 10;
            if (ok) number = number * 10 + d;
        }
        if (!ok || number == 0) continue;
        // Only the first blank separates, so "1 a b" gives the id "a b".
        const std::string_view uidl = model_trim(t.substr(blank + 1));
        if (uidl.empty()) continue;
        entries.emplace_back(number, std::string(uidl));
    }
    return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::vector<std::string> lines = tarnwick::split_lines(text);
    // n line feeds make n + 1 lines, so an empty text must still give one empty line.
    require(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1 == lines.size());
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        require(lines[i].find('\n') == std::string::npos);
        joined += lines[i];
        // The one CR a line lost stood right before its LF (or the end).
        if (joined.size() < text.size() && text[joined.size()] == '\r' &&
            (joined.size() + 1 == text.size() || text[joined.size() + 1] == '\n')) {
            joined += '\r';
        }
        if (i + 1 < lines.size()) joined += '\n';
    }
    // A line that lost two CRs fails here, because the loop puts back at most one.
    require(joined == text);

    const std::vector<tarnwick::Pop3ListingEntry> listing = tarnwick::parse_pop3_listing(text);
    std::vector<Entry> got;
    for (std::size_t i = 0; i < listing.size(); ++i) {
        const tarnwick::Pop3ListingEntry& e = listing[i];
        require(e.number != 0);
        require(i == 0 || listing[i - 1].number <= e.number);
        require(!e.uidl.empty() && model_trim(e.uidl) == e.uidl);
        got.emplace_back(e.number, e.uidl);
    }
    // Equal numbers may come in any order.
    std::vector<Entry> expected = model_listing(text);
    // Sorting both lists by number, then id, makes the comparison ignore order but still count
    // duplicates.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    require(got == expected);
    return 0;
}
