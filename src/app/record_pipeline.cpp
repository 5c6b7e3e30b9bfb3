#include "app/detail/record_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/detail/standard_streams.h"
#include "platform/platform.h"

namespace tarnwick {

namespace {

// Raw bytes handed to workers and not yet committed. A record larger than
// this still goes through, alone.
constexpr std::uint64_t max_bytes_in_flight = 64ULL << 20;
// Records in flight per worker: enough to keep every worker busy while the
// committer waits for the oldest one.
constexpr std::size_t records_per_worker = 4;
// A worker's report buffer above this is given back rather than kept for the
// next record.
constexpr std::size_t kept_text_capacity = 4U << 20;

struct Job {
    RenderedRecord record;
    std::string raw;
    bool is_warning = false;
    std::string warning;  // a source warning, written when its turn comes
    bool done = false;
};

class RecordPipeline;
RecordPipeline* active_pipeline = nullptr;  // the one whose source is running, for its warning sink

class RecordPipeline {
public:
    RecordPipeline(RecordHandlerContext& context, unsigned workers)
        : context_(context), max_jobs_(static_cast<std::size_t>(workers) * records_per_worker) {
        threads_.reserve(workers);
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    }
    ~RecordPipeline() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        work_ready_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }
    RecordPipeline(const RecordPipeline&) = delete;
    RecordPipeline& operator=(const RecordPipeline&) = delete;

    // The source's handler: queues the record and commits whatever is ready.
    bool submit(SourceRecord&& source) {
        if (stopped_) return false;
        std::unique_ptr<Job> job = take_job();
        job->record.raw_size = source.raw.size();
        job->raw = std::move(source.raw);
        job->record.source_error = std::move(source.error);
        job->record.provenance = std::move(static_cast<Provenance&>(source));
        bytes_in_flight_ += job->record.raw_size;
        Job* queued = job.get();
        {
            std::lock_guard lock(mutex_);
            order_.push_back(std::move(job));
            queue_.push_back(queued);
        }
        work_ready_.notify_one();
        commit_ready(false);
        return !stopped_;
    }

    void warn(std::string_view line) {
        if (stopped_) return;
        std::unique_ptr<Job> job = take_job();
        job->is_warning = true;
        job->warning.assign(line);
        {
            std::lock_guard lock(mutex_);
            job->done = true;
            order_.push_back(std::move(job));
        }
        commit_ready(false);
    }

    // Commits every record still in flight, unless the run has stopped.
    void drain() { commit_ready(true); }

    bool stopped() const { return stopped_; }
    const std::string& stop_error() const { return stop_error_; }
    bool threw() const { return threw_; }

private:
    std::unique_ptr<Job> take_job() {
        std::lock_guard lock(mutex_);
        if (free_.empty()) return std::make_unique<Job>();
        std::unique_ptr<Job> job = std::move(free_.back());
        free_.pop_back();
        return job;
    }

    void give_back(std::unique_ptr<Job> job) {
        job->done = false;
        job->is_warning = false;
        job->warning.clear();
        job->raw = std::string();
        if (job->record.text.capacity() > kept_text_capacity) job->record.text = std::string();
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(job));
    }

    // Commits the oldest records in order: those already done, and, while too
    // much is in flight (or on `all`), waits for the oldest one.
    void commit_ready(bool all) {
        while (!stopped_) {
            std::unique_ptr<Job> job;
            {
                std::unique_lock lock(mutex_);
                if (order_.empty()) return;
                const bool must_wait =
                    all || bytes_in_flight_ > max_bytes_in_flight || order_.size() > max_jobs_;
                if (!order_.front()->done) {
                    if (!must_wait) return;
                    waiting_for_ = order_.front().get();
                    job_done_.wait(lock, [this] { return order_.front()->done; });
                    waiting_for_ = nullptr;
                }
                job = std::move(order_.front());
                order_.pop_front();
            }
            commit(*job);
            give_back(std::move(job));
        }
    }

    void commit(Job& job) {
        if (job.is_warning) {
            write_stderr(job.warning);
            return;
        }
        bytes_in_flight_ -= job.record.raw_size;
        bool go_on = false;
        try {
            go_on = commit_rendered_record(context_, job.record);
        } catch (const std::exception& failure) {
            // Exhaustion before a record ends the whole run, as if thrown
            // through the source.
            threw_ = true;
            stop_error_ = failure.what();
        }
        if (!go_on) {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            // Work not started yet is dropped; it would never be seen.
            queue_.clear();
        }
    }

    void work() {
        for (;;) {
            Job* job = nullptr;
            {
                std::unique_lock lock(mutex_);
                work_ready_.wait(lock, [this] { return quit_ || !queue_.empty(); });
                if (queue_.empty()) return;
                job = queue_.front();
                queue_.pop_front();
            }
            render_source_record(context_, std::move(job->raw), job->record);
            bool wanted = false;
            {
                std::lock_guard lock(mutex_);
                job->done = true;
                wanted = waiting_for_ == job;
            }
            // Only the record the committer waits for wakes it; the others
            // are picked up when it next looks.
            if (wanted) job_done_.notify_one();
        }
    }

    RecordHandlerContext& context_;
    const std::size_t max_jobs_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable job_done_;
    std::deque<std::unique_ptr<Job>> order_;  // every queued item, oldest first
    std::deque<Job*> queue_;                  // records no worker has taken yet
    std::vector<std::unique_ptr<Job>> free_;
    std::vector<std::thread> threads_;
    bool quit_ = false;
    const Job* waiting_for_ = nullptr;  // the record the committer sleeps on
    // Written and read by the committing thread only.
    bool stopped_ = false;
    bool threw_ = false;
    std::string stop_error_;
    std::uint64_t bytes_in_flight_ = 0;
};

void pipeline_warning(std::string_view line) {
    if (active_pipeline != nullptr) active_pipeline->warn(line);
}

}  // namespace

unsigned record_worker_count() { return std::min(platform::available_cpus(), 16U); }

bool pipeline_applies(const CliOptions& options) {
    if (options.command != CommandKind::inspect) return false;
    // DKIM and DMARC ask the DNS, whose answers may change from one query to
    // the next; those runs keep one query order.
    const AuthAnalysisOptions& auth = options.analysis.auth;
    return !auth.verify_dkim && !auth.evaluate_dmarc;
}

void run_record_pipeline(RecordHandlerContext& context, unsigned workers, const SourceVisit& visit) {
    RecordPipeline pipeline(context, workers);
    active_pipeline = &pipeline;
    struct Clear {
        ~Clear() { active_pipeline = nullptr; }
    } clear;
    const RecordHandler handler = [&pipeline](SourceRecord&& record) { return pipeline.submit(std::move(record)); };
    bool source_threw = false;
    std::string source_error;
    try {
        visit(handler, &pipeline_warning);
    } catch (const std::exception& failure) {
        // The source's own failure comes after every record it handed over.
        source_threw = true;
        source_error = failure.what();
    }
    pipeline.drain();
    if (pipeline.threw()) throw std::runtime_error(pipeline.stop_error());
    if (source_threw && !pipeline.stopped()) throw std::runtime_error(source_error);
}

}  // namespace tarnwick
