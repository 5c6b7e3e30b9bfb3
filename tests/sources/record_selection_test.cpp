/*
 * Checks how record selections such as "1,3-5,10-" are parsed, normalized, printed and queried.
 * Most tests walk a table of cases and add the input to each failure message, so one bad row does
 * not hide the others. Parsed selections are compared both as range lists and as text, and refused
 * input by the exact exception message. The last tests query a selection of a thousand ranges and
 * pass unsorted ranges straight to the normalizer, without the text parser.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sources/sources.h"

namespace tarnwick {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// The end of a range with no upper bound. It is distinct from an end of kMax: {kMax, kMax} prints
// without a dash, {kMax, kOpen} with one.
const std::optional<std::uint64_t> kOpen = std::nullopt;

// Ranges come out sorted, with overlapping and touching ones merged. "5,1-3,4" becomes 1-5 because
// 3, 4 and 5 follow each other. "9-,2-4,5-" becomes "2-", but with "6-" in place of "5-" record 5
// is missing and two ranges remain.
TEST(RecordSelection, ParsesAndNormalizes) {
    struct Case {
        std::string text;
        std::vector<RecordRange> ranges;
        std::string formatted;
    };
    const Case cases[] = {
        {"1,3-5,10-", {{1, 1}, {3, 5}, {10, kOpen}}, "1,3-5,10-"},
        {"-20", {{1, 20}}, "1-20"},
        {"-", {{1, kOpen}}, "1-"},
        {"5,1-3,4", {{1, 5}}, "1-5"},
        {"2,2", {{2, 2}}, "2"},
        {"1-,7", {{1, kOpen}}, "1-"},
        {"7,3-", {{3, kOpen}}, "3-"},
        {"1-3,4-6", {{1, 6}}, "1-6"},      // touching ranges merge
        {"1-3,5-6", {{1, 3}, {5, 6}}, "1-3,5-6"},
        {"4-9,2-5,20,19,30-31", {{2, 9}, {19, 20}, {30, 31}}, "2-9,19-20,30-31"},
        {"3-8,4-5", {{3, 8}}, "3-8"},      // a contained range keeps the outer end
        {"9-,2-4,5-", {{2, kOpen}}, "2-"},
        {"9-,2-4,6-", {{2, 4}, {6, kOpen}}, "2-4,6-"},
        {"4-,3", {{3, kOpen}}, "3-"},
        {"18446744073709551615", {{kMax, kMax}}, "18446744073709551615"},
        {"18446744073709551614-18446744073709551615,1", {{1, 1}, {kMax - 1, kMax}}, "1,18446744073709551614-18446744073709551615"},
        {"18446744073709551615,18446744073709551615-", {{kMax, kOpen}}, "18446744073709551615-"},
        {"00012", {{12, 12}}, "12"},
    };
    for (const auto& c : cases) {
        const RecordSelection s = parse_record_selection(c.text);
        EXPECT_EQ(s.ranges, c.ranges) << c.text;
        EXPECT_EQ(format_record_selection(s), c.formatted) << c.text;
        // The text form reads back as the same selection.
        EXPECT_EQ(parse_record_selection(format_record_selection(s)), s) << c.text;
    }
}

// The message names the part that failed rather than the whole text: "3-x" reports x, and "2,9-8"
// reports 9-8. Blanks are not trimmed, so "1, 2" reports " 2" with its space.
TEST(RecordSelection, RejectsWithExactMessages) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"", "Record selection cannot be empty"},
        {",1", "Record selection contains an empty item"},
        {"1,,2", "Record selection contains an empty item"},
        {"3,", "Record selection contains an empty item"},
        {"0", "Invalid record index: 0"},
        {"0-3", "Invalid record index: 0"},
        {"abc", "Invalid record index: abc"},
        {"+3", "Invalid record index: +3"},
        {"3-x", "Invalid record index: x"},
        {"x-3", "Invalid record index: x"},
        {"1, 2", "Invalid record index:  2"},
        {"1 ", "Invalid record index: 1 "},
        {"5-3", "Record range ends before it starts: 5-3"},
        {"2,9-8", "Record range ends before it starts: 9-8"},
        {"1-2-3", "Invalid record range: 1-2-3"},
        {"--", "Invalid record range: --"},
        {"-5-", "Invalid record range: -5-"},
        {"3--", "Invalid record range: 3--"},
        {"18446744073709551616", "Invalid record index: 18446744073709551616"},
        {"99999999999999999999", "Invalid record index: 99999999999999999999"},
        {"1-18446744073709551616", "Invalid record index: 18446744073709551616"},
        {"0-x", "Invalid record index: 0"},  // A is checked before B
    };
    for (const auto& c : cases) {
        try {
            (void)parse_record_selection(c.text);
            // Reached only when the parser accepts the text; without it, a missing exception would
            // pass unnoticed.
            ADD_FAILURE() << "no error for '" << c.text << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.text;
        }
    }
}

TEST(RecordSelection, ParseRecordIndex) {
    EXPECT_EQ(parse_record_index("1"), 1u);
    EXPECT_EQ(parse_record_index("18446744073709551615"), kMax);
    // "00" is refused because its value is zero, not because of the leading zero; the selection
    // table above accepts "00012" as 12. The last entry is one more than the largest 64-bit value.
    for (const char* bad : {"", "0", "00", "-1", "1a", "18446744073709551616"}) {
        try {
            (void)parse_record_index(bad);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid record index: ") + bad);
        }
    }
}

TEST(RecordSelection, Selects) {
    struct Case {
        std::string text;  // empty: the default selection
        std::vector<std::uint64_t> selected;
        std::vector<std::uint64_t> not_selected;
    };
    // Each row probes the ends of its ranges and the numbers just outside them. Record numbers
    // start at 1, so 0 is refused even by the default selection.
    const Case cases[] = {
        {"", {1, 2, 1000, kMax}, {0}},
        {"3", {3}, {0, 1, 2, 4, kMax}},
        {"1,3-5,10-", {1, 3, 4, 5, 10, 11, 1000000, kMax}, {0, 2, 6, 9}},
        {"-20", {1, 20}, {0, 21}},
        {"2-4,8,12-13,40-", {2, 4, 8, 12, 13, 40, kMax}, {1, 5, 7, 9, 11, 14, 39}},
        {"18446744073709551615", {kMax}, {kMax - 1, 1}},
    };
    for (const auto& c : cases) {
        // The parser throws on empty text, so the default selection has to be built directly.
        const RecordSelection s = c.text.empty() ? RecordSelection{} : parse_record_selection(c.text);
        for (std::uint64_t n : c.selected) EXPECT_TRUE(s.selects(n)) << c.text << " " << n;
        for (std::uint64_t n : c.not_selected) EXPECT_FALSE(s.selects(n)) << c.text << " " << n;
    }
}

TEST(RecordSelection, SelectsAgreesWithRangesOnManyRanges) {
    // Every third number in 1..3000 as its own range: the binary search must
    // agree with a plain membership test at and around every boundary.
    std::string text;
    // Builds "1,4,7,...,2998". Two numbers are missing between neighbours, so nothing merges and
    // all 1000 ranges survive.
    for (std::uint64_t n = 1; n <= 3000; n += 3) text += (text.empty() ? "" : ",") + std::to_string(n);
    const RecordSelection s = parse_record_selection(text);
    ASSERT_EQ(s.ranges.size(), 1000u);
    // The bound on n matters at 3001, which also leaves remainder 1 but lies past the last range.
    for (std::uint64_t n = 0; n <= 3003; ++n) EXPECT_EQ(s.selects(n), n % 3 == 1 && n <= 3000) << n;
}

TEST(RecordSelection, NormalizeUnsortedInput) {
    // {1,2}, {3,3} and {4,6} arrive out of order and touch, giving 1-6; {12,20} disappears inside
    // the open range from 10.
    const RecordSelection s = normalize_record_ranges({{10, kOpen}, {4, 6}, {1, 2}, {3, 3}, {12, 20}});
    EXPECT_EQ(s.ranges, (std::vector<RecordRange>{{1, 6}, {10, kOpen}}));
    // No ranges in gives no ranges out, without the exception that empty text causes in the
    // parser.
    EXPECT_TRUE(normalize_record_ranges({}).ranges.empty());
}

}  // namespace
}  // namespace tarnwick
