// The digests of one message's slices, taken once the parse has found them
// all.
//
// Every digest is an independent hash over a slice that never moves (the raw
// message or an element of `decoded_contents`), so the parser queues each
// one as it finds it and goes on parsing. The large ones go to helper
// threads at once; the caller's thread joins the helpers once the tree is
// built. The small ones wait until then and are hashed together on the
// caller's thread by sha256_many, which runs several at a time. A helper, and
// the caller once it joins them, takes waiting large slices a group at a
// time through sha256_many too (group_size), so that slices waiting for a
// thread share its lanes. A helper only fills 32-byte digests in place: it
// allocates nothing and touches no part, and the caller turns the digests
// into text once every helper has ended, so the results are the ones of a
// serial run whatever the thread count.
//
// No thread starts until the first large slice is queued, and the small
// ones cost one vector: a small message takes no lock and starts no thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "util/util.h"

namespace tarnwick {

class DigestJobs {
public:
    // Hashes every slice into the digest at the same index.
    using HashFunction = void (*)(std::span<const std::string_view>, std::span<Sha256Digest>);

    enum class Target : std::uint8_t { message, raw, decoded };

    struct Job {
        std::string_view bytes;
        // The part's number in pre-order, the root being 1 (unused for the
        // message's own digest).
        std::uint64_t part = 0;
        Target target = Target::raw;
        // An identity leaf: its decoded digest is its raw digest.
        bool also_decoded = false;
        Sha256Digest digest{};
    };

    // `threads` counts the caller's thread too: 1 (or 0) keeps every digest
    // on the caller's thread. `hash` takes the handed-over slices (tests
    // hand in one that fails or waits); the kept slices always go through
    // sha256_many.
    DigestJobs(unsigned threads, std::uint64_t min_bytes, HashFunction hash = &sha256_many)
        : threads_(threads), min_bytes_(min_bytes), hash_(hash) {}
    DigestJobs(const DigestJobs&) = delete;
    DigestJobs& operator=(const DigestJobs&) = delete;
    // Abandons the jobs not yet begun and waits for the helpers to end, so a
    // parse that throws never leaves a thread reading the message it owned.
    ~DigestJobs();

    // Whether a slice of this size is handed to the helpers rather than kept
    // for the caller's thread.
    bool takes(std::size_t size) const { return threads_ > 1 && size >= min_bytes_; }

    // Queues a digest, for the helpers when takes() its size and otherwise
    // for finish(); the bytes must stay in place until finish() returns.
    void queue(std::string_view bytes, std::uint64_t part, Target target, bool also_decoded = false);
    // Hands a digest to the helpers' queue, whatever its size; finish()
    // takes what no helper has.
    void add(std::string_view bytes, std::uint64_t part, Target target, bool also_decoded = false);

    // How many of the `waiting` handed-over slices a thread takes at once
    // while `idle` helpers wait for work: a share of them, so that an idle
    // helper is not left without one, and no more than the lanes of
    // sha256_many hash together.
    static std::size_t group_size(std::size_t waiting, unsigned idle);

    // Nothing queued at all.
    bool empty() const { return !shared_ && kept_.empty(); }
    // Hashes the kept slices, and what the helpers have not begun, on the
    // caller's thread, waits for every helper, and rethrows the first
    // failure of a helper.
    void finish();
    // The finished jobs, each list in the order its jobs were queued; valid
    // after finish(), the helpers' only when handed_over().
    const std::vector<Job>& kept_jobs() const { return kept_; }
    bool handed_over() const { return shared_ != nullptr; }
    const std::deque<Job>& jobs() const { return shared_->jobs; }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Job> jobs;  // elements never move while helpers hash them
        std::size_t next = 0;  // the first job no thread has taken
        unsigned idle = 0;
        bool closed = false;     // no further jobs will come
        bool abandoned = false;  // leave the jobs not yet taken
        std::exception_ptr failure;
        std::vector<std::thread> helpers;
    };

    void work();
    void stop_helpers();
    void hash_kept();

    unsigned threads_;
    std::uint64_t min_bytes_;
    HashFunction hash_;
    std::unique_ptr<Shared> shared_;
    std::vector<Job> kept_;
};

}  // namespace tarnwick
