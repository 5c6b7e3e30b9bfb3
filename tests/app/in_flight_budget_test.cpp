#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/detail/commit_queue.h"
#include "app/detail/in_flight_budget.h"

namespace tarnwick {
namespace {

constexpr std::uint64_t MiB = 1ULL << 20;

TEST(InFlightBudget, AnEmptyRunTakesARecordOfAnySizeAndTheFirstRendersAlone) {
    InFlightBudget budget;
    EXPECT_TRUE(budget.may_queue(1024 * MiB, true, true));
    EXPECT_FALSE(budget.may_queue(1024 * MiB, false, true));
    budget.queue(1024 * MiB);
    budget.queue(MiB);
    // Nothing renders yet: the first record goes whatever its size.
    EXPECT_TRUE(budget.may_render(1024 * MiB, 0));
    EXPECT_EQ(budget.start(1024 * MiB), 0U);  // nothing known of growth yet
    // Until it has shown what records grow to, it renders alone; here not
    // even a small record fits beside it.
    EXPECT_FALSE(budget.may_render(MiB, 0));
    EXPECT_FALSE(budget.may_render(InFlightBudget::small_record_bytes, 0));
    EXPECT_EQ(budget.rendering(), 1U);

    // A small record renders beside a first one within the allowance: one
    // that fails the run is known to as soon as it is read.
    InFlightBudget within;
    within.queue(32 * MiB);
    within.start(32 * MiB);
    within.queue(InFlightBudget::small_record_bytes);
    EXPECT_TRUE(within.may_render(InFlightBudget::small_record_bytes, 0));
    EXPECT_FALSE(within.may_render(InFlightBudget::small_record_bytes + 1, 0));
}

// The allowance follows the most one record held while it rendered, raw
// bytes too, within its floor and ceiling; what later records are expected
// to grow by follows what the records so far grew by.
TEST(InFlightBudget, TheAllowanceFollowsTheLargestRecordWithinItsBounds) {
    struct Case {
        std::uint64_t raw, kept, peak, allowance, growth_of_one_mib;
    };
    const Case cases[] = {
        {MiB, 2 * MiB, 9 * MiB, 10 * MiB * InFlightBudget::percent_of_largest_record / 100, 8 * MiB},  // many times its size
        {MiB, MiB / 2, MiB / 2, InFlightBudget::min_bytes, 0},   // smaller than it is: no growth
        {10 * MiB, 40 * MiB, 30 * MiB, InFlightBudget::max_bytes, 3 * MiB},  // kept more than the peak
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peak);
        InFlightBudget budget;
        budget.queue(c.raw);
        const std::uint64_t growth = budget.start(c.raw);
        budget.finish(c.raw, growth, c.kept, c.peak);
        EXPECT_EQ(budget.allowance(), c.allowance);
        EXPECT_EQ(budget.expected_growth(MiB), c.growth_of_one_mib);
        EXPECT_EQ(budget.in_flight(), c.raw + c.kept);
    }
}

TEST(InFlightBudget, TheReaderQueuesAheadOnlyWhatCouldRenderBesideWhatIsInFlight) {
    InFlightBudget budget;
    // One record of 1 MiB that held 5 MiB beside itself: its share is under
    // the floor, so the allowance is 16 MiB, and later records are expected
    // to grow by four times their size.
    budget.queue(MiB);
    budget.finish(MiB, budget.start(MiB), 0, 5 * MiB);
    ASSERT_LT(6 * MiB * InFlightBudget::percent_of_largest_record / 100, InFlightBudget::min_bytes);
    ASSERT_EQ(budget.allowance(), InFlightBudget::min_bytes);
    ASSERT_EQ(budget.in_flight(), MiB);
    // Beside an empty queue one record may wait whatever it grows to.
    EXPECT_TRUE(budget.may_queue(10 * MiB, false, true));
    EXPECT_FALSE(budget.may_queue(16 * MiB, false, true));
    // Beside a queued record only one that could render next to it.
    budget.queue(MiB);
    EXPECT_TRUE(budget.may_queue(2 * MiB, false, false));   // 2 + 2 + 8 <= 16
    EXPECT_FALSE(budget.may_queue(3 * MiB, false, false));  // 2 + 3 + 12 > 16
    // Records that do not grow are held back by the bytes queued.
    InFlightBudget flat;
    flat.queue(MiB);
    flat.finish(MiB, flat.start(MiB), 0, 0);
    flat.release(MiB, 0);
    for (int i = 0; i < 8; ++i) flat.queue(MiB);
    EXPECT_EQ(flat.queued(), InFlightBudget::max_queued_bytes);
    EXPECT_FALSE(flat.may_queue(1, false, false));
    EXPECT_TRUE(flat.may_queue(1, true, false));
}

TEST(InFlightBudget, KeptBuffersCountUntilARecordTakesOne) {
    InFlightBudget budget;
    budget.queue(MiB);
    budget.finish(MiB, budget.start(MiB), MiB, 7 * MiB);  // allowance 21.2 MiB, growth 6x; holds 1 MiB
    budget.queue(MiB);                                    // in flight: 3 MiB
    ASSERT_EQ(budget.allowance(), 8 * MiB * InFlightBudget::percent_of_largest_record / 100);
    EXPECT_TRUE(budget.may_keep_spare(18 * MiB));
    EXPECT_FALSE(budget.may_keep_spare(19 * MiB));
    budget.keep_spare(15 * MiB);
    // 3 + 15 kept + 6 growth: fits only when the record takes the kept buffer.
    EXPECT_FALSE(budget.may_render(MiB, 0));
    EXPECT_FALSE(budget.may_render(MiB, MiB));
    EXPECT_TRUE(budget.may_render(MiB, 15 * MiB));
    EXPECT_FALSE(budget.may_keep_spare(5 * MiB));
    budget.take_spare(15 * MiB);
    EXPECT_TRUE(budget.may_keep_spare(5 * MiB));
}

// Every byte charged is given back once every record is released, whatever
// order the records rendered in.
TEST(InFlightBudget, EverythingChargedIsGivenBack) {
    InFlightBudget budget;
    const std::uint64_t sizes[] = {3 * MiB, 100, 7 * MiB, 1, 0, 12345};
    std::vector<std::uint64_t> growths;
    for (const std::uint64_t size : sizes) budget.queue(size);
    for (const std::uint64_t size : sizes) growths.push_back(budget.start(size));
    for (std::size_t i = std::size(sizes); i-- > 0;) budget.finish(sizes[i], growths[i], sizes[i] * 2, sizes[i] * 3);
    budget.keep_spare(MiB);
    budget.take_spare(MiB);
    for (const std::uint64_t size : sizes) budget.release(size, size * 2);
    EXPECT_EQ(budget.in_flight(), 0U);
    EXPECT_EQ(budget.queued(), 0U);
    EXPECT_EQ(budget.spare(), 0U);
    EXPECT_EQ(budget.rendering(), 0U);
    // Nothing in flight: a record renders whatever its size again.
    EXPECT_TRUE(budget.may_render(1024 * MiB, 0));
}

struct Item {
    int id = 0;
    bool done = false;
};

TEST(CommitQueue, ItemsDoneOutOfOrderAreCommittedInOrder) {
    CommitQueue<Item> queue;
    std::vector<Item*> items;
    for (int id = 1; id <= 5; ++id) {
        auto item = std::make_unique<Item>();
        item->id = id;
        items.push_back(item.get());
        queue.push(std::move(item));
    }
    std::vector<std::unique_ptr<Item>> batch;
    items[2]->done = items[1]->done = items[4]->done = true;
    queue.take_done(batch);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(queue.front(), items[0]);
    items[0]->done = true;
    queue.take_done(batch);
    ASSERT_EQ(batch.size(), 3U);
    EXPECT_EQ(batch[0]->id, 1);
    EXPECT_EQ(batch[2]->id, 3);
    EXPECT_EQ(queue.front(), items[3]);
    EXPECT_FALSE(queue.front_done());
    items[3]->done = true;
    batch.clear();
    queue.take_done(batch);
    ASSERT_EQ(batch.size(), 2U);
    EXPECT_EQ(batch[1]->id, 5);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.front(), nullptr);
}

TEST(FlushPolicy, OnlyAnInputThatMayGoIdleIsFlushedWhenIdle) {
    struct Case {
        bool may_go_idle, unflushed, everything_committed, flush;
    };
    const Case cases[] = {
        {true, true, true, true},    {true, false, true, false},  {true, true, false, false},
        {false, true, true, false},  {false, false, true, false}, {false, true, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FlushPolicy(c.may_go_idle).flush_when_idle(c.unflushed, c.everything_committed), c.flush)
            << c.may_go_idle << c.unflushed << c.everything_committed;
    }
}

}  // namespace
}  // namespace tarnwick
