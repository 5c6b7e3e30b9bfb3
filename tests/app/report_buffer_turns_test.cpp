#include <gtest/gtest.h>

#include <cstdint>

#include "app/detail/report_buffer_turns.h"

namespace tarnwick {
namespace {

struct Record {
    std::uint64_t number = 0;
};

// A kept buffer goes to the oldest record that asks, whichever asks first:
// taken by a later one, the older one would make a buffer of its own.
TEST(ReportBufferTurns, AKeptBufferGoesToTheOldestRecordThatAsks) {
    ReportBufferTurns<Record> turns(2, 4);
    Record first{1}, second{2};
    EXPECT_TRUE(turns.may_take_at_once());
    turns.ask(first);
    // A record taken while an older one asks takes no kept buffer at once.
    EXPECT_FALSE(turns.may_take_at_once());
    turns.ask(second);
    // The later one is parsed first and finds a buffer kept: it waits.
    EXPECT_TRUE(turns.waits(second, true));
    turns.start_waiting(second);
    EXPECT_EQ(turns.hand_kept_to(), nullptr);  // the oldest takes it itself once parsed
    EXPECT_TRUE(turns.first_asking(first));
    EXPECT_FALSE(turns.waits(first, true));
    turns.hold(first);
    EXPECT_TRUE(turns.settle(first));
    // Now the later one is the oldest that asks, and is handed the next one
    // kept as it waits.
    EXPECT_TRUE(turns.first_asking(second));
    EXPECT_EQ(turns.hand_kept_to(), &second);
    EXPECT_TRUE(turns.settle(second));
    EXPECT_FALSE(turns.settle(second));
    EXPECT_TRUE(turns.may_take_at_once());
}

// With no buffer kept, a record waits only for one held by a record before
// it, which is let go of whatever this one does; for one after it, it would
// wait for ever.
TEST(ReportBufferTurns, ARecordWaitsOnlyForABufferHeldBeforeIt) {
    struct Case {
        const char* what;
        std::uint64_t holders[2];
        std::size_t count;
        bool waits;
    };
    const Case cases[] = {
        {"as many in use as allowed, one before it", {1, 9}, 2, true},
        {"as many in use as allowed, all after it", {6, 9}, 2, false},
        {"fewer in use than allowed", {1, 0}, 1, false},
        {"none in use", {0, 0}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReportBufferTurns<Record> turns(2, 8);
        Record holders[2] = {{c.holders[0]}, {c.holders[1]}};
        for (std::size_t i = 0; i < c.count; ++i) turns.hold(holders[i]);
        Record asking{5};
        turns.ask(asking);
        EXPECT_EQ(turns.waits(asking, false), c.waits);
        EXPECT_EQ(turns.in_use(), c.count);
    }
}

// One worker is always left to render: a record whose wait would leave every
// worker waiting makes its own buffer instead.
TEST(ReportBufferTurns, NeverEveryWorkerWaits) {
    ReportBufferTurns<Record> turns(1, 2);
    Record holder{1}, a{2}, b{3};
    turns.hold(holder);
    turns.ask(a);
    turns.ask(b);
    ASSERT_TRUE(turns.waits(a, false));
    turns.start_waiting(a);
    EXPECT_FALSE(turns.waits(b, false));
    turns.stop_waiting(a);
    EXPECT_TRUE(turns.waits(b, false));
}

// A committed record lets go of its buffer once; one that held none says so.
TEST(ReportBufferTurns, LettingGoCountsOnlyTheHolders) {
    ReportBufferTurns<Record> turns(2, 4);
    Record holder{1}, other{2};
    turns.hold(holder);
    turns.hold(holder);
    EXPECT_EQ(turns.in_use(), 1U);
    EXPECT_TRUE(turns.holds(holder));
    EXPECT_FALSE(turns.let_go(other));
    EXPECT_TRUE(turns.let_go(holder));
    EXPECT_FALSE(turns.let_go(holder));
    EXPECT_EQ(turns.in_use(), 0U);
}

}  // namespace
}  // namespace tarnwick
