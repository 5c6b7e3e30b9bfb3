#include "message/detail/digest_jobs.h"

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

std::size_t DigestJobs::add(std::string_view bytes, std::uint64_t part, Target target) {
    if (!shared_) {
        shared_ = std::make_unique<Shared>();
        shared_->helpers.reserve(threads_ > 1 ? threads_ - 1 : 0);
    }
    Shared& shared = *shared_;
    const std::lock_guard<std::mutex> lock(shared.mutex);
    shared.jobs.push_back(Job{bytes, part, target, false, {}});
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
    return shared.jobs.size() - 1;
}

void DigestJobs::mark_also_decoded(std::size_t job) {
    // Only the caller's thread reads this flag, and only after finish().
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->jobs[job].also_decoded = true;
}

void DigestJobs::work() {
    Shared& shared = *shared_;
    std::unique_lock<std::mutex> lock(shared.mutex);
    for (;;) {
        if (shared.abandoned) return;
        if (shared.next < shared.jobs.size()) {
            Job& job = shared.jobs[shared.next++];
            lock.unlock();
            try {
                const Sha256Digest digest = hash_(job.bytes);
                lock.lock();
                job.digest = digest;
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

void DigestJobs::finish() {
    if (!shared_) return;
    {
        const std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->closed = true;
    }
    shared_->wake.notify_all();
    work();
    stop_helpers();
    if (shared_->failure) std::rethrow_exception(shared_->failure);
}

}  // namespace tarnwick
