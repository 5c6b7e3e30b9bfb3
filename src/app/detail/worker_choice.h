// Which worker of a run on several threads renders the next record, and
// which one is woken for it. Plain bookkeeping on the pipeline's behalf: the
// pipeline holds it under its lock, and its tests use it with no thread at
// all. `Worker` is whatever stands for a worker; the choice keeps pointers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick {

// What the choice needs to know of a record, as the pipeline's budget says.
struct RecordWeight {
    bool heavy = false;    // expected to hold more than a worker keeps in its pool
    bool two_fit = false;  // two such records fit in the allowance at once
};

// The oldest record no worker has taken yet.
struct NextRecord {
    bool queued = false;      // there is one
    bool may_render = false;  // the allowance lets it start now
    RecordWeight weight;
};

template <class Worker>
class WorkerChoice {
public:
    // Records the reader queues before it wakes a sleeping worker; the woken
    // worker wakes the next as it takes one. Waking a thread costs the waker
    // far more than a record costs to queue, and the reader is the one
    // thread everything waits on (million-tiny).
    static constexpr std::size_t records_per_wake = 8;
    // A record this large wakes a worker as it is queued: its work dwarfs the
    // wake-up, and left to wait for seven more it waited for the committer's
    // unclaimed wait instead while the reader read the next (a one-message
    // mbox took 16.7 ms and 14.2 with the rule; attachments, tiny-among-giants).
    static constexpr std::uint64_t wake_record_bytes = 256U << 10;
    // The workers that render heavy records. The allowance lets about two
    // such records render at once: with one owner they went one after the
    // other, and forty records of 9,990 parts each took one CPU's time (0.87
    // to 0.99 s on every CPU, 0.52 to 0.57 s with two owners, holding 57 MiB
    // against 41; many-part).
    static constexpr std::size_t max_heavy_owners = 2;

    // Whether the reader, having queued a record of `bytes` with `waiting`
    // records now waiting for the workers, wakes one.
    static bool reader_wakes(std::size_t waiting, std::uint64_t bytes) {
        return waiting >= records_per_wake || bytes >= wake_record_bytes;
    }
    // Whether a worker that has just taken a record, or the committer that
    // has just made room, wakes a sleeping one for the `waiting` records
    // left, the oldest of `next_bytes`: only where no worker is awake to
    // take them, or as much waits as the reader wakes one for. Passed on
    // while anything waited, each wake-up woke the next, every worker woke
    // for a batch or two and slept again: 300,000 one-line records as CSV
    // cost 0.91 CPU seconds on 8 CPUs against 0.49 on one, 0.80 so
    // (million-tiny).
    static bool wakes_another(std::size_t waiting, std::uint64_t next_bytes, bool none_awake) {
        return waiting > 0 && (none_awake || reader_wakes(waiting, next_bytes));
    }

    // Whether the committer, having committed records whose messages a
    // worker is to let go of, wakes one for the `jobs` that wait so, holding
    // `bytes`: for as much as the reader wakes one for, or where the reader
    // waits for the room they hold. Else the next worker to look lets go of
    // them: woken after every commit, workers woke for a few tiny messages
    // each, which cost more than freeing them.
    static bool wakes_for_spent(std::size_t jobs, std::uint64_t bytes, bool reader_waits) {
        return jobs > 0 && (reader_waits || reader_wakes(jobs, bytes));
    }

    // `worker` sleeps until it is taken off the idle list. The last to go
    // idle is woken first: its allocator's pools and its caches are still
    // warm, where woken oldest first each worker in turn would render a
    // heavy record and keep its pool at that record's size.
    void go_idle(Worker& worker) { idle_.push_back(&worker); }
    bool idle(const Worker& worker) const { return std::find(idle_.begin(), idle_.end(), &worker) != idle_.end(); }
    std::size_t idle_count() const { return idle_.size(); }
    // `worker` woke while still on the list (the end of the run).
    void leave(const Worker& worker) { std::erase(idle_, &worker); }

    // The idle worker to wake for work any worker may do, off the list; or none.
    Worker* pop_idle() {
        if (idle_.empty()) return nullptr;
        Worker* worker = idle_.back();
        idle_.pop_back();
        return worker;
    }
    // The idle worker to wake for the next record, off the list: an owner
    // where the record waits for one, else any idle worker; or none.
    Worker* pop_for(const NextRecord& next) {
        if (!left_to_owner(next)) return pop_idle();
        for (Worker* owner : owners()) {
            if (!idle(*owner)) continue;  // it looks at the queue before it sleeps
            leave(*owner);
            return owner;
        }
        return nullptr;
    }

    // Whether `worker` may render the next record. A heavy record is left
    // to the workers that rendered the last ones, even while they are busy:
    // their pools hold the pages of the last parses and reports, where any
    // other worker would fault in the whole record afresh. A fresh page
    // costs more than the time a record waits: a record of a 3.4 MB report
    // renders in 4 ms on warm pages and in 25 to 33 ms on fresh ones, so a
    // third worker finished later than an owner taking it after the one in
    // hand; and heavy records spread over the workers kept a whole parse in
    // every pool (on a busy machine the run held twice the memory).
    bool may_take(const Worker& worker, const NextRecord& next) const {
        if (!next.queued || !next.may_render) return false;
        return !left_to_owner(next) || owns(worker);
    }
    // Whether the next record is heavy and waits for its owners.
    bool left_to_owner(const NextRecord& next) const {
        return count_ > 0 && next.queued && next.weight.heavy && !may_own(next.weight);
    }

    // `worker` took, or rendered, a heavy record of `weight`: it renders
    // heavy records from now on, where it may.
    void add_owner(Worker& worker, const RecordWeight& weight) {
        if (!owns(worker) && may_own(weight)) owners_[count_++] = &worker;
    }
    bool owns(const Worker& worker) const {
        const std::span<Worker* const> all = owners();
        return std::find(all.begin(), all.end(), &worker) != all.end();
    }
    std::size_t owner_count() const { return count_; }

private:
    // Whether another worker may become an owner for a record of `weight`.
    // A second owner only where two such records fit in the allowance at
    // once: else they render one at a time all the same, and a second pool
    // would keep a second parse for nothing.
    bool may_own(const RecordWeight& weight) const {
        if (count_ == max_heavy_owners) return false;
        return count_ == 0 || weight.two_fit;
    }
    std::span<Worker* const> owners() const { return {owners_, count_}; }

    std::vector<Worker*> idle_;  // the one to wake next last
    Worker* owners_[max_heavy_owners] = {};
    std::size_t count_ = 0;
};

}  // namespace tarnwick
