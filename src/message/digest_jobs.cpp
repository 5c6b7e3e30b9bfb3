#include "message/detail/digest_jobs.h"

#include <algorithm>
#include <array>
#include <atomic>

namespace tarnwick {
namespace {

// Helpers of every message being parsed at once, across the whole process.
// When records are parsed on several workers, each of which may meet a large
// message, the helpers share one allowance of threads - 1 instead of each
// message starting its own, so the threads never outnumber twice the CPUs.
std::atomic<unsigned> live_helpers{0};

bool claim_helper(unsigned allowance) {
    unsigned live = live_helpers.load(std::memory_order_relaxed);
    while (live < allowance) {
        if (live_helpers.compare_exchange_weak(live, live + 1, std::memory_order_relaxed)) return true;
    }
    return false;
}

void release_helper() { live_helpers.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace

DigestJobs::~DigestJobs() {
    if (!shared_) return;
    {
        const std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->closed = true;
        shared_->abandoned = true;
    }
    stop_helpers();
}

void DigestJobs::queue(std::string_view bytes, std::uint64_t part, Target target, bool also_decoded) {
    if (takes(bytes.size())) {
        add(bytes, part, target, also_decoded);
        return;
    }
    // A message and its body, or a few parts with their decoded bytes: one
    // allocation for most messages.
    if (kept_.empty()) kept_.reserve(8);
    kept_.push_back(Job{bytes, part, target, also_decoded, {}});
}

void DigestJobs::add(std::string_view bytes, std::uint64_t part, Target target, bool also_decoded) {
    if (!shared_) {
        shared_ = std::make_unique<Shared>();
        shared_->helpers.reserve(threads_ > 1 ? threads_ - 1 : 0);
    }
    Shared& shared = *shared_;
    const std::lock_guard<std::mutex> lock(shared.mutex);
    shared.jobs.push_back(Job{bytes, part, target, also_decoded, {}});
    const std::size_t waiting = shared.jobs.size() - shared.next;
    if (shared.idle > 0) shared.wake.notify_one();
    // The caller's thread goes on parsing, so up to threads - 1 helpers hash
    // meanwhile; one more starts only when the queue outgrows the idle ones.
    if (waiting > shared.idle && shared.helpers.size() + 1 < threads_ && claim_helper(threads_ - 1)) {
        try {
            shared.helpers.emplace_back([this] {
                work();
                release_helper();
            });
        } catch (...) {
            // No thread to be had: the jobs wait for the running helpers or
            // for finish(), which hashes on the caller's thread.
            release_helper();
        }
    }
}

std::size_t DigestJobs::group_size(std::size_t waiting, unsigned idle) {
    const std::size_t threads = std::size_t{idle} + 1;
    return std::min(sha256_lanes, (waiting + threads - 1) / threads);
}

void DigestJobs::work() {
    Shared& shared = *shared_;
    std::array<std::string_view, sha256_lanes> slices;
    std::array<Sha256Digest, sha256_lanes> digests;
    std::unique_lock<std::mutex> lock(shared.mutex);
    for (;;) {
        if (shared.abandoned) return;
        if (shared.next < shared.jobs.size()) {
            const std::size_t first = shared.next;
            const std::size_t count = group_size(shared.jobs.size() - first, shared.idle);
            shared.next += count;
            // Elements of a deque stay where they are as jobs are added.
            for (std::size_t i = 0; i < count; ++i) slices[i] = shared.jobs[first + i].bytes;
            lock.unlock();
            try {
                hash_(std::span(slices.data(), count), std::span(digests.data(), count));
                lock.lock();
                for (std::size_t i = 0; i < count; ++i) shared.jobs[first + i].digest = digests[i];
            } catch (...) {
                lock.lock();
                if (!shared.failure) shared.failure = std::current_exception();
                shared.abandoned = true;
                shared.wake.notify_all();
            }
            continue;
        }
        if (shared.closed) return;
        ++shared.idle;
        shared.wake.wait(lock);
        --shared.idle;
    }
}

void DigestJobs::stop_helpers() {
    shared_->wake.notify_all();
    for (std::thread& helper : shared_->helpers) helper.join();
    shared_->helpers.clear();
}

void DigestJobs::hash_kept() {
    // A group at a time through arrays on the stack, so the views and their
    // digests need no vectors of their own; the lanes of sha256_many run dry
    // only once a group, and most messages fill less than one.
    constexpr std::size_t kGroup = 32;
    std::array<std::string_view, kGroup> slices;
    std::array<Sha256Digest, kGroup> digests;
    for (std::size_t first = 0; first < kept_.size(); first += kGroup) {
        const std::size_t count = std::min(kGroup, kept_.size() - first);
        for (std::size_t i = 0; i < count; ++i) slices[i] = kept_[first + i].bytes;
        sha256_many(std::span(slices.data(), count), std::span(digests.data(), count));
        for (std::size_t i = 0; i < count; ++i) kept_[first + i].digest = digests[i];
    }
}

void DigestJobs::finish() {
    if (shared_) {
        {
            const std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->closed = true;
        }
        shared_->wake.notify_all();
    }
    // The helpers go on with the large slices meanwhile.
    hash_kept();
    if (!shared_) return;
    work();
    stop_helpers();
    if (shared_->failure) std::rethrow_exception(shared_->failure);
}

}  // namespace tarnwick
