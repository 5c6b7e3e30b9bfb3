#include "app/detail/record_pipeline.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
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

// Bytes handed to workers and not yet let go of: the raw bytes of every
// record, what a rendered record holds until it is committed, which may be
// many times its raw size (inspect's report text, or the decoded bytes of the
// message kept for extract and save), and, for a record being rendered, what
// it is expected to grow by. A record larger than this still goes through,
// alone.
constexpr std::uint64_t max_bytes_in_flight = 64ULL << 20;
// Once records have shown what they hold, the allowance is this percentage of
// the most that one record held while it rendered (its raw bytes too), but
// never below the floor. A run on one CPU holds the program's own memory and
// that record at its peak; two or three such records in flight, with what the
// allocator keeps around them, keep the CPUs busy within three times that,
// where records that hold many times their size would otherwise fill the
// whole allowance. At 250 a run of records of many small parts took nearly
// the time of one CPU; at 275 it peaked at three times its memory, one more
// such record in flight.
constexpr std::uint64_t allowance_percent_of_largest_record = 265;
constexpr std::uint64_t min_bytes_in_flight = 16ULL << 20;
// Raw bytes the reader may queue ahead of the workers. A few records a worker
// keep them busy; read further ahead, a run of large records would wait in
// memory whole while the allowance held the workers back.
constexpr std::uint64_t max_bytes_queued = 8ULL << 20;
// Records in flight per worker: enough that a worker rarely waits for the
// reader, and the committer rarely waits for a slow record, while the others
// go on.
constexpr std::size_t records_per_worker = 16;
// Records the reader queues before it wakes a sleeping worker; the woken
// worker wakes the next. Waking a thread costs the waker far more than a
// record costs to queue, and the reader is the one thread everything waits on.
constexpr std::size_t records_per_wake = 8;
// How long the committer lets a record it waits for sit unclaimed in the
// queue before it wakes a worker itself, when the source is slow to give the
// next ones.
constexpr std::chrono::milliseconds unclaimed_wait{2};
// How long the source may give nothing, with everything it handed over
// committed, before the committed output is flushed rather than kept for a
// large write: a pipe, a FIFO or a server may keep the run waiting for more.
constexpr std::chrono::milliseconds idle_input_wait{20};
// A worker's report buffer above this is given back rather than kept for the
// next record.
constexpr std::size_t kept_text_capacity = 4U << 20;
// Buffers from this size up are mapped on their own while the pipeline runs.
constexpr std::size_t large_allocation_bytes = 2U << 20;
// A worker gives its pool's free pages back after a record whose parse held
// more than this.
constexpr std::uint64_t released_parse_bytes = 4U << 20;

// A large report buffer kept for the next large report, and the bytes of it
// that were written.
struct SpareText {
    std::string text;
    std::uint64_t bytes = 0;
};

struct Job {
    RenderedRecord record;
    std::string raw;
    bool is_warning = false;
    std::string warning;  // a source warning, written when its turn comes
    bool done = false;
    std::uint64_t held_bytes = 0;  // what the job counts in bytes in flight
    std::uint64_t raw_bytes = 0;   // the record's own size
    std::uint64_t kept_bytes = 0;  // what its rendering holds for the committer
    std::uint64_t expected_growth = 0;  // charged while it renders
};

// What a rendered job holds for the committer: its report text, or the
// message kept for extract and save.
std::uint64_t rendered_bytes(const Job& job) {
    return job.record.text.size() + (job.record.message ? job.record.held_bytes : 0);
}

// What it held at most while it rendered: its parse beside the report's
// buffer, which grows by doubling and holds the old one while it copies.
std::uint64_t rendering_bytes(const Job& job) { return job.record.text.capacity() + job.record.held_bytes; }

struct Worker {
    std::condition_variable wake;
    bool idle = false;  // on the idle list, under the pipeline's lock
};

void wake(Worker* worker) {
    if (worker != nullptr) worker->wake.notify_one();
}

// Three kinds of thread: one reader runs the source and queues its records
// and warnings in order, the workers render records, and the calling thread
// commits the oldest finished items in batches. Each sleeps only when it has
// nothing to do, and is woken only by the event it waits for.
class RecordPipeline {
public:
    RecordPipeline(RecordHandlerContext& context, unsigned workers)
        : context_(context),
          max_jobs_(static_cast<std::size_t>(workers) * records_per_worker),
          // On two CPUs the committer renders rather than sleeps while it
          // waits: a record or two in ten more than the two workers alone
          // manage there. With more CPUs it would only take a CPU from the
          // reader and the workers.
          committer_renders_(workers == 2) {
        // Records rendered on one thread are let go of on another; the
        // allocator must not keep each worker's largest buffers.
        platform::map_large_allocations(large_allocation_bytes);
        threads_.reserve(workers);
        // The reader takes a CPU of its own once there are a few; the
        // committer mostly sleeps.
        const unsigned renderers = workers > 2 ? workers - 1 : workers;
        workers_.reserve(renderers);
        for (unsigned i = 0; i < renderers; ++i) workers_.push_back(std::make_unique<Worker>());
        for (const std::unique_ptr<Worker>& worker : workers_) {
            threads_.emplace_back([this, &self = *worker] { work(self); });
        }
    }
    ~RecordPipeline() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
            stopped_ = true;
        }
        for (const std::unique_ptr<Worker>& worker : workers_) worker->wake.notify_one();
        room_.notify_all();
        if (reader_.joinable()) reader_.join();
        for (std::thread& thread : threads_) thread.join();
    }
    RecordPipeline(const RecordPipeline&) = delete;
    RecordPipeline& operator=(const RecordPipeline&) = delete;

    // Runs the source on the reader thread and commits on this one until
    // every record is committed or the run stops.
    void run(const SourceVisit& visit) {
        reader_ = std::thread([this, &visit] { read(visit); });
        try {
            commit_all();
        } catch (...) {
            // The reader must be gone before the warning sink it calls is;
            // records not started yet are never rendered.
            {
                std::lock_guard lock(mutex_);
                stopped_ = true;
                queue_.clear();
                queued_bytes_ = 0;
            }
            room_.notify_all();
            reader_.join();
            throw;
        }
        reader_.join();
    }

    void warn(std::string_view line) {
        std::unique_ptr<Job> job = take_job();
        if (!job) return;
        job->is_warning = true;
        job->warning.assign(line);
        job->done = true;
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) {
                free_.push_back(std::move(job));
                return;
            }
            order_.push_back(std::move(job));
            wake = committer_waiting_ && order_.size() == 1;
        }
        if (wake) job_done_.notify_one();
    }

    // True when a record's failure stopped the run; what the source threw
    // after that is of no account.
    bool stopped() const { return committed_stop_; }
    const std::exception_ptr& source_failure() const { return source_failure_; }

private:
    void read(const SourceVisit& visit) {
        const RecordHandler handler = [this](SourceRecord&& record) { return submit(std::move(record)); };
        try {
            visit(handler, [this](std::string_view line) { warn(line); });
        } catch (...) {
            // The source's own failure comes after every record it handed over.
            source_failure_ = std::current_exception();
        }
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            reader_done_ = true;
            wake = committer_waiting_;
        }
        if (wake) job_done_.notify_one();
    }

    // The source's handler, on the reader thread: waits for room, then queues
    // the record for the workers and the committer.
    bool submit(SourceRecord&& source) {
        const std::uint64_t size = source.raw.size();
        std::unique_ptr<Job> job;
        {
            std::unique_lock lock(mutex_);
            // An empty pipeline takes a record however large. Otherwise one
            // record may wait in an empty queue, so that the next record is
            // read while this one renders, and more are queued only while
            // they could render beside what is in flight: records that grow
            // to many times their size would wait in the queue with their raw
            // bytes while the allowance held the workers back.
            while (!stopped_ && (!order_.empty() || !spent_.empty()) &&
                   (bytes_in_flight_ + size > allowance_ ||
                    (!queue_.empty() && bytes_in_flight_ + size + growth_of(size) > allowance_) ||
                    order_.size() + spent_.size() >= max_jobs_ ||
                    (!queue_.empty() && queued_bytes_ + size > max_bytes_queued))) {
                if (!queue_.empty()) wake(pop_idle());
                reader_waiting_ = true;
                room_.wait(lock);
                reader_waiting_ = false;
            }
            if (stopped_) return false;
            job = pop_free();
        }
        job->raw = take_source_record(std::move(source), job->record);
        Job* queued = job.get();
        Worker* wake_worker = nullptr;
        bool wake_committer = false;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) {
                recycle(std::move(job));
                return false;
            }
            bytes_in_flight_ += size;
            queued_bytes_ += size;
            queued->held_bytes = size;
            queued->raw_bytes = size;
            order_.push_back(std::move(job));
            queue_.push_back(queued);
            if (queue_.size() >= records_per_wake) wake_worker = pop_idle();
            wake_committer = committer_waiting_ && order_.size() == 1;
        }
        wake(wake_worker);
        if (wake_committer) job_done_.notify_one();
        return true;
    }

    std::unique_ptr<Job> take_job() {
        std::lock_guard lock(mutex_);
        if (stopped_) return nullptr;
        return pop_free();
    }

    // Under the lock: the idle worker to wake, off the idle list, or none.
    Worker* pop_idle() {
        if (idle_.empty()) return nullptr;
        Worker* worker = idle_.back();
        idle_.pop_back();
        worker->idle = false;
        return worker;
    }

    // Under the lock.
    std::unique_ptr<Job> pop_free() {
        if (free_.empty()) return std::make_unique<Job>();
        std::unique_ptr<Job> job = std::move(free_.back());
        free_.pop_back();
        return job;
    }

    // Under the lock. Whether a queued record may be rendered now. A
    // rendered record may hold many times its raw bytes, and so may the
    // rendering itself while it runs, so a record is taken only while what
    // it is expected to grow to fits the allowance beside everything else in
    // flight; the first record renders alone, to show what records grow by.
    // With nothing rendering and nothing rendered waiting, a record goes
    // through whatever its size, so the run always moves; a committer held
    // up by a slow reader holds every worker back.
    bool may_take() const {
        if (queue_.empty()) return false;
        if (rendering_ == 0 && kept_waiting_ == 0) return true;
        if (!rendered_one_) return false;
        const Job& job = *queue_.front();
        return bytes_in_flight_ + spare_bytes_ - spare_for(job) + expected_growth(job) <= allowance_;
    }

    // Under the lock. What the records rendered so far held per raw byte
    // while they rendered, together, applied to this one beyond its raw
    // bytes (already counted).
    std::uint64_t expected_growth(const Job& job) const { return growth_of(job.raw_bytes); }
    // Under the lock: the same for a record of this many raw bytes.
    std::uint64_t growth_of(std::uint64_t raw_bytes) const {
        if (rendered_raw_ == 0 || rendered_peak_ <= rendered_raw_) return 0;
        const double extra = static_cast<double>(rendered_peak_ - rendered_raw_) / static_cast<double>(rendered_raw_);
        return static_cast<std::uint64_t>(static_cast<double>(raw_bytes) * extra);
    }

    // Under the lock.
    Job* take() {
        Job* job = queue_.front();
        queue_.pop_front();
        queued_bytes_ -= job->raw_bytes;
        ++rendering_;
        job->expected_growth = expected_growth(*job);
        give_spare(*job);
        bytes_in_flight_ += job->expected_growth;
        return job;
    }

    // Under the lock.
    void mark_done(Job& job, std::uint64_t kept, std::uint64_t peak) {
        --rendering_;
        job.done = true;
        bytes_in_flight_ -= job.expected_growth;
        job.expected_growth = 0;
        job.kept_bytes = kept;
        job.held_bytes += kept;
        bytes_in_flight_ += kept;
        kept_waiting_ += kept;
        rendered_one_ = true;
        rendered_raw_ += job.raw_bytes;
        rendered_peak_ += std::max(kept, peak);
        largest_peak_ = std::max(largest_peak_, job.raw_bytes + std::max(kept, peak));
        allowance_ = std::clamp(largest_peak_ * allowance_percent_of_largest_record / 100, min_bytes_in_flight,
                                max_bytes_in_flight);
    }

    // Under the lock: the job's bytes leave the allowance.
    void let_go(std::unique_ptr<Job> job) {
        bytes_in_flight_ -= job->held_bytes;
        kept_waiting_ -= job->kept_bytes;
        recycle(std::move(job));
    }

    // Under the lock.
    void recycle(std::unique_ptr<Job> job) {
        job->done = false;
        job->held_bytes = 0;
        job->raw_bytes = 0;
        job->kept_bytes = 0;
        job->expected_growth = 0;
        job->is_warning = false;
        job->warning.clear();
        job->raw = std::string();
        std::string& text = job->record.text;
        if (text.capacity() > kept_text_capacity) {
            // Large report buffers, as much of them as the allowance has
            // room for beside what is in flight, are kept for the next large
            // reports, and count in it while they are: one grown afresh for every
            // record takes its page faults again, on several threads at once,
            // and the next large report takes a kept one before it would
            // grow one of its own. The others are given back; a swap, not an
            // assignment, since assigning an empty string keeps the buffer it
            // would replace.
            const std::uint64_t touched = text.size();
            if (bytes_in_flight_ + spare_bytes_ + touched <= allowance_) {
                text.clear();
                spare_texts_.push_back(SpareText{std::move(text), touched});
                spare_bytes_ += touched;
            }
            std::string().swap(text);
        }
        free_.push_back(std::move(job));
    }

    // Under the lock: a record about to render that is expected to need a
    // large report buffer takes a kept one, the largest.
    void give_spare(Job& job) {
        const std::size_t index = spare_to_give(job);
        if (index == spare_texts_.size()) return;
        const auto spare = spare_texts_.begin() + static_cast<std::ptrdiff_t>(index);
        spare_bytes_ -= spare->bytes;
        job.record.text.swap(spare->text);
        spare_texts_.erase(spare);
    }
    // Under the lock: which kept buffer the record would take, or the count
    // of them for none.
    std::size_t spare_to_give(const Job& job) const {
        if (job.raw_bytes + expected_growth(job) <= kept_text_capacity) return spare_texts_.size();
        const auto largest = std::max_element(spare_texts_.begin(), spare_texts_.end(),
                                              [](const SpareText& a, const SpareText& b) { return a.bytes < b.bytes; });
        return static_cast<std::size_t>(largest - spare_texts_.begin());
    }
    // Under the lock: the bytes of the kept buffer the record would take,
    // which then count as its growth rather than as kept.
    std::uint64_t spare_for(const Job& job) const {
        const std::size_t index = spare_to_give(job);
        return index == spare_texts_.size() ? 0 : spare_texts_[index].bytes;
    }

    // Commits the oldest finished items, as many as are finished at once,
    // until the source has ended and everything is committed, or the run
    // stops.
    void commit_all() {
        std::vector<std::unique_ptr<Job>> batch;
        batch.reserve(max_jobs_ + 1);
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                for (;;) {
                    if (!order_.empty() && order_.front()->done) break;
                    if (order_.empty() && reader_done_) return;
                    if (committer_renders_ && may_take()) {
                        Job* job = take();
                        const bool wake_reader = reader_waiting_;
                        lock.unlock();
                        if (wake_reader) room_.notify_one();
                        render_source_record(context_, std::move(job->raw), job->record);
                        const std::uint64_t kept = rendered_bytes(*job);
                        const std::uint64_t peak = rendering_bytes(*job);
                        lock.lock();
                        mark_done(*job, kept, peak);
                        continue;
                    }
                    waiting_for_ = order_.empty() ? nullptr : order_.front().get();
                    committer_waiting_ = true;
                    const bool unclaimed = !queue_.empty() && queue_.front() == waiting_for_;
                    // Everything handed over is committed and the source
                    // has given nothing more for a while: it waits for its
                    // input, and what is committed goes out now.
                    bool idle = false;
                    if (!unclaimed && unflushed_ && order_.empty()) {
                        idle = job_done_.wait_for(lock, idle_input_wait) == std::cv_status::timeout &&
                               order_.empty() && !reader_done_;
                    } else if (!unclaimed) {
                        job_done_.wait(lock);
                    } else if (job_done_.wait_for(lock, unclaimed_wait) == std::cv_status::timeout &&
                               !queue_.empty() && queue_.front() == waiting_for_) {
                        wake(pop_idle());
                    }
                    committer_waiting_ = false;
                    waiting_for_ = nullptr;
                    if (idle) {
                        lock.unlock();
                        unflushed_ = false;
                        context_.report_out.flush();
                        context_.stdout_out.flush();
                        lock.lock();
                    }
                }
                while (!order_.empty() && order_.front()->done) {
                    batch.push_back(std::move(order_.front()));
                    order_.pop_front();
                }
            }
            bool go_on = true;
            unflushed_ = true;
            for (const std::unique_ptr<Job>& job : batch) {
                if (!commit(*job)) {
                    go_on = false;
                    break;
                }
            }
            bool wake_reader = false;
            Worker* wake_worker = nullptr;
            {
                std::lock_guard lock(mutex_);
                for (std::unique_ptr<Job>& job : batch) {
                    if (job->record.message) {
                        // A worker lets go of the message kept for extract or
                        // save; its bytes count as in flight until then.
                        spent_.push_back(std::move(job));
                        continue;
                    }
                    let_go(std::move(job));
                }
                if (!spent_.empty() || may_take()) wake_worker = pop_idle();
                if (!go_on) {
                    stopped_ = true;
                    // Work not started yet is dropped; it would never be seen.
                    queue_.clear();
                    queued_bytes_ = 0;
                }
                wake_reader = reader_waiting_;
            }
            batch.clear();
            if (wake_reader) room_.notify_one();
            wake(wake_worker);
            if (!go_on) {
                committed_stop_ = true;
                return;
            }
        }
    }

    bool commit(Job& job) {
        if (job.is_warning) {
            write_stderr(job.warning);
            return true;
        }
        // What ends the run at once (the run time spent before a record)
        // leaves through run(), as if thrown through the source.
        return commit_rendered_record(context_, job.record);
    }

    void work(Worker& self) {
        std::vector<std::unique_ptr<Job>> spent;
        for (;;) {
            Job* job = nullptr;
            bool wake_reader = false;
            Worker* pass_on = nullptr;
            {
                std::unique_lock lock(mutex_);
                while (!quit_ && spent_.empty() && !may_take()) {
                    self.idle = true;
                    idle_.push_back(&self);
                    // Only the thread that took it off the idle list, or the
                    // end of the run, wakes it.
                    self.wake.wait(lock, [&] { return !self.idle || quit_; });
                    if (self.idle) {
                        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
                        self.idle = false;
                    }
                }
                if (!spent_.empty()) {
                    spent.swap(spent_);
                } else if (!may_take()) {
                    return;
                } else {
                    job = take();
                    // Pass the wake-up on while work is left for a sleeper.
                    if (may_take()) pass_on = pop_idle();
                    // A record taken makes room in the reader's queue.
                    wake_reader = reader_waiting_;
                }
            }
            wake(pass_on);
            if (wake_reader) room_.notify_one();
            if (job == nullptr) {
                release(spent);
                continue;
            }
            render_source_record(context_, std::move(job->raw), job->record);
            // A parse of megabytes leaves them free in this worker's pool,
            // where no other worker allocates: a worker that then waits
            // would keep them for as long.
            if (job->record.held_bytes > released_parse_bytes) platform::release_free_memory();
            const std::uint64_t kept = rendered_bytes(*job);
            const std::uint64_t peak = rendering_bytes(*job);
            bool wanted = false;
            {
                std::lock_guard lock(mutex_);
                mark_done(*job, kept, peak);
                wanted = waiting_for_ == job;
            }
            // Only the record the committer waits for wakes it; the others
            // are picked up when it next looks. What this record's end lets
            // run, this worker takes first, and wakes another as it takes
            // it if more may run.
            if (wanted) job_done_.notify_one();
        }
    }

    // Lets go of the messages of committed records, which would cost the
    // committer a quarter of its time when it writes files, and makes room
    // for the reader.
    void release(std::vector<std::unique_ptr<Job>>& spent) {
        for (const std::unique_ptr<Job>& job : spent) job->record.message.reset();
        bool wake_reader = false;
        {
            std::lock_guard lock(mutex_);
            for (std::unique_ptr<Job>& job : spent) let_go(std::move(job));
            wake_reader = reader_waiting_;
        }
        spent.clear();
        // What the allowance lets run now, this worker takes next.
        if (wake_reader) room_.notify_one();
    }

    RecordHandlerContext& context_;
    const std::size_t max_jobs_;
    const bool committer_renders_;
    std::mutex mutex_;
    std::condition_variable job_done_;    // committer: its record is done, or the queue moved
    std::condition_variable room_;        // reader: room in the pipeline
    std::deque<std::unique_ptr<Job>> order_;  // every queued item, oldest first
    std::deque<Job*> queue_;                  // records no worker has taken yet
    std::vector<std::unique_ptr<Job>> free_;
    std::vector<std::unique_ptr<Job>> spent_;  // committed, their messages not yet let go of
    std::vector<SpareText> spare_texts_;
    std::uint64_t spare_bytes_ = 0;  // what the kept report buffers were written to
    std::vector<std::unique_ptr<Worker>> workers_;
    // Idle workers, the one to wake next last: the worker that went idle
    // last has its allocator's pools and its caches still warm. Records that
    // hold many times their size are rendered a few at a time, as many as
    // the allowance lets run; woken oldest first, each worker in turn would
    // render one and keep its pool at that record's size.
    std::vector<Worker*> idle_;
    std::vector<std::thread> threads_;
    std::thread reader_;
    bool quit_ = false;
    bool stopped_ = false;
    bool reader_done_ = false;
    bool reader_waiting_ = false;
    bool committer_waiting_ = false;
    unsigned rendering_ = 0;  // records taken and not yet done
    std::uint64_t bytes_in_flight_ = 0;
    std::uint64_t queued_bytes_ = 0;                 // raw bytes of the records no worker has taken yet
    std::uint64_t allowance_ = max_bytes_in_flight;  // until the first record has rendered
    std::uint64_t largest_peak_ = 0;                 // the most one record held while it rendered
    std::uint64_t kept_waiting_ = 0;   // what rendered records hold until they are let go of
    std::uint64_t rendered_raw_ = 0;   // raw bytes of the records rendered so far
    std::uint64_t rendered_peak_ = 0;  // and what their renderings held at most
    bool rendered_one_ = false;
    const Job* waiting_for_ = nullptr;  // the record the committer sleeps on
    // Written by the committing thread only.
    bool committed_stop_ = false;
    bool unflushed_ = false;  // committed output may wait in the stream's buffer
    // Written by the reader thread only, read after it has ended.
    std::exception_ptr source_failure_;
};

}  // namespace

unsigned record_worker_count() { return std::min(platform::available_cpus(), 16U); }

bool pipeline_applies(const CliOptions& options) {
    if (options.command != CommandKind::inspect && options.command != CommandKind::extract &&
        options.command != CommandKind::save) {
        return false;
    }
    // DKIM and DMARC ask the DNS, whose answers may change from one query to
    // the next; those runs keep one query order.
    const AuthAnalysisOptions& auth = options.analysis.auth;
    return !auth.verify_dkim && !auth.evaluate_dmarc;
}

void run_record_pipeline(RecordHandlerContext& context, unsigned workers, const SourceVisit& visit) {
    RecordPipeline pipeline(context, workers);
    pipeline.run(visit);
    if (!pipeline.stopped() && pipeline.source_failure()) std::rethrow_exception(pipeline.source_failure());
}

}  // namespace tarnwick
