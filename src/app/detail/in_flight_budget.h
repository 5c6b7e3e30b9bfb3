// The bytes a record run on several threads holds for records between the
// reader and the committer, and the rules that keep it near what one thread
// holds. Plain arithmetic on one thread's behalf: the pipeline calls it under
// its lock, and its tests call it with no thread at all.
#pragma once

#include <cstdint>

namespace tarnwick {

class InFlightBudget {
public:
    // Bytes in flight before the first record has shown what records grow
    // to, and the most ever allowed: the raw bytes of every record, what a
    // rendered record holds until it is committed (inspect's report, or the
    // decoded bytes of the message kept for extract and save), and what a
    // record being rendered is expected to grow by. A record larger than
    // this still goes through, alone.
    static constexpr std::uint64_t max_bytes = 64ULL << 20;
    // The least allowed once records have rendered.
    static constexpr std::uint64_t min_bytes = 16ULL << 20;
    // Once records have shown what they hold, the allowance is this
    // percentage of the most that one record held while it rendered (its raw
    // bytes too). One CPU holds the program and that record at its peak; two
    // or three such records in flight, with what the allocator keeps around
    // them, keep the CPUs busy within three times that. At 250 a run of
    // records of many small parts took nearly one CPU's time; at 275, with
    // what a record holds measured by the allocator, one more such record
    // was in flight and the run peaked at three times one CPU's memory.
    static constexpr std::uint64_t percent_of_largest_record = 265;
    // Raw bytes the reader may queue ahead of the workers. A few records a
    // worker keep them busy; read further ahead, a run of large records would
    // wait in memory whole while the allowance held the workers back.
    static constexpr std::uint64_t max_queued_bytes = 8ULL << 20;
    // A record of at most this many bytes may render beside the first before
    // that one has shown what records grow to: whatever it grows by is small
    // beside the allowance. Kept waiting for a first record of tens of
    // megabytes, a tiny record that failed the run was known to fail only
    // once the next large one had been read and was rendering too.
    static constexpr std::uint64_t small_record_bytes = 4U << 10;

    // Whether the reader may queue a record of `raw` bytes. An empty run
    // takes one however large, so the run always moves; beside an empty
    // queue one more record may wait whatever it will grow to, so that the
    // next record is read while the one before renders; more are queued only
    // while they could render beside what is in flight, since records that
    // grow many times their size would otherwise wait with their raw bytes
    // while the allowance held the workers back.
    bool may_queue(std::uint64_t raw, bool run_empty, bool queue_empty) const;
    void queue(std::uint64_t raw);
    // The queue was dropped (the run stopped): its records never render.
    void drop_queued() { queued_ = 0; }

    // Whether the oldest queued record, of `raw` bytes, may start rendering;
    // `spare` is the kept report buffer it would take (see take_spare). The
    // first record renders alone, but for small records beside it, to show
    // what records grow by; with nothing rendering and nothing rendered
    // held, a record renders whatever its size.
    bool may_render(std::uint64_t raw, std::uint64_t spare) const;
    // The record starts rendering; returns the growth charged for it, which
    // finish() takes back.
    std::uint64_t start(std::uint64_t raw);
    // The record has rendered: it now holds `kept` bytes beside its raw ones
    // until it is released, and held `peak` at most while it rendered.
    void finish(std::uint64_t raw, std::uint64_t growth, std::uint64_t kept, std::uint64_t peak);
    // A committed record lets go of its raw bytes and what it kept.
    void release(std::uint64_t raw, std::uint64_t kept);

    // What records rendered so far held per raw byte while they rendered,
    // applied to a record of `raw` bytes beyond those bytes.
    std::uint64_t expected_growth(std::uint64_t raw) const;

    // Large report buffers kept for the next large report count in the
    // allowance while they are kept: `bytes` is what was written of one.
    bool may_keep_spare(std::uint64_t bytes) const { return in_flight_ + spare_ + bytes <= allowance_; }
    void keep_spare(std::uint64_t bytes) { spare_ += bytes; }
    void take_spare(std::uint64_t bytes) { spare_ -= bytes; }

    std::uint64_t allowance() const { return allowance_; }
    std::uint64_t in_flight() const { return in_flight_; }
    std::uint64_t queued() const { return queued_; }
    std::uint64_t spare() const { return spare_; }
    unsigned rendering() const { return rendering_; }

private:
    std::uint64_t in_flight_ = 0;
    std::uint64_t queued_ = 0;        // raw bytes of the records no worker has taken yet
    std::uint64_t spare_ = 0;         // what the kept report buffers were written to
    std::uint64_t kept_waiting_ = 0;  // what rendered records hold until they are released
    std::uint64_t allowance_ = max_bytes;
    std::uint64_t largest_peak_ = 0;   // the most one record held while it rendered
    std::uint64_t rendered_raw_ = 0;   // raw bytes of the records rendered so far
    std::uint64_t rendered_peak_ = 0;  // and what their renderings held at most
    unsigned rendering_ = 0;
    bool rendered_one_ = false;
};

}  // namespace tarnwick
