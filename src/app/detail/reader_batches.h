// Which records the reader of a run on several threads hands over together.
// A tiny record costs less to parse than its own hand-over, its wake-ups and
// its turn under the pipeline's lock, which a batch pays once; but a batch
// waits for its next record, so it never waits for the input: it goes out
// when it is full, or when the reader's next read would wait (a pipe or a
// FIFO with nothing ready), and any record or event that cannot join it
// sends it first. Plain bookkeeping on the reader's behalf: its tests use it
// with no thread at all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tarnwick {

class ReaderBatches {
public:
    // Records of at most this many bytes join a batch.
    static constexpr std::uint64_t max_record_bytes = 4U << 10;
    // A batch goes out once it holds this many records or bytes. Shown by
    // bench/inspect_parallel.sh million-tiny and million-tiny-pipe: a
    // million records of about 150 bytes, one hand-over each, spent a third
    // of their samples in futex wake-ups and waits on every CPU. Batches of
    // 16 still cost 2.6 times one CPU's CPU seconds on 8 CPUs for 300,000
    // one-line records as CSV, 64 cost 1.4 times, and 128 no less.
    static constexpr std::size_t max_records = 64;
    static constexpr std::uint64_t max_bytes = 64U << 10;
    // Records join batches only while the reader is ahead of the workers:
    // once this many records wait for them, or every worker has one,
    // whichever is fewer; so a run of a few small records still spreads over
    // every CPU. A million tiny records on 8 CPUs, batched only once every
    // worker had one waiting, went through mostly one at a time (the
    // workers kept the queue short) and took 3.0 s against 1.5 s batched
    // from four waiting, 15 CPU seconds against 9 (million-tiny); batched
    // from two, runs of tiny records between large reports lost their spread
    // over the workers (report-runs).
    static constexpr std::size_t ahead_records = 4;

    enum class Step {
        join,       // the record joins the open batch (opened for it if none is), which stays open
        join_full,  // the record joins the open batch, which is now full and goes out
        alone,      // the open batch, if any, goes out, and then this record on its own
    };

    // A record of `bytes` arrives from the source.
    Step arrive(std::uint64_t bytes) {
        if (!ahead_ || bytes > max_record_bytes) {
            clear();
            return Step::alone;
        }
        ++records_;
        bytes_ += bytes;
        if (records_ < max_records && bytes_ < max_bytes) return Step::join;
        clear();
        return Step::join_full;
    }

    // The open batch goes out before anything that cannot wait behind it:
    // the reader's next read would wait for the input, a source warning, a
    // large record's wait for a buffer, the end of the source. Returns
    // whether one was open.
    bool close() {
        const bool open = records_ > 0;
        clear();
        return open;
    }

    // After the reader queued something: `waiting` records wait for the
    // `renderers` threads that render them.
    void queued(std::size_t waiting, std::size_t renderers) {
        ahead_ = waiting >= std::min(ahead_records, renderers + 1);
    }

    std::size_t open_records() const { return records_; }
    std::uint64_t open_bytes() const { return bytes_; }

private:
    void clear() {
        records_ = 0;
        bytes_ = 0;
    }

    std::size_t records_ = 0;
    std::uint64_t bytes_ = 0;
    bool ahead_ = false;
};

}  // namespace tarnwick
