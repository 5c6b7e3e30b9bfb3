// Which records of a run on several threads get the large report buffers,
// in source order. A buffer of megabytes kept from one record costs the next
// nothing to write into, where a fresh one costs a page fault for every page;
// so a record asks for a kept one, and the oldest that asks gets it. Plain
// bookkeeping on one thread's behalf: the pipeline holds it under its lock,
// and its tests use it with no thread at all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnwick {

// `Item` has a `std::uint64_t number`, its place in the run: an item is
// committed, and lets go of its buffer, only after every item before it.
template <class Item>
class ReportBufferTurns {
public:
    // `max_in_use`: the buffers in use at once before an asking record waits
    // for one of them rather than make its own. `workers`: the threads that
    // render, of which one is always left free to render.
    ReportBufferTurns(std::size_t max_in_use, std::size_t workers) : max_in_use_(max_in_use), workers_(workers) {}

    // A record taken to render asks for a large buffer once it is parsed.
    void ask(Item& item) { asking_.push_back(&item); }
    // Whether a record being taken may take a kept buffer at once: not
    // while a record before it has still to get one.
    bool may_take_at_once() const { return asking_.empty(); }
    // Whether `item` is the oldest that asks, the one a kept buffer is for.
    bool first_asking(const Item& item) const { return !asking_.empty() && asking_.front() == &item; }
    // `item` asks no more: it has its buffer, or it never came to ask (its
    // render failed first). Returns whether it was asking.
    bool settle(const Item& item) {
        stop_waiting(item);
        return erase(asking_, &item);
    }

    // `item` writes into a large buffer, kept or its own, until it is let go of.
    void hold(const Item& item) {
        if (!holds(item)) holders_.push_back(Holder{&item, item.number});
    }
    bool holds(const Item& item) const {
        return std::any_of(holders_.begin(), holders_.end(), [&item](const Holder& h) { return h.item == &item; });
    }
    // The committed `item` lets go of its buffer, to be kept or given back.
    // Returns whether it held one.
    bool let_go(const Item& item) {
        return std::erase_if(holders_, [&item](const Holder& h) { return h.item == &item; }) > 0;
    }

    // Whether an asking record that found no kept buffer it may take waits:
    // for the kept one an older record is about to take, or, with as many
    // buffers in use as are allowed, for one held by a record before it,
    // which is committed and let go of whatever this one does (one after it
    // would never be). Never when every other worker waits too.
    bool waits(const Item& item, bool buffer_kept) const {
        if (waiting_.size() + 1 >= workers_) return false;
        if (buffer_kept) return !first_asking(item);
        if (holders_.size() < max_in_use_) return false;
        return std::any_of(holders_.begin(), holders_.end(),
                           [&item](const Holder& holder) { return holder.number < item.number; });
    }
    void start_waiting(Item& item) { waiting_.push_back(&item); }
    void stop_waiting(const Item& item) { erase(waiting_, &item); }
    // The record to hand a buffer just kept: the oldest that asks, if it
    // waits, else none (it takes it itself once parsed).
    Item* hand_kept_to() const {
        if (asking_.empty()) return nullptr;
        Item* first = asking_.front();
        return std::find(waiting_.begin(), waiting_.end(), first) != waiting_.end() ? first : nullptr;
    }

    std::size_t in_use() const { return holders_.size(); }

private:
    template <class Pointer>
    static bool erase(std::vector<Pointer>& items, const Item* item) {
        return std::erase(items, item) > 0;
    }

    // A holder is known by its address and its place, taken when it began
    // to hold: the turns never read an item that may be gone already.
    struct Holder {
        const Item* item;
        std::uint64_t number;
    };

    std::size_t max_in_use_;
    std::size_t workers_;
    std::vector<Item*> asking_;         // oldest first: records are taken in source order
    std::vector<Item*> waiting_;        // those of them that wait
    std::vector<Holder> holders_;  // the records writing into a large buffer
};

}  // namespace tarnwick
