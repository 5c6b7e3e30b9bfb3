#include <gtest/gtest.h>

#include "app/detail/worker_choice.h"

namespace tarnwick {
namespace {

struct Worker {
    int id = 0;
};

using Choice = WorkerChoice<Worker>;

constexpr NextRecord light{true, true, {false, true}};
constexpr NextRecord heavy_two_fit{true, true, {true, true}};
constexpr NextRecord heavy_one_fits{true, true, {true, false}};

// The worker that went idle last is woken first, its pools still warm; a
// worker woken is off the list, and one woken by the end of the run leaves it.
TEST(WorkerChoice, TheLastWorkerToGoIdleIsWokenFirst) {
    Choice choice;
    Worker a{1}, b{2}, c{3};
    EXPECT_EQ(choice.pop_idle(), nullptr);
    choice.go_idle(a);
    choice.go_idle(b);
    choice.go_idle(c);
    EXPECT_EQ(choice.pop_for(light), &c);
    EXPECT_FALSE(choice.idle(c));
    choice.leave(b);
    EXPECT_FALSE(choice.idle(b));
    EXPECT_EQ(choice.pop_idle(), &a);
    EXPECT_EQ(choice.pop_idle(), nullptr);
}

// A heavy record is left to the workers that rendered the heavy records
// before it: its owners, at most two, a second only where two such records
// fit in the allowance at once.
TEST(WorkerChoice, HeavyRecordsGoToTheirOwners) {
    struct Case {
        const char* what;
        NextRecord next;
        bool second_owner;   // b becomes an owner as it takes the record
        bool other_takes;    // c, no owner, may take it
    };
    const Case cases[] = {
        {"a light record goes to any worker", light, false, true},
        {"two fit: a second owner", heavy_two_fit, true, false},
        {"one fits: it waits for the one owner", heavy_one_fits, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Choice choice;
        Worker a{1}, b{2}, other{3};
        // Nothing rendered yet: the first heavy record makes its owner.
        EXPECT_TRUE(choice.may_take(b, heavy_one_fits));
        choice.add_owner(a, heavy_one_fits.weight);
        EXPECT_TRUE(choice.owns(a));
        if (c.next.weight.heavy) choice.add_owner(b, c.next.weight);
        EXPECT_EQ(choice.owns(b), c.second_owner);
        EXPECT_TRUE(choice.may_take(a, c.next));
        EXPECT_EQ(choice.may_take(other, c.next), c.other_takes);
        // Two owners are all there are, whatever fits.
        choice.add_owner(other, heavy_two_fit.weight);
        EXPECT_EQ(choice.owns(other), !c.second_owner);
        EXPECT_LE(choice.owner_count(), Choice::max_heavy_owners);
    }
}

// What is woken for the next record: an idle owner where a heavy record
// waits for one, even when another worker went idle after it, and no one
// where the owners are busy (they look at the queue before they sleep);
// any worker for a light record.
TEST(WorkerChoice, TheOwnerIsWokenForItsRecord) {
    Choice choice;
    Worker owner{1}, other{2};
    choice.add_owner(owner, heavy_one_fits.weight);
    EXPECT_EQ(choice.pop_for(heavy_one_fits), nullptr);  // nobody idle
    choice.go_idle(owner);
    choice.go_idle(other);
    EXPECT_FALSE(choice.may_take(other, heavy_one_fits));
    EXPECT_EQ(choice.pop_for(heavy_one_fits), &owner);
    EXPECT_EQ(choice.pop_for(heavy_one_fits), nullptr);  // the other is left asleep
    EXPECT_EQ(choice.pop_for(light), &other);
    // Nothing queued, or nothing the allowance lets start: nobody takes.
    EXPECT_FALSE(choice.may_take(owner, NextRecord{}));
    EXPECT_FALSE(choice.may_take(owner, NextRecord{true, false, {}}));
}

TEST(WorkerChoice, TheReaderWakesAWorkerForEnoughRecordsOrALargeOne) {
    EXPECT_FALSE(Choice::reader_wakes(Choice::records_per_wake - 1, 100));
    EXPECT_TRUE(Choice::reader_wakes(Choice::records_per_wake, 100));
    EXPECT_FALSE(Choice::reader_wakes(1, Choice::wake_record_bytes - 1));
    EXPECT_TRUE(Choice::reader_wakes(1, Choice::wake_record_bytes));
}

// A wake-up is passed on only for what one awake worker should not be left
// to take alone; a record left waiting with every worker asleep always wakes
// one, so the run never waits on the committer's timer for it.
TEST(WorkerChoice, AWakeUpIsPassedOnForEnoughWorkOrToNoOneAwake) {
    struct Case {
        std::size_t waiting;
        std::uint64_t next_bytes;
        bool none_awake, wakes;
    };
    const Case cases[] = {
        {0, 0, true, false},                                      // nothing waits
        {1, 100, true, true},                                     // all asleep: one wakes
        {Choice::records_per_wake - 1, 100, true, true},
        {1, 100, false, false},                                   // an awake worker takes it next
        {Choice::records_per_wake - 1, 100, false, false},
        {Choice::records_per_wake, 100, false, true},             // a wake's worth waits
        {1, Choice::wake_record_bytes, false, true},              // a large record waits
        {1, Choice::wake_record_bytes - 1, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Choice::wakes_another(c.waiting, c.next_bytes, c.none_awake), c.wakes)
            << c.waiting << " waiting, next " << c.next_bytes << " bytes, none awake " << c.none_awake;
    }
}

// The messages of committed records wake a worker to let go of them only
// for a wake's worth, or for a reader that waits for the room they hold.
TEST(WorkerChoice, CommittedMessagesWakeAWorkerForEnoughOrForTheWaitingReader) {
    struct Case {
        std::size_t jobs;
        std::uint64_t bytes;
        bool reader_waits, wakes;
    };
    const Case cases[] = {
        {0, 0, true, false},                                      // nothing to let go of
        {1, 100, false, false},                                   // left to the next worker that looks
        {Choice::records_per_wake - 1, 100, false, false},
        {Choice::records_per_wake, 100, false, true},
        {1, Choice::wake_record_bytes, false, true},              // a large message
        {1, 100, true, true},                                     // the reader waits for its room
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Choice::wakes_for_spent(c.jobs, c.bytes, c.reader_waits), c.wakes)
            << c.jobs << " jobs, " << c.bytes << " bytes, reader waits " << c.reader_waits;
    }
}

}  // namespace
}  // namespace tarnwick
