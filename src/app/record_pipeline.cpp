#include "app/detail/record_pipeline.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/detail/commit_queue.h"
#include "app/detail/in_flight_budget.h"
#include "app/detail/reader_batches.h"
#include "app/detail/report_buffer_turns.h"
#include "app/detail/standard_streams.h"
#include "app/detail/worker_choice.h"
#include "platform/platform.h"

namespace tarnwick {

namespace {

// Each tuning constant below names the shapes of bench/inspect_parallel.sh
// that show it; what those shapes measured is in bench/README.md.
//
// Records in flight per worker, one a job: bounds the memory of rendered
// records waiting for their turn, and is enough that a worker rarely waits
// for the reader and the committer rarely waits for one slow record while
// the others go on (synthetic-100, million-tiny).
constexpr std::size_t records_per_worker = 32;
// Records in flight per worker, counting each record of a batch
// (ReaderBatches): bounds what batches of small records hold as rendered
// text, the same as 32 jobs of 16 records (million-tiny).
constexpr std::size_t grouped_records_per_worker = 512;
// How long the committer lets a record it waits for sit unclaimed in the
// queue before it wakes a worker itself: the reader queues a few records
// before it wakes one, and a source slow to give the next (a large record
// being read from a file) leaves the first unclaimed meanwhile
// (giants-among-tiny). A source about to wait for its input wakes one at
// once.
constexpr std::chrono::milliseconds unclaimed_wait{2};
// The report buffer a free job keeps for its next record: ordinary reports
// then cost no allocation, and the jobs of a run (up to 32 a CPU) keep at
// most 2 MiB a CPU outside the allowance (report-runs).
constexpr std::size_t kept_job_text_bytes = 64U << 10;
// A report buffer above this is kept, within the allowance, for the next
// large report rather than given back, so that its pages are not faulted in
// again on several threads at once (large-report).
constexpr std::size_t large_text_bytes = 1U << 20;
// Large report buffers in use at once before a record about to write a
// large report, with no kept buffer to take, waits for one rather than fault
// in its own: bounds the large buffers faulted in beyond one CPU's, and lets
// two heavy records render side by side (report-runs, many-part).
constexpr std::size_t max_large_texts = 2;
// A worker gives its pool's free pages back after a record whose parse held
// more than this; a record expected to hold more is heavy, and goes to the
// workers that keep their pages for such records (WorkerChoice; many-part,
// attachments).
constexpr std::uint64_t released_parse_bytes = 4U << 20;
// A large report buffer kept for the next large report, and the bytes of it
// that were written.
struct SpareText {
    std::string text;
    std::uint64_t bytes = 0;
};

// One record of a job.
struct Entry {
    RenderedRecord record;
    std::string raw;
};

// What goes through the pipeline at once: a source warning, one record, or a
// group of small ones in source order. `entries` keeps the buffers of
// earlier use beyond `count`.
struct Job {
    std::vector<Entry> entries;
    std::size_t count = 0;  // the records of this job: entries[0, count)
    bool is_warning = false;
    std::string warning;  // a source warning, written when its turn comes
    bool done = false;
    std::uint64_t raw_bytes = 0;   // the record's own size
    std::uint64_t kept_bytes = 0;  // what its rendering holds for the committer
    std::uint64_t expected_growth = 0;  // charged while it renders
    std::size_t reserve_text = 0;       // the report buffer to make before it renders
    std::uint64_t number = 0;           // its place in the run, counted as a record is queued (not a warning)
    bool on_committer = false;          // held by the reader to the end of the run: the committer renders it
};

std::span<Entry> records_of(Job& job) { return {job.entries.data(), job.count}; }
std::span<const Entry> records_of(const Job& job) { return {job.entries.data(), job.count}; }

// What a rendered job holds for the committer: its report texts, or the
// messages kept for extract and save.
std::uint64_t rendered_bytes(const Job& job) {
    std::uint64_t bytes = 0;
    for (const Entry& entry : records_of(job)) {
        bytes += entry.record.text.size() + (entry.record.message ? entry.record.held_bytes : 0);
    }
    return bytes;
}

// What it held at most while it rendered: each parse beside its report's
// buffer, which grows by doubling and holds the old one while it copies. A
// group's records render one after the other; counting them all at once
// errs on the safe side, and a group is small.
std::uint64_t rendering_bytes(const Job& job) {
    std::uint64_t bytes = 0;
    for (const Entry& entry : records_of(job)) bytes += entry.record.text.capacity() + entry.record.held_bytes;
    return bytes;
}

// Whether a rendered job's parse held more than a worker keeps in its pool.
bool holds_heavy_parse(const Job& job) {
    for (const Entry& entry : records_of(job)) {
        if (entry.record.held_bytes > released_parse_bytes) return true;
    }
    return false;
}

// Whether a committed job still holds messages kept for extract and save.
bool holds_messages(const Job& job) {
    for (const Entry& entry : records_of(job)) {
        if (entry.record.message) return true;
    }
    return false;
}

// Whether a queued job is a record whose buffer may go round (RecordBuffers);
// a group of small records and a warning never are.
bool large(const Job& job) { return job.raw_bytes >= RecordBuffers::min_bytes; }

// The raw bytes of a job's records, before they render.
std::uint64_t raw_size(const Job& job) {
    std::uint64_t size = 0;
    for (const Entry& entry : records_of(job)) size += entry.raw.size();
    return size;
}

// The next entry of a job being filled.
Entry& add_entry(Job& job) {
    if (job.count == job.entries.size()) job.entries.emplace_back();
    return job.entries[job.count++];
}

struct Worker {
    std::condition_variable wake;
};

void wake(Worker* worker) {
    if (worker != nullptr) worker->wake.notify_one();
}

// The reader takes a CPU of its own once there are a few; the committer
// mostly sleeps.
unsigned renderer_count(unsigned workers) { return workers > 2 ? workers - 1 : workers; }

// Three kinds of thread: one reader runs the source and queues its records
// and warnings in order, the workers render records, and the calling thread
// commits the oldest finished items in batches. Each sleeps only when it has
// nothing to do, and is woken only by the event it waits for.
class RecordPipeline {
public:
    RecordPipeline(RecordHandlerContext& context, const RecordPipelinePlan& plan)
        : context_(context),
          max_jobs_(static_cast<std::size_t>(plan.workers) * records_per_worker),
          max_records_(static_cast<std::size_t>(plan.workers) * grouped_records_per_worker),
          flush_(plan.may_go_idle),
          // On two CPUs the committer renders rather than sleeps while it
          // waits: a record or two in ten more than the two workers alone
          // manage there. With more CPUs it would only take a CPU from the
          // reader and the workers.
          committer_renders_(plan.workers == 2),
          turns_(max_large_texts, renderer_count(plan.workers)) {
        const unsigned workers = plan.workers;
        // The allocator keeps its own bounds, as on one CPU: fixed low, every
        // large buffer (the reader's record as it doubles, each decoded
        // part, each report) was a fresh mapping faulted in page by page for
        // every record, which one CPU, reusing the pages it has touched,
        // never pays.
        threads_.reserve(workers);
        const unsigned renderers = renderer_count(workers);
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
            // A reader still running gives up at its next read, a record
            // waiting for a report buffer makes its own.
            stop();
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
            // records not started yet are never rendered, and the source
            // stops where it stands. The jobs the commit had taken stay in
            // `committing_` until the workers are joined: a worker may still
            // name them (the records holding large report buffers).
            {
                std::lock_guard lock(mutex_);
                stop_taking();
            }
            room_.notify_all();
            reader_.join();
            throw;
        }
        reader_.join();
    }

    // A source warning, on the reader thread, after the records handed over
    // before it.
    void warn(std::string_view line) {
        if (!hand_over_held()) return;
        push_group();
        std::unique_ptr<Job> job = take_job();
        if (!job) return;
        job->is_warning = true;
        job->warning.assign(line);
        job->done = true;
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (reading_stopped()) {
                free_.push_back(std::move(job));
                return;
            }
            order_.push(std::move(job));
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
        const SourceBufferWait wait_for_buffer = [this] { wait_for_large_buffer(); };
        const SourceInputWait before_input_wait = [this] { input_waits(); };
        try {
            // Every wait of the source (a pipe's or a FIFO's next bytes, a
            // server's answer) ends when the run stops, not when more input
            // comes.
            const platform::WaitStopScope waits_stop(wait_stop_);
            visit(handler, [this](std::string_view line) { warn(line); }, stop_requested_, wait_for_buffer,
                  before_input_wait);
        } catch (...) {
            // The source's own failure comes after every record it handed over.
            source_failure_ = std::current_exception();
        }
        give_held_to_committer();
        push_group();
        bool wake_committer = false;
        Worker* wake_worker = nullptr;
        {
            std::lock_guard lock(mutex_);
            reader_done_ = true;
            wake_committer = committer_waiting_;
            // The last records, fewer than a wake's worth, go to a worker
            // now: left queued, they waited for the committer's unclaimed
            // wait to run out (2 ms of a one-message run's 8).
            if (!queue_.empty()) wake_worker = choice_.pop_for(next_record());
        }
        wake(wake_worker);
        if (wake_committer) job_done_.notify_one();
    }

    // On the reader thread, before a read that waits for the input: what it
    // handed over goes to the workers now, the open batch with it, rather
    // than wait for a batch to fill or for the committer's unclaimed wait.
    void input_waits() {
        if (!hand_over_held() || !push_group()) return;
        Worker* wake_worker = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (!queue_.empty()) wake_worker = choice_.pop_for(next_record());
        }
        wake(wake_worker);
    }

    // The source's handler, on the reader thread: a record joins the batch
    // being filled, or waits for room and is queued for the workers and the
    // committer on its own (ReaderBatches).
    bool submit(SourceRecord&& source) {
        const std::uint64_t size = source.raw.size();
        if (may_hold_) {
            bool held = false;
            bool wake_committer = false;
            {
                std::lock_guard lock(mutex_);
                if (reading_stopped()) return false;
                // The first record alone, the small ones after it in one
                // batch.
                if (holding_ && (held_.size() < 2 ? held_.empty() || size <= ReaderBatches::max_record_bytes
                                                  : size <= ReaderBatches::max_record_bytes &&
                                                        held_[1]->count < ReaderBatches::max_records &&
                                                        held_batch_bytes_ + size <= ReaderBatches::max_bytes)) {
                    if (held_.size() < 2) held_.push_back(pop_free());
                    if (held_.size() == 2) held_batch_bytes_ += size;
                    Entry& entry = add_entry(*held_.back());
                    entry.raw = take_source_record(std::move(source), entry.record);
                    held = true;
                    // The committer times the hold from the first record on.
                    wake_committer = committer_waiting_ && held_.size() == 1;
                }
                may_hold_ = holding_;
            }
            if (wake_committer) job_done_.notify_one();
            if (held) return true;
            if (!hand_over_held()) return false;
        }
        const ReaderBatches::Step step = batches_.arrive(size);
        if (step != ReaderBatches::Step::alone) {
            if (!group_) {
                group_ = take_job();
                if (!group_) return false;
            }
            Entry& entry = add_entry(*group_);
            entry.raw = take_source_record(std::move(source), entry.record);
            if (step == ReaderBatches::Step::join_full) return push_group();
            return true;
        }
        if (!push_group()) return false;
        std::unique_ptr<Job> job = wait_for_room(size);
        if (!job) return false;
        Entry& entry = add_entry(*job);
        entry.raw = take_source_record(std::move(source), entry.record);
        return push(std::move(job), size);
    }

    // On the reader thread. Until it first hands a record over, the reader
    // holds what it reads (the first record, whatever its size, and a batch
    // of small ones after it). If the input ends meanwhile,
    // that is the whole run: the committer parses and writes it as one CPU
    // does, with no worker woken, and the large buffers of a large message
    // made and reused on the one thread; handed over to a worker, a run of
    // one large message took longer on all CPUs than on one
    // (bench/README.md). Any
    // other record, a warning, a wait for the input or for a large buffer
    // ends the hold, and what it held goes to the workers as usual; so does
    // the committer's unclaimed wait, after which the committer renders what
    // was held itself, while a slow source reads on.
    bool hand_over_held() {
        std::vector<std::unique_ptr<Job>> held;
        {
            std::lock_guard lock(mutex_);
            if (!holding_ || held_.empty()) return true;
            holding_ = false;
            may_hold_ = false;
            held.swap(held_);
        }
        for (std::unique_ptr<Job>& job : held) {
            const std::uint64_t size = raw_size(*job);
            bool room = false;
            {
                std::unique_lock lock(mutex_);
                room = wait_for_room(lock, size, job->count);
                if (!room) recycle(std::move(job));
            }
            if (!room || !push(std::move(job), size)) {
                std::lock_guard lock(mutex_);
                for (std::unique_ptr<Job>& rest : held) {
                    if (rest) recycle(std::move(rest));
                }
                return false;
            }
        }
        return true;
    }
    // On the reader thread, at the end of the source.
    void give_held_to_committer() {
        bool wake_committer = false;
        {
            std::lock_guard lock(mutex_);
            wake_committer = take_held() && committer_waiting_;
        }
        if (wake_committer) job_done_.notify_one();
    }
    // Under the lock: the hold ends, and what it held goes to the committer
    // to render. Returns whether it held anything.
    bool take_held() {
        const bool any = holding_ && !held_.empty();
        holding_ = false;
        for (std::unique_ptr<Job>& job : held_) {
            if (reading_stopped()) {
                recycle(std::move(job));
                continue;
            }
            const std::uint64_t size = raw_size(*job);
            budget_.queue(size);
            job->raw_bytes = size;
            job->number = next_number_++;
            job->on_committer = true;
            records_in_flight_ += job->count;
            if (large(*job)) ++large_in_flight_;
            order_.push(std::move(job));
        }
        held_.clear();
        return any;
    }

    // On the reader thread: queues the batch being filled, if any.
    bool push_group() {
        batches_.close();
        if (!group_) return true;
        const std::uint64_t size = raw_size(*group_);
        const std::size_t records = group_->count;
        std::unique_ptr<Job> job = std::move(group_);
        {
            std::unique_lock lock(mutex_);
            if (!wait_for_room(lock, size, records)) {
                recycle(std::move(job));
                return false;
            }
        }
        return push(std::move(job), size);
    }

    // On the reader thread: waits for room for a record of `size` bytes and
    // returns a free job for it, or none once the run has stopped.
    std::unique_ptr<Job> wait_for_room(std::uint64_t size) {
        std::unique_lock lock(mutex_);
        if (!wait_for_room(lock, size, 1)) return nullptr;
        return pop_free();
    }
    bool wait_for_room(std::unique_lock<std::mutex>& lock, std::uint64_t size, std::size_t records) {
        // The budget says what may be queued beside what is in flight; an
        // empty run takes a record whatever its size or count.
        while (!reading_stopped()) {
            const bool run_empty = order_.empty() && spent_.empty();
            if (budget_.may_queue(size, run_empty, queue_.empty()) &&
                (run_empty || (order_.size() + spent_.size() < max_jobs_ &&
                               records_in_flight_ + records <= max_records_))) {
                break;
            }
            wake_for_room();
            reader_waiting_ = true;
            room_.wait(lock);
            reader_waiting_ = false;
        }
        return !reading_stopped();
    }

    // On the reader thread, before a record's bytes take a large buffer:
    // while as many large records as are kept are in flight, one of their
    // buffers comes back once it is let go of. Reading on meanwhile, the
    // reader faulted in a fresh buffer for every large record one more than
    // that in flight: on every CPU, a run of a few such records paid that
    // for each of the first three, one CPU for the first alone. What the
    // reader's group holds goes on first, since it waits behind the record.
    void wait_for_large_buffer() {
        if (!hand_over_held() || !push_group()) return;
        std::unique_lock lock(mutex_);
        // What waits for the workers goes to one now, as before a wait for
        // the input: the reader is about to read a large record, and left
        // queued meanwhile, a tiny record waited for the committer's
        // unclaimed wait, or for the large one to be read whole.
        if (may_take()) {
            Worker* worker = choice_.pop_for(next_record());
            lock.unlock();
            wake(worker);
            lock.lock();
        }
        while (!reading_stopped() && large_in_flight_ >= RecordBuffers::max_kept) {
            wake_for_room();
            reader_waiting_ = true;
            room_.wait(lock);
            reader_waiting_ = false;
        }
    }

    // Under the lock, on the reader thread about to wait for room: a worker
    // renders what is queued, or lets go of the messages of committed
    // records, which nobody woke a worker for.
    void wake_for_room() {
        if (!queue_.empty()) {
            wake(choice_.pop_for(next_record()));
        } else if (!spent_.empty()) {
            wake(choice_.pop_idle());
        }
    }

    // On the reader thread: queues a filled job of `size` raw bytes.
    bool push(std::unique_ptr<Job> job, std::uint64_t size) {
        Job* queued = job.get();
        Worker* wake_worker = nullptr;
        bool wake_committer = false;
        {
            std::lock_guard lock(mutex_);
            if (reading_stopped()) {
                recycle(std::move(job));
                return false;
            }
            budget_.queue(size);
            queued->raw_bytes = size;
            queued->number = next_number_++;
            records_in_flight_ += queued->count;
            if (large(*queued)) ++large_in_flight_;
            order_.push(std::move(job));
            queue_.push_back(queued);
            if (WorkerChoice<Worker>::reader_wakes(queue_.size(), size)) {
                wake_worker = choice_.pop_for(next_record());
            }
            wake_committer = committer_waiting_ && order_.size() == 1;
            batches_.queued(queue_.size(), workers_.size());
        }
        wake(wake_worker);
        if (wake_committer) job_done_.notify_one();
        return true;
    }

    // Under the lock: the run takes no further record, and work not started
    // yet is dropped; it would never be seen.
    void stop_taking() {
        stop();
        queue_.clear();
        budget_.drop_queued();
    }

    // Under the lock: the run takes no further record, and its source
    // learns so at its next read rather than at its next hand-over.
    void stop() {
        stopped_ = true;
        stop_source();
        large_text_free_.notify_all();
    }
    void stop_source() {
        stop_requested_.store(true, std::memory_order_relaxed);
        wait_stop_.request();
    }
    // Under the lock: whether the reader reads and queues nothing more.
    bool reading_stopped() const { return stopped_ || stops_at_ != no_stop; }
    // Under the lock: the job has rendered, and `stops` says whether its
    // commit will stop the run, so that nothing after it would be written.
    // The source then stops at its next read and nothing after the job is
    // queued or rendered, where the run read and rendered records whole
    // until the commit came to it; the records before it go on. Returns
    // whether the reader's wait is to end.
    bool mark_stop(const Job& job, bool stops) {
        if (!stops || job.number >= stops_at_) return false;
        stops_at_ = job.number;
        stop_source();
        return true;
    }

    std::unique_ptr<Job> take_job() {
        std::lock_guard lock(mutex_);
        if (reading_stopped()) return nullptr;
        return pop_free();
    }

    // Under the lock.
    std::unique_ptr<Job> pop_free() {
        if (free_.empty()) return std::make_unique<Job>();
        std::unique_ptr<Job> job = std::move(free_.back());
        free_.pop_back();
        return job;
    }

    // Under the lock: the oldest queued record, as the worker choice sees it.
    // A rendered record may hold many times its raw bytes, and so may the
    // rendering itself while it runs; the budget decides whether it may
    // start.
    NextRecord next_record() const {
        NextRecord next;
        if (queue_.empty() || queue_.front()->number > stops_at_) return next;
        const Job& job = *queue_.front();
        next.queued = true;
        next.may_render = budget_.may_render(job.raw_bytes, spare_for(job));
        next.weight = weight(job);
        return next;
    }
    // Under the lock: whether a queued record may be rendered now.
    bool may_take() const {
        const NextRecord next = next_record();
        return next.queued && next.may_render;
    }
    // Under the lock: whether what waits for the workers wakes a sleeping one.
    bool wants_another() const {
        if (!may_take()) return false;
        return WorkerChoice<Worker>::wakes_another(queue_.size(), queue_.front()->raw_bytes,
                                                   choice_.idle_count() == workers_.size());
    }
    // Under the lock: whether a record is expected to hold more than a
    // worker keeps in its pool, and whether two such fit in the allowance at
    // once. A second record renders only once the first is done, so what
    // records grow by is known when it counts.
    RecordWeight weight(const Job& job) const {
        const std::uint64_t expected = job.raw_bytes + budget_.expected_growth(job.raw_bytes);
        return RecordWeight{expected > released_parse_bytes, 2 * expected <= budget_.allowance()};
    }

    // Under the lock. `worker` is null for the committer, which takes no
    // heavy record.
    Job* take(Worker* worker) {
        Job* job = queue_.front();
        queue_.pop_front();
        begin(*job, worker);
        return job;
    }
    // Under the lock: the job starts rendering on `worker`'s thread, or the
    // committer's for none.
    void begin(Job& taken_job, Worker* worker) {
        Job* job = &taken_job;
        if (worker != nullptr) {
            const RecordWeight taken = weight(*job);
            if (taken.heavy) choice_.add_owner(*worker, taken);
        }
        if (turns_.may_take_at_once()) give_spare(*job);
        // A record expected to write a large report, with no kept buffer to
        // take, gets one once it is parsed (report_buffer): a kept one let
        // go of meanwhile, or one made at the size of the largest report so
        // far rather than doubled up to it, since a growing buffer faults in
        // its every earlier size as well, in fresh pages.
        job->reserve_text = 0;
        if (job->count == 1 && largest_text_ > large_text_bytes && large_report_expected(*job) &&
            job->entries[0].record.text.capacity() < largest_text_) {
            job->reserve_text = largest_text_;
            turns_.ask(*job);
        }
        job->expected_growth = budget_.start(job->raw_bytes);
    }

    // Under the lock.
    void mark_done(Job& job, std::uint64_t kept, std::uint64_t peak) {
        job.done = true;
        for (const Entry& entry : records_of(job)) largest_text_ = std::max(largest_text_, entry.record.text.capacity());
        // A report that outgrew what it was given holds a large buffer now;
        // one that never came to ask for its buffer (its render failed
        // first) no longer holds back the records after it.
        if (job.count > 0 && job.entries[0].record.text.capacity() > large_text_bytes) turns_.hold(job);
        if (turns_.settle(job)) large_text_free_.notify_all();
        budget_.finish(job.raw_bytes, job.expected_growth, kept, peak);
        job.expected_growth = 0;
        job.kept_bytes = kept;
    }

    // Under the lock: the job's bytes leave the allowance.
    void let_go(std::unique_ptr<Job> job) {
        budget_.release(job->raw_bytes, job->kept_bytes);
        records_in_flight_ -= job->count;
        if (large(*job)) --large_in_flight_;
        recycle(std::move(job));
    }

    // Under the lock.
    void recycle(std::unique_ptr<Job> job) {
        // Its buffer is kept below or given back: a record waiting for it
        // takes the one kept, or makes its own.
        if (turns_.let_go(*job)) large_text_free_.notify_all();
        job->done = false;
        job->raw_bytes = 0;
        job->kept_bytes = 0;
        job->expected_growth = 0;
        job->is_warning = false;
        job->on_committer = false;
        job->warning.clear();
        // A group's records keep their buffers for the next group while the
        // job keeps no more than one record's worth.
        std::size_t kept_text = 0;
        for (std::size_t i = 1; i < job->count; ++i) {
            Entry& entry = job->entries[i];
            entry.raw = std::string();
            std::string& text = entry.record.text;
            kept_text += text.capacity();
            if (kept_text > kept_job_text_bytes) std::string().swap(text);
        }
        job->count = 0;
        if (job->entries.empty()) {
            free_.push_back(std::move(job));
            return;
        }
        job->entries[0].raw = std::string();
        std::string& text = job->entries[0].record.text;
        if (text.capacity() > large_text_bytes) {
            // Large report buffers, as much of them as the allowance has
            // room for beside what is in flight, are kept for the next large
            // reports, and count in it while they are; the next large report
            // takes a kept one before it would grow one of its own.
            const std::uint64_t touched = text.size();
            if (budget_.may_keep_spare(touched)) {
                text.clear();
                spare_texts_.push_back(SpareText{std::move(text), touched});
                budget_.keep_spare(touched);
                // The oldest record that asked for one takes it if it waits,
                // before any record after it that asks meanwhile.
                if (Job* waiting = turns_.hand_kept_to()) {
                    hand_spare(*waiting, spare_texts_.size() - 1);
                    turns_.settle(*waiting);
                }
            }
        }
        // The rest are given back; a swap, not an assignment, since
        // assigning an empty string keeps the buffer it would replace.
        if (text.capacity() > kept_job_text_bytes) std::string().swap(text);
        free_.push_back(std::move(job));
    }

    // Under the lock: a record about to render that is expected to need a
    // large report buffer takes a kept one, the largest.
    // Returns whether it took one.
    bool give_spare(Job& job) {
        if (job.count != 1) return false;
        const std::size_t index = spare_to_give(job);
        if (index == spare_texts_.size()) return false;
        hand_spare(job, index);
        return true;
    }
    // Under the lock.
    void hand_spare(Job& job, std::size_t index) {
        const auto spare = spare_texts_.begin() + static_cast<std::ptrdiff_t>(index);
        budget_.take_spare(spare->bytes);
        job.entries[0].record.text.swap(spare->text);
        spare_texts_.erase(spare);
        turns_.hold(job);
    }
    // Under the lock: whether a record is expected to write a report that
    // takes a large buffer.
    bool large_report_expected(const Job& job) const {
        return job.raw_bytes + budget_.expected_growth(job.raw_bytes) > large_text_bytes;
    }
    // Under the lock: which kept buffer the record would take, or the count
    // of them for none.
    std::size_t spare_to_give(const Job& job) const {
        if (!large_report_expected(job)) return spare_texts_.size();
        const auto largest = std::max_element(spare_texts_.begin(), spare_texts_.end(),
                                              [](const SpareText& a, const SpareText& b) { return a.bytes < b.bytes; });
        return static_cast<std::size_t>(largest - spare_texts_.begin());
    }
    // Under the lock: the bytes of the kept buffer the record would take,
    // which then count as its growth rather than as kept.
    std::uint64_t spare_for(const Job& job) const {
        if (job.count != 1 || !turns_.may_take_at_once()) return 0;
        const std::size_t index = spare_to_give(job);
        return index == spare_texts_.size() ? 0 : spare_texts_[index].bytes;
    }

    // Renders the job's records on the calling thread. A parse of megabytes
    // leaves them free in this thread's pool, where no other thread
    // allocates: the thread that renders the heavy records keeps them for
    // the next one, as one CPU reuses its own; any other would keep them
    // while it waits, and gives them back (holds_heavy_parse).
    // `may_wait`: on a worker, not on the committer, which lets go of the
    // buffers waited for.
    void render(Job& job, bool may_wait) {
        if (job.reserve_text > 0) {
            render_source_record(context_, std::move(job.entries[0].raw), job.entries[0].record,
                                 [this, &job, may_wait](std::string&) { report_buffer(job, may_wait); });
            return;
        }
        for (Entry& entry : records_of(job)) render_source_record(context_, std::move(entry.raw), entry.record);
    }
    // A record that found no kept report buffer when it was taken looks
    // again once it is parsed: the worker of the heavy records takes the
    // next as soon as it has rendered one, and the committer lets go of
    // that one's buffer while the next is parsed. Else, once the records
    // before it have let go of theirs, or with none to wait for, its buffer
    // is made at its full size.
    void report_buffer(Job& job, bool may_wait) {
        bool own = false;
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                if (turns_.holds(job)) break;  // given one as it was taken, or handed one as it was kept
                if (turns_.first_asking(job) && give_spare(job)) break;
                if (!may_wait || stopped_ || !turns_.waits(job, !spare_texts_.empty())) {
                    turns_.hold(job);
                    own = true;
                    break;
                }
                turns_.start_waiting(job);
                large_text_free_.wait(lock);
                turns_.stop_waiting(job);
            }
            turns_.settle(job);
        }
        // The next that asks may take a kept one now.
        large_text_free_.notify_all();
        if (own) job.entries[0].record.text.reserve(job.reserve_text);
    }

    // Under `lock`, which it lets go of while it renders: the committer
    // renders a job itself and marks it done. One it took from the queue
    // (`from_queue`) is then treated as a worker treats its record: the
    // reader waiting for room is woken, a heavy parse's pages are given back
    // and the run may stop at it. One the reader held is only rendered.
    void render_on_committer(Job& job, std::unique_lock<std::mutex>& lock, bool from_queue) {
        const bool wake_reader = from_queue && reader_waiting_;
        lock.unlock();
        if (wake_reader) room_.notify_one();
        render(job, false);
        if (from_queue && holds_heavy_parse(job)) platform::release_free_memory();
        const std::uint64_t kept = rendered_bytes(job);
        const std::uint64_t peak = rendering_bytes(job);
        const bool stops = from_queue && stops_run(job);
        lock.lock();
        mark_done(job, kept, peak);
        if (mark_stop(job, stops) && reader_waiting_) room_.notify_one();
    }

    // Commits the oldest finished items, as many as are finished at once,
    // until the source has ended and everything is committed, or the run
    // stops.
    void commit_all() {
        std::vector<std::unique_ptr<Job>>& batch = committing_;
        batch.reserve(max_jobs_ + 1);
        for (;;) {
            // A job done was marked as stopping the run as it was marked done.
            std::uint64_t stops_at = no_stop;
            {
                std::unique_lock lock(mutex_);
                for (;;) {
                    if (order_.front_done()) break;
                    if (order_.empty() && reader_done_) return;
                    if (Job* job = order_.front(); job != nullptr && job->on_committer) {
                        // What the reader held to the end of the source, here
                        // as on one CPU.
                        begin(*job, nullptr);
                        render_on_committer(*job, lock, false);
                        continue;
                    }
                    if (committer_renders_ && may_take() && !weight(*queue_.front()).heavy) {
                        render_on_committer(*take(nullptr), lock, true);
                        continue;
                    }
                    if (order_.empty() && holding_ && !held_.empty()) {
                        committer_waiting_ = true;
                        const bool slow = job_done_.wait_for(lock, unclaimed_wait) == std::cv_status::timeout;
                        committer_waiting_ = false;
                        if (slow && holding_) take_held();
                        continue;
                    }
                    waiting_for_ = order_.front();
                    committer_waiting_ = true;
                    const bool unclaimed = !queue_.empty() && queue_.front() == waiting_for_;
                    // Everything handed over is committed and a source that
                    // may go idle has given nothing more for a while: it
                    // waits for its input, and what is committed goes out
                    // now.
                    bool idle = false;
                    if (!unclaimed && flush_.flush_when_idle(unflushed_, order_.empty())) {
                        idle = job_done_.wait_for(lock, idle_input_wait) == std::cv_status::timeout &&
                               order_.empty() && !reader_done_;
                    } else if (!unclaimed) {
                        job_done_.wait(lock);
                    } else if (job_done_.wait_for(lock, unclaimed_wait) == std::cv_status::timeout &&
                               !queue_.empty() && queue_.front() == waiting_for_) {
                        wake(choice_.pop_for(next_record()));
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
                order_.take_done(batch);
                stops_at = stops_at_;
            }
            bool go_on = true;
            unflushed_ = true;
            for (const std::unique_ptr<Job>& job : batch) {
                if (!commit(*job)) {
                    go_on = false;
                    break;
                }
                // The source has stopped and nothing after this job was
                // rendered: going on would write a run cut short. A warning
                // has no place among the records (its number is stale).
                if (!job->is_warning && job->number == stops_at) {
                    throw std::logic_error("a record expected to stop the run did not");
                }
            }
            bool wake_reader = false;
            Worker* wake_worker = nullptr;
            std::vector<std::unique_ptr<Job>>& own = own_spent_;
            {
                std::lock_guard lock(mutex_);
                for (std::unique_ptr<Job>& job : batch) {
                    if (holds_messages(*job) && job->on_committer) {
                        // Parsed here: let go of here, as on one CPU.
                        own.push_back(std::move(job));
                        continue;
                    }
                    if (holds_messages(*job)) {
                        // A worker lets go of the message kept for extract or
                        // save; its bytes count as in flight until then.
                        spent_bytes_ += job->raw_bytes + job->kept_bytes;
                        spent_.push_back(std::move(job));
                        continue;
                    }
                    let_go(std::move(job));
                }
                if (!spent_.empty() &&
                    WorkerChoice<Worker>::wakes_for_spent(spent_.size(), spent_bytes_, reader_waiting_)) {
                    wake_worker = choice_.pop_idle();
                } else if (wants_another()) {
                    wake_worker = choice_.pop_for(next_record());
                }
                if (!go_on) stop_taking();
                wake_reader = reader_waiting_;
            }
            batch.clear();
            if (!own.empty()) release(own);
            if (wake_reader) room_.notify_one();
            wake(wake_worker);
            if (!go_on) {
                committed_stop_ = true;
                return;
            }
        }
    }

    // Whether the job's commit will stop the run (stops_run), read where it
    // was rendered.
    bool stops_run(const Job& job) const {
        for (const Entry& entry : records_of(job)) {
            if (tarnwick::stops_run(context_, entry.record)) return true;
        }
        return false;
    }

    bool commit(Job& job) {
        if (job.is_warning) {
            write_stderr(job.warning);
            return true;
        }
        // What ends the run at once (the run time spent before a record)
        // leaves through run(), as if thrown through the source.
        for (Entry& entry : records_of(job)) {
            if (!commit_rendered_record(context_, entry.record)) return false;
        }
        return true;
    }

    void work(Worker& self) {
        std::vector<std::unique_ptr<Job>> spent;
        for (;;) {
            Job* job = nullptr;
            bool wake_reader = false;
            Worker* pass_on = nullptr;
            {
                std::unique_lock lock(mutex_);
                while (!quit_ && spent_.empty() && !choice_.may_take(self, next_record())) {
                    // A heavy record this worker leaves to its owner wakes
                    // the owner.
                    if (may_take()) wake(choice_.pop_for(next_record()));
                    choice_.go_idle(self);
                    // Only the thread that took it off the idle list, or the
                    // end of the run, wakes it.
                    self.wake.wait(lock, [&] { return !choice_.idle(self) || quit_; });
                    choice_.leave(self);
                }
                if (!spent_.empty()) {
                    spent.swap(spent_);
                    spent_bytes_ = 0;
                } else if (!choice_.may_take(self, next_record())) {
                    return;
                } else {
                    job = take(&self);
                    // Pass the wake-up on while enough is left for a sleeper.
                    if (wants_another()) pass_on = choice_.pop_for(next_record());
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
            render(*job, true);
            const std::uint64_t kept = rendered_bytes(*job);
            const std::uint64_t peak = rendering_bytes(*job);
            const bool stops = stops_run(*job);
            bool wanted = false;
            bool give_back = false;
            bool wake_reader_now = false;
            {
                std::lock_guard lock(mutex_);
                mark_done(*job, kept, peak);
                wake_reader_now = mark_stop(*job, stops) && reader_waiting_;
                // Before heavy records are known for what they are (the
                // first of them, with nothing rendered to go by), the
                // workers that rendered one keep their pages and take the
                // next; any other gives its pages back.
                if (holds_heavy_parse(*job)) {
                    choice_.add_owner(self, weight(*job));
                    give_back = !choice_.owns(self);
                }
                wanted = waiting_for_ == job;
            }
            if (give_back) platform::release_free_memory();
            if (wake_reader_now) room_.notify_one();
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
        for (const std::unique_ptr<Job>& job : spent) {
            for (Entry& entry : records_of(*job)) {
                if (entry.record.message) give_back_record_bytes(context_, std::move(entry.record.message->raw));
                entry.record.message.reset();
            }
        }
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
    const std::size_t max_records_;  // in flight, each record of a batch counted
    const FlushPolicy flush_;
    const bool committer_renders_;
    std::mutex mutex_;
    std::condition_variable job_done_;    // committer: its record is done, or the queue moved
    std::condition_variable room_;        // reader: room in the pipeline
    std::condition_variable large_text_free_;  // workers: a large report buffer was let go of
    CommitQueue<Job> order_;  // every queued item, oldest first
    std::deque<Job*> queue_;                  // records no worker has taken yet
    std::vector<std::unique_ptr<Job>> free_;
    std::vector<std::unique_ptr<Job>> spent_;  // committed, their messages not yet let go of
    std::uint64_t spent_bytes_ = 0;            // what they hold
    // The jobs the committer has taken out of `order_` and not yet given
    // back under the lock. A commit that throws leaves them here, where no
    // unwinding frees them: the workers may still name them (ReportBufferTurns
    // holds the records writing into large buffers) until they are joined.
    std::vector<std::unique_ptr<Job>> committing_;
    std::vector<std::unique_ptr<Job>> own_spent_;  // committed jobs the committer rendered, before it lets go of them
    std::vector<SpareText> spare_texts_;
    ReportBufferTurns<Job> turns_;  // which records get the large report buffers
    std::uint64_t next_number_ = 0;
    static constexpr std::uint64_t no_stop = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t stops_at_ = no_stop;  // the first job rendered whose commit will stop the run (mark_stop)
    std::size_t records_in_flight_ = 0;  // the records of the jobs queued and not yet let go of
    std::size_t largest_text_ = 0;  // the largest report buffer a record has rendered into
    std::size_t large_in_flight_ = 0;  // queued records of RecordBuffers::min_bytes or more, not yet let go of
    InFlightBudget budget_;
    std::vector<std::unique_ptr<Worker>> workers_;
    WorkerChoice<Worker> choice_;  // which worker renders the next record, and which is woken
    std::vector<std::thread> threads_;
    std::thread reader_;
    bool quit_ = false;
    bool stopped_ = false;
    bool reader_done_ = false;
    bool reader_waiting_ = false;
    bool committer_waiting_ = false;
    const Job* waiting_for_ = nullptr;  // the record the committer sleeps on
    // Written by the committing thread only.
    bool committed_stop_ = false;
    bool unflushed_ = false;  // committed output may wait in the stream's buffer
    SourceStop stop_requested_{false};
    platform::WaitStop wait_stop_;  // ends the reader's waits for its input
    // Written by the reader thread only, read after it has ended.
    std::exception_ptr source_failure_;
    // The reader's own: the batch being filled, and which records join it
    // (told under the lock as it queues).
    std::unique_ptr<Job> group_;
    ReaderBatches batches_;
    // Under the lock: nothing handed over yet, and what is read is held
    // (hand_over_held).
    bool holding_ = true;
    bool may_hold_ = true;  // the reader's own: the hold has not ended as far as it has seen
    std::vector<std::unique_ptr<Job>> held_;  // the first record, then a batch of small ones
    std::uint64_t held_batch_bytes_ = 0;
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

void run_record_pipeline(RecordHandlerContext& context, const RecordPipelinePlan& plan, const SourceVisit& visit) {
    RecordPipeline pipeline(context, plan);
    pipeline.run(visit);
    if (!pipeline.stopped() && pipeline.source_failure()) std::rethrow_exception(pipeline.source_failure());
}

}  // namespace tarnwick
