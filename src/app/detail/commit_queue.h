// The items of a record run on several threads in the order the source gave
// them, and when what is committed of them goes out. Plain bookkeeping on one
// thread's behalf: the pipeline holds it under its lock, and its tests use it
// with no thread at all.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

namespace tarnwick {

// When the committer writes out what it has committed, beyond what a full
// buffer and the end of the run write.
class FlushPolicy {
public:
    // `may_go_idle`: the input may keep the run waiting (a pipe, a FIFO, a
    // server), as the run plan knows.
    explicit FlushPolicy(bool may_go_idle) : may_go_idle_(may_go_idle) {}
    // Whether the committer, with nothing to commit, is to wait only the
    // idle wait and then flush. Only an input that may go idle is so
    // flushed: every other input is merely slow (its thread not yet
    // scheduled, a large record being read), and what it writes before a
    // failing write must not follow the threads' timing.
    bool flush_when_idle(bool unflushed, bool everything_committed) const {
        return may_go_idle_ && unflushed && everything_committed;
    }

private:
    bool may_go_idle_;
};

// Items (records and source warnings) in source order; an item is committed
// only once it and every item before it are done. `Item` has a `bool done`.
template <class Item>
class CommitQueue {
public:
    void push(std::unique_ptr<Item> item) { order_.push_back(std::move(item)); }
    bool empty() const { return order_.empty(); }
    std::size_t size() const { return order_.size(); }
    // The oldest item, which the committer waits for; null when empty.
    Item* front() const { return order_.empty() ? nullptr : order_.front().get(); }
    bool front_done() const { return !order_.empty() && order_.front()->done; }
    // Moves the done items at the front, in order, to `batch`.
    void take_done(std::vector<std::unique_ptr<Item>>& batch) {
        while (front_done()) {
            batch.push_back(std::move(order_.front()));
            order_.pop_front();
        }
    }

private:
    std::deque<std::unique_ptr<Item>> order_;
};

}  // namespace tarnwick
