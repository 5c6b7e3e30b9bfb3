// Messages made to flood the parser: millions of bad header lines, or of
// lines that look like boundaries. Each is parsed in a forked child whose peak
// memory (getrusage) is compared with the input's size, and the warnings it
// keeps are checked to the byte.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "message/message.h"

namespace tarnwick {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
// AddressSanitizer pads every allocation and holds freed memory back for a
// while, which roughly doubles the peak of the same work.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSanitizerFactor = 2;
#else
constexpr std::size_t kSanitizerFactor = 1;
#endif

std::uint64_t peak_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

// How much the peak memory of a fresh child grows while it builds the input
// and parses it; the input is made in the child so that the parent's peak,
// which the child starts from, does not hide it.
std::uint64_t parse_growth(const std::function<std::string()>& make) {
    int fds[2];
    if (pipe(fds) != 0) return UINT64_MAX;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::uint64_t before = peak_bytes();
        std::uint64_t growth = UINT64_MAX;
        try {
            ParsedMessage message = parse_message(ParserLimits{}, make(), "flood");
            growth = peak_bytes() - before;
        } catch (...) {
        }
        const ssize_t ignored = write(fds[1], &growth, sizeof growth);
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    std::uint64_t growth = UINT64_MAX;
    if (read(fds[0], &growth, sizeof growth) != sizeof growth) growth = UINT64_MAX;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return growth;
}

// head + count times line + tail, built in place: the input should be the
// only large thing the child holds besides what the parser makes.
std::string repeat(std::string_view head, std::string_view line, std::size_t count, std::string_view tail) {
    std::string out;
    out.reserve(head.size() + line.size() * count + tail.size());
    out += head;
    for (std::size_t i = 0; i < count; ++i) out += line;
    out += tail;
    return out;
}

// The kept warnings of a flooded list: the first 1000 texts, then the count.
void expect_capped(const std::vector<std::string>& warnings, const std::string& text, std::size_t total) {
    ASSERT_EQ(warnings.size(), max_stored_warnings + 1);
    for (std::size_t i = 0; i < max_stored_warnings; ++i) ASSERT_EQ(warnings[i], text) << i;
    EXPECT_EQ(warnings.back(), std::to_string(total - max_stored_warnings) + " further warnings were omitted");
}

constexpr const char* kMalformed = "Malformed header line without a field name and colon";
constexpr const char* kOrphaned = "Orphaned header continuation line ignored";

// One row per flood: the message for `lines` flooding lines, and the check of
// what the parse keeps.
struct Flood {
    const char* name;
    std::function<std::string(std::size_t lines)> make;
    std::function<void(const ParsedMessage&, std::size_t lines)> check;
    // Enough lines that what is kept per line, not per list, would dominate
    // (a full list costs about 100 KB, so 100 of them need a few MB of input).
    std::size_t memory_lines = 400000;
};

const std::vector<Flood>& floods() {
    static const std::vector<Flood> table = {
        {"colon-less lines in the top header",
         [](std::size_t lines) { return repeat("From: a@example.com\n", "x\n", lines, "\nbody\n"); },
         [](const ParsedMessage& m, std::size_t lines) {
             expect_capped(m.warnings, kMalformed, lines);
             expect_capped(m.root.warnings, kMalformed, lines);
             ASSERT_EQ(m.headers.size(), 1u);
         }},
        {"orphaned continuation lines before the first field",
         [](std::size_t lines) { return repeat("", " x\n", lines, "Subject: s\n\nbody\n"); },
         [](const ParsedMessage& m, std::size_t lines) {
             expect_capped(m.warnings, kOrphaned, lines);
             expect_capped(m.root.warnings, kOrphaned, lines);
         }},
        {"colon-less lines spread over 100 part headers",
         [](std::size_t lines) {
             const std::string part = repeat("--b\n", "x\n", lines / 100, "\nbody\n");
             std::string out = "Content-Type: multipart/mixed; boundary=b\n\n";
             out.reserve(out.size() + 100 * part.size() + 6);
             for (int i = 0; i < 100; ++i) out += part;
             return out += "--b--\n";
         },
         [](const ParsedMessage& m, std::size_t lines) {
             EXPECT_TRUE(m.warnings.empty());
             ASSERT_EQ(m.root.children.size(), 100u);
             for (const MimePart& part : m.root.children) expect_capped(part.warnings, kMalformed, lines / 100);
         },
         2000000},
        {"distinct lines starting with -- in a multipart body",
         [](std::size_t lines) {
             std::string out = "Content-Type: multipart/mixed; boundary=b\n\n--b\n\n";
             out.reserve(out.size() + 11 * lines + 6);
             char line[32];
             for (std::size_t i = 0; i < lines; ++i) {
                 std::snprintf(line, sizeof line, "--%08zx\n", i);
                 out += line;
             }
             return out += "--b--\n";
         },
         [](const ParsedMessage& m, std::size_t lines) {
             EXPECT_TRUE(m.root.warnings.empty());
             ASSERT_EQ(m.root.children.size(), 1u);
             EXPECT_EQ(m.root.children[0].raw.length, lines * 11 - 1);
         }},
    };
    return table;
}

TEST(HostileFloods, KeepTheFirstWarningsAndCountTheRest) {
    for (const Flood& flood : floods()) {
        SCOPED_TRACE(flood.name);
        // Just past the cap, and well past it.
        for (const std::size_t lines : {std::size_t{1001} * 100, std::size_t{123400}}) {
            const ParsedMessage message = parse_message(ParserLimits{}, flood.make(lines), "flood");
            flood.check(message, lines);
        }
    }
}

TEST(HostileFloods, PeakMemoryStaysASmallMultipleOfTheInput) {
    for (const Flood& flood : floods()) {
        SCOPED_TRACE(flood.name);
        const std::size_t lines = flood.memory_lines;
        const std::size_t input = flood.make(lines).size();
        const std::uint64_t growth = parse_growth([&] { return flood.make(lines); });
        // The input itself, an index entry per "--" line (with its sorting
        // room), the full warning lists, and slack for the allocator; a stored
        // warning or a hash-table node per line is many times this.
        EXPECT_LE(growth, kSanitizerFactor * (4 * input + 4 * kMiB)) << "input " << input << " bytes";
    }
}

TEST(HostileFloods, ListsBelowTheCapAreUnchanged) {
    const std::string message = repeat("", "x\n", 1000, "Subject: s\n\nbody\n");
    const ParsedMessage parsed = parse_message(ParserLimits{}, message, "flood");
    ASSERT_EQ(parsed.warnings.size(), 1000u);
    EXPECT_EQ(parsed.warnings.back(), kMalformed);
    EXPECT_EQ(parsed.root.warnings, parsed.warnings);
}

}  // namespace
}  // namespace tarnwick
