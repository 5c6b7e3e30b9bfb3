// The digests of the large slices of one message, taken on helper threads
// while the parse goes on.
//
// Every digest is an independent hash over a slice that never moves (the raw
// message or an element of `decoded_contents`), so the parser hands the large
// ones over here as it finds them and goes on parsing; the caller's thread
// joins the helpers once the tree is built. A helper only fills a 32-byte
// digest in place: it allocates nothing and touches no part, and the caller
// turns the digests into text once every helper has ended, so the results
// are the ones of a serial run whatever the thread count.
//
// Nothing is allocated and no thread starts until the first slice is handed
// over: small messages pay for one size comparison per digest.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "util/util.h"

namespace tarnwick {

class DigestJobs {
public:
    using HashFunction = Sha256Digest (*)(std::string_view);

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
    // on the caller's thread.
    DigestJobs(unsigned threads, std::uint64_t min_bytes, HashFunction hash = &sha256)
        : threads_(threads), min_bytes_(min_bytes), hash_(hash) {}
    DigestJobs(const DigestJobs&) = delete;
    DigestJobs& operator=(const DigestJobs&) = delete;
    // Abandons the jobs not yet begun and waits for the helpers to end, so a
    // parse that throws never leaves a thread reading the message it owned.
    ~DigestJobs();

    // Whether a slice of this size is handed over rather than hashed inline.
    bool takes(std::size_t size) const { return threads_ > 1 && size >= min_bytes_; }

    // Queues a digest; the bytes must stay in place until finish() returns.
    // Returns the job's number for mark_also_decoded.
    std::size_t add(std::string_view bytes, std::uint64_t part, Target target);
    void mark_also_decoded(std::size_t job);

    bool empty() const { return !shared_; }
    // Hashes what is left on the caller's thread as well, waits for every
    // helper, and rethrows the first failure of a helper.
    void finish();
    // The finished jobs, in the order they were added; valid after finish().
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

    unsigned threads_;
    std::uint64_t min_bytes_;
    HashFunction hash_;
    std::unique_ptr<Shared> shared_;
};

}  // namespace tarnwick
