/*
 * Counts the bytes of records from queueing to release and decides whether another may be queued
 * or start rendering. A record passes through queue, start, finish and release in that order. Its
 * raw bytes count throughout, joined by an estimated growth while it renders and then by what it
 * keeps. Finished records feed both the estimate and the allowance.
 */
#include "app/detail/in_flight_budget.h"

#include <algorithm>

namespace tarnwick {

bool InFlightBudget::may_queue(std::uint64_t raw, bool run_empty, bool queue_empty) const {
    // An empty run takes a record of any size, or one larger than the allowance could never enter.
    if (run_empty) return true;
    if (in_flight_ + raw > allowance_) return false;
    if (queue_empty) return true;
    return in_flight_ + raw + expected_growth(raw) <= allowance_ && queued_ + raw <= max_queued_bytes;
}

void InFlightBudget::queue(std::uint64_t raw) {
    in_flight_ += raw;
    queued_ += raw;
}

bool InFlightBudget::may_render(std::uint64_t raw, std::uint64_t spare) const {
    if (rendering_ == 0 && kept_waiting_ == 0) return true;
    // Until a first render has finished the growth estimate is zero, so only small records may
    // join one under way.
    if (!rendered_one_) return raw <= small_record_bytes && in_flight_ + spare_ - spare <= allowance_;
    // The kept buffer the record takes stops counting as kept and counts
    // in its growth instead.
    return in_flight_ + spare_ - spare + expected_growth(raw) <= allowance_;
}

// finish must be given the growth returned here: the estimate may move meanwhile, and subtracting
// a recomputed one would leave in_flight_ wrong.
std::uint64_t InFlightBudget::start(std::uint64_t raw) {
    queued_ -= raw;
    ++rendering_;
    const std::uint64_t growth = expected_growth(raw);
    in_flight_ += growth;
    return growth;
}

void InFlightBudget::finish(std::uint64_t raw, std::uint64_t growth, std::uint64_t kept, std::uint64_t peak) {
    --rendering_;
    in_flight_ = in_flight_ - growth + kept;
    kept_waiting_ += kept;
    rendered_one_ = true;
    rendered_raw_ += raw;
    rendered_peak_ += std::max(kept, peak);
    largest_peak_ = std::max(largest_peak_, raw + std::max(kept, peak));
    allowance_ = std::clamp(largest_peak_ * percent_of_largest_record / 100, min_bytes, max_bytes);
}

void InFlightBudget::release(std::uint64_t raw, std::uint64_t kept) {
    in_flight_ -= raw + kept;
    kept_waiting_ -= kept;
}

std::uint64_t InFlightBudget::expected_growth(std::uint64_t raw) const {
    if (rendered_raw_ == 0 || rendered_peak_ <= rendered_raw_) return 0;
    const double extra = static_cast<double>(rendered_peak_ - rendered_raw_) / static_cast<double>(rendered_raw_);
    return static_cast<std::uint64_t>(static_cast<double>(raw) * extra);
}

}  // namespace tarnwick
