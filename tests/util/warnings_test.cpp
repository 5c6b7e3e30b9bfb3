/*
 * Checks a warning list that stores the first 1000 entries and counts later ones in a single
 * summary line at the end. Lists are built through add_warning, then inspected, extended with bulk
 * counts or joined; a join must keep the cap and merge both counts into one summary.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/util.h"

namespace tarnwick {
namespace {

// A list built through add_warning from `count` warnings named prefix + i.
std::vector<std::string> built(const std::string& prefix, std::size_t count) {
    std::vector<std::string> list;
    for (std::size_t i = 0; i < count; ++i) add_warning(list, prefix + std::to_string(i));
    return list;
}

TEST(WarningList, KeepsTheFirstThousandAndCountsTheRest) {
    struct Case {
        std::size_t added;
        std::size_t size;
        const char* last;
    };
    // The 1001st warning is not stored but turned into the summary, so the size stops at 1001
    // while the count grows: 123456 - 1000 = 122456.
    const Case cases[] = {
        {0, 0, nullptr},
        {999, 999, "w998"},
        {1000, 1000, "w999"},
        {1001, 1001, "1 further warnings were omitted"},
        {1002, 1001, "2 further warnings were omitted"},
        {123456, 1001, "122456 further warnings were omitted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.added);
        const std::vector<std::string> list = built("w", c.added);
        ASSERT_EQ(list.size(), c.size);
        // An empty list has no last element, so back() must not be called on it.
        if (c.last != nullptr) {
            EXPECT_EQ(list.back(), c.last);
        }
        for (std::size_t i = 0; i < std::min<std::size_t>(c.added, max_stored_warnings); ++i) {
            ASSERT_EQ(list[i], "w" + std::to_string(i));
        }
        EXPECT_EQ(omitted_warnings(list), c.added > 1000 ? c.added - 1000 : 0);
    }
}

TEST(WarningList, OmittedCountsAddToAFullList) {
    std::vector<std::string> list = built("w", 1000);
    add_omitted_warnings(list, 0);
    EXPECT_EQ(list.size(), 1000u);
    add_omitted_warnings(list, 7);
    add_warning(list, "late");
    add_omitted_warnings(list, 10);
    ASSERT_EQ(list.size(), 1001u);
    // 7 + 1 + 10 = 18: the late warning is counted like those reported in bulk.
    EXPECT_EQ(list.back(), "18 further warnings were omitted");
}

TEST(WarningList, PrependingJoinsTwoCappedLists) {
    struct Case {
        std::size_t front;
        std::size_t back;
    };
    // For 999 + 2000 the back list arrives with 1000 stored and 1000 omitted. One of its entries
    // fits, the other 999 join the count, and the summary reads 1999.
    const Case cases[] = {{0, 0}, {0, 5}, {5, 0}, {3, 4}, {600, 400}, {600, 401}, {999, 2000},
                          {1000, 1}, {2500, 0}, {2500, 3000}, {0, 1500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.front) + "+" + std::to_string(c.back));
        std::vector<std::string> list = built("b", c.back);
        prepend_warnings(list, built("f", c.front));
        // The same warnings added one by one, front first.
        std::vector<std::string> expected = built("f", c.front);
        for (std::size_t i = 0; i < c.back; ++i) add_warning(expected, "b" + std::to_string(i));
        EXPECT_EQ(list, expected);
    }
}

}  // namespace
}  // namespace tarnwick
