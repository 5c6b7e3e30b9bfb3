/*
 * Checks the run-time and byte limits of RunBudgetState against tables of edge values such as
 * equality, overflow and a limit of zero. The time tests install a clock that returns a global, so
 * they move time by assigning that global and asking the same state again. The byte tests charge
 * one counter per row and compare the thrown message as text.
 */
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "util/util.h"

namespace tarnwick {
namespace {

// In nanoseconds. The tests share it and nothing resets it, so assign it before each check that
// depends on the time.
std::int64_t g_fake_now = 0;
std::int64_t fake_clock() { return g_fake_now; }

// The state holds the clock function, not a reading, so it follows later changes of g_fake_now.
RunBudgetState state_at(std::int64_t start_ns, std::uint64_t max_runtime_ms) {
    RunBudgetState s;
    s.limits.max_runtime_ms = max_runtime_ms;
    s.start_ns = start_ns;
    s.clock = &fake_clock;
    return s;
}

TEST(RunBudget, ElapsedAndRuntimeEdges) {
    constexpr std::int64_t kMs = 1000000;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t start;
        std::int64_t now;
        std::uint64_t limit_ms;
        std::uint64_t elapsed;
        bool exhausted;
    };
    // The row from kMin to kMax spans 2^64 - 1 ns, which an unsigned 64-bit value holds but a
    // signed subtraction would overflow.
    const Case cases[] = {
        {1000, 1000 + 100 * kMs, 100, 100, false},          // equal to the limit passes
        {1000, 1000 + 100 * kMs + kMs - 1, 100, 100, false},  // the fraction is dropped
        {1000, 1000 + 101 * kMs, 100, 101, true},           // one millisecond more
        {5 * kMs, 2 * kMs, 1, 0, false},                    // clock before the start
        {0, 0, 0, 0, false},
        {0, 1000000 * kMs, 0, 1000000, false},              // 0 is no limit
        {kMin, kMax, 1, static_cast<std::uint64_t>(-1) / 1000000, true},  // no overflow
        {-3 * kMs, 2 * kMs, 4, 5, true},
    };
    for (const auto& c : cases) {
        g_fake_now = c.now;
        const RunBudgetState s = state_at(c.start, c.limit_ms);
        EXPECT_EQ(s.elapsed_ms(), c.elapsed) << c.start << " " << c.now;
        EXPECT_EQ(s.runtime_exhausted(), c.exhausted) << c.start << " " << c.now;
        if (c.exhausted) {
            try {
                s.check_runtime();
                ADD_FAILURE() << "no throw";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Global runtime budget exceeded");
            }
        } else {
            EXPECT_NO_THROW(s.check_runtime());
        }
    }
}

// The deadline is the first clock reading at which the run time is
// exhausted, whatever the start; none without a limit, and the latest
// reading where the sum would overflow.
TEST(RunBudget, TheRunTimeDeadlineIsTheFirstExhaustedReading) {
    constexpr std::int64_t kMs = 1000000;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t start;
        std::uint64_t limit_ms;
        std::int64_t deadline;
    };
    // Exhaustion needs more whole milliseconds than the limit, so the deadline is the start plus
    // limit + 1 ms: -3 ms with a limit of 4 gives 2 ms.
    const Case cases[] = {
        {1000, 0, 0},
        {1000, 100, 1000 + 101 * kMs},
        {-3 * kMs, 4, 2 * kMs},
        {kMax - 10 * kMs, 100, kMax},
        {1000, std::numeric_limits<std::uint64_t>::max(), kMax},
    };
    for (const auto& c : cases) {
        const RunBudgetState s = state_at(c.start, c.limit_ms);
        EXPECT_EQ(s.runtime_deadline_ns(), c.deadline) << c.start << " " << c.limit_ms;
        // Neither value marks a change: 0 means no limit, and at kMax the fourth row has run for
        // 10 ms of its 100, so the last check would fail.
        if (c.deadline == 0 || c.deadline == kMax) continue;
        g_fake_now = c.deadline - 1;
        EXPECT_FALSE(s.runtime_exhausted()) << c.start << " " << c.limit_ms;
        g_fake_now = c.deadline;
        EXPECT_TRUE(s.runtime_exhausted()) << c.start << " " << c.limit_ms;
    }
}

// An accepted charge gives an empty string, so one table column covers both outcomes.
std::string charge_error(RunBudgetState& s, bool saved, std::uint64_t bytes) {
    try {
        if (saved) s.charge_saved(bytes);
        else s.charge_input(bytes);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(RunBudget, ByteCharges) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        bool saved;
        std::uint64_t limit;
        std::uint64_t used;
        std::uint64_t bytes;
        std::string error;
        std::uint64_t used_after;
    };
    // The limit comes before the overflow: charging kMax to 4 under a limit of 10 reports the
    // budget, although the 64-bit sum would wrap to 3. A limit of 0 leaves overflow as the one
    // reason to refuse, and a refused charge keeps the counter as it was.
    const Case cases[] = {
        {true, 10, 4, 6, "", 10},
        {true, 10, 10, 1, "Global saved-byte budget exceeded", 10},
        {true, 10, 10, 0, "", 10},
        {true, 10, 11, 0, "Global saved-byte budget exceeded", 11},  // already past the limit
        {false, 10, 4, 7, "Global input-byte budget exceeded", 4},
        {false, 10, 4, kMax, "Global input-byte budget exceeded", 4},
        {false, 0, kMax - 1, 1, "", kMax},
        {false, 0, kMax, 1, "Global byte accounting overflow", kMax},
        {true, 0, 5, kMax, "Global byte accounting overflow", 5},
        {true, kMax, kMax - 2, 2, "", kMax},
    };
    for (const auto& c : cases) {
        RunBudgetState s;
        (c.saved ? s.limits.max_total_saved_bytes : s.limits.max_total_input_bytes) = c.limit;
        (c.saved ? s.saved_bytes : s.input_bytes) = c.used;
        EXPECT_EQ(charge_error(s, c.saved, c.bytes), c.error) << c.limit << " " << c.used << " " << c.bytes;
        EXPECT_EQ(c.saved ? s.saved_bytes : s.input_bytes, c.used_after);
        // The other counter is never touched.
        EXPECT_EQ(c.saved ? s.input_bytes : s.saved_bytes, 0u);
    }
}

TEST(RunBudget, DefaultClockIsMonotonic) {
    RunBudgetState s;
    s.start_ns = steady_clock_now_ns();
    const std::int64_t later = steady_clock_now_ns();
    // Two quick readings may be equal, so equality passes.
    EXPECT_GE(later, s.start_ns);
    EXPECT_FALSE(s.runtime_exhausted());  // no limit set
}

}  // namespace
}  // namespace tarnwick
