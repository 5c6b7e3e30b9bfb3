// What a failed golden-file comparison shows: a unified diff of the changed
// lines with three lines of context, not both texts whole, and the variable
// that rewrites the files.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "format_support.h"

namespace tarnwick::formats_test {
namespace {

// Checks the diff text that unified_diff builds and golden_mismatch wraps, in three ways. A table
// compares whole diffs against hand-written hunks, a second test looks for fragments of the
// failure message, and a third lets patch(1) apply diffs of random edits. The inputs are made in
// memory from numbered lines or short random ones, so no golden file is read; only the patch test
// writes files, two temporary ones a round.
std::string numbered(int first, int last) {
    std::string text;
    for (int i = first; i <= last; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

TEST(GoldenDiff, ShowsChangedLinesWithThreeLinesOfContext) {
    const std::string base = numbered(1, 30);
    // `base` with each (from, to) replacement made in turn.
    const auto edited = [&](std::vector<std::pair<std::string, std::string>> edits) {
        std::string text = base;
        for (const auto& [from, to] : edits) text.replace(text.find(from), from.size(), to);
        return text;
    };
    // `hunks` leaves out the two label lines, which the loop below puts in front of every case.
    const struct {
        const char* name;
        std::string actual;
        std::string hunks;
    } cases[] = {
        {"one line changed", edited({{"line 15\n", "line fifteen\n"}}),
         "@@ -12,7 +12,7 @@\n line 12\n line 13\n line 14\n-line 15\n+line fifteen\n line 16\n line 17\n line 18\n"},
        // Six unchanged lines between two changes join their hunks; seven do not.
        {"changes six lines apart", edited({{"line 13\n", ""}, {"line 20\n", "line twenty\n"}}),
         "@@ -10,14 +10,13 @@\n line 10\n line 11\n line 12\n-line 13\n line 14\n line 15\n line 16\n line 17\n"
         " line 18\n line 19\n-line 20\n+line twenty\n line 21\n line 22\n line 23\n"},
        {"changes seven lines apart", edited({{"line 5\n", "line five\n"}, {"line 13\n", "line 13!\n"}}),
         "@@ -2,7 +2,7 @@\n line 2\n line 3\n line 4\n-line 5\n+line five\n line 6\n line 7\n line 8\n"
         "@@ -10,7 +10,7 @@\n line 10\n line 11\n line 12\n-line 13\n+line 13!\n line 14\n line 15\n line 16\n"},
        {"lines added at the start", "new 1\nnew 2\n" + base,
         "@@ -1,3 +1,5 @@\n+new 1\n+new 2\n line 1\n line 2\n line 3\n"},
        {"lines removed at the end", numbered(1, 27),
         "@@ -25,6 +25,3 @@\n line 25\n line 26\n line 27\n-line 28\n-line 29\n-line 30\n"},
        {"no newline at the end", base.substr(0, base.size() - 1),
         "@@ -27,4 +27,4 @@\n line 27\n line 28\n line 29\n-line 30\n+line 30\n\\ No newline at end of file\n"},
        {"everything removed", "", "@@ -1,30 +0,0 @@\n" + [&] {
             // All 30 lines go, so the new side is empty and its range reads +0,0: no line stands
             // before it.
             std::string removed;
             for (int i = 1; i <= 30; ++i) removed += "-line " + std::to_string(i) + "\n";
             return removed;
         }()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unified_diff(base, c.actual, "expected", "actual"), "--- expected\n+++ actual\n" + c.hunks)
            << c.name;
    }
    EXPECT_EQ(unified_diff(base, base, "expected", "actual"), "");
}

TEST(GoldenDiff, MismatchNamesTheUpdateVariableAndLeavesOutUnchangedLines) {
    std::string actual = numbered(1, 200);
    actual.replace(actual.find("line 100\n"), 9, "line one hundred\n");
    const std::string message = golden_mismatch(actual, numbered(1, 200), "box_run.txt");
    EXPECT_NE(message.find("TARNWICK_UPDATE_GOLDEN=1"), std::string::npos) << message;
    EXPECT_NE(message.find("--- box_run.txt (expected)\n+++ actual\n@@ -97,7 +97,7 @@\n"), std::string::npos)
        << message;
    // 96 and 104 are the nearest lines outside the hunk, so one line of context too many on either
    // side fails here.
    EXPECT_EQ(message.find("line 96\n"), std::string::npos) << message;
    EXPECT_EQ(message.find("line 104\n"), std::string::npos) << message;
    EXPECT_EQ(golden_mismatch(actual, actual, "box_run.txt"), "");
}

// patch(1) as the independent reader: each diff of random edits, applied to
// the expected text, gives the actual text.
TEST(GoldenDiff, PatchAppliesEveryDiffOfRandomEdits) {
    if (std::system("patch --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no patch(1)";
    // The fixed seed and the plain % instead of a library distribution give the same edits on
    // every run.
    std::mt19937 random(29);
    for (int round = 0; round < 40; ++round) {
        std::vector<std::string> lines;
        // With six different texts in 40 lines, many alignments of the two sides are equally long,
        // and a hunk's lines may fit in several places.
        for (int i = 0; i < 40; ++i) lines.push_back("l" + std::to_string(random() % 6));  // repeats on purpose
        std::string expected;
        for (const auto& line : lines) expected += line + "\n";
        for (int edit = 0, edits = 1 + static_cast<int>(random() % 6); edit < edits; ++edit) {
            // `at` may equal the size: an insertion then appends, while an erasure or a change
            // does nothing.
            const std::size_t at = random() % (lines.size() + 1);
            switch (random() % 3) {
                case 0: lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), "new"); break;
                case 1: if (at < lines.size()) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at)); break;
                default: if (at < lines.size()) lines[at] = "changed"; break;
            }
        }
        std::string actual;
        for (const auto& line : lines) actual += line + "\n";
        // Every fifth round drops the last newline, so that patch also has to read the "No newline
        // at end of file" marker.
        if (round % 5 == 0 && !actual.empty()) actual.pop_back();
        const std::string diff = unified_diff(expected, actual, "a", "b");
        // Edits can cancel out or do nothing, for example a single erasure at the end position;
        // the diff must then be empty and there is nothing to apply.
        if (expected == actual) {
            EXPECT_EQ(diff, "");
            continue;
        }
        const auto file = temp_path(".txt");
        const auto patch_file = temp_path(".diff");
        write_bytes(file, expected);
        write_bytes(patch_file, diff);
        // The file is named on the command line, so the labels "a" and "b" in the diff don't have
        // to name real files; --force keeps patch from stopping to ask.
        const CommandResult result =
            run_command("patch --quiet --force '" + file.string() + "' '" + patch_file.string() + "'");
        EXPECT_EQ(result.status, 0) << result.output << diff;
        // Exit status 0 is not enough: patch also accepts a hunk it had to apply at an offset,
        // which could change the wrong one of several repeated lines.
        EXPECT_EQ(read_bytes(file), actual) << diff;
        std::filesystem::remove(file);
        std::filesystem::remove(patch_file);
    }
}

}  // namespace
}  // namespace tarnwick::formats_test
