#include "app/detail/record_pipeline.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/detail/commit_queue.h"
#include "app/detail/in_flight_budget.h"
#include "app/detail/report_buffer_turns.h"
#include "app/detail/standard_streams.h"
#include "platform/platform.h"

namespace tarnwick {

namespace {

// Records in flight per worker: enough that a worker rarely waits for the
// reader, and the committer rarely waits for a slow record, while the others
// go on. The 100 MB synthetic mbox with digests, at 16 a worker, had the
// reader wait 13 to 25 ms of a 90 ms run with every job taken, 40 records
// still queued and the rest rendered behind one the committer waited for;
// at 32 it ran 8 per cent faster, holding 23 MiB against 19 (a million tiny
// records 23 against 15), and more gained nothing measurable.
constexpr std::size_t records_per_worker = 32;
// Records the reader queues before it wakes a sleeping worker; the woken
// worker wakes the next. Waking a thread costs the waker far more than a
// record costs to queue, and the reader is the one thread everything waits on.
constexpr std::size_t records_per_wake = 8;
// A record this large wakes a worker as it is queued: its work dwarfs the
// wake-up, and left to wait for seven more it waited for the committer's
// unclaimed wait instead, while the reader read the next.
constexpr std::uint64_t wake_record_bytes = 256U << 10;
// How long the committer lets a record it waits for sit unclaimed in the
// queue before it wakes a worker itself, when the source is slow to give the
// next ones.
constexpr std::chrono::milliseconds unclaimed_wait{2};
// A free job keeps its report buffer up to this for the next record: the
// reports of ordinary records then cost no allocation, and the jobs of a run
// (up to 32 a CPU) keep at most 2 MiB a CPU outside the allowance, where
// buffers kept up to the large-report bound let a run of tiny records
// between large reports hold one large buffer a job.
constexpr std::size_t kept_job_text_bytes = 64U << 10;
// A report buffer above this is kept, within the allowance, for the next
// large report rather than given back: one grown afresh for every record
// takes its page faults again, on several threads at once.
constexpr std::size_t large_text_bytes = 1U << 20;
// A record about to write a large report, with no kept buffer to take,
// waits for one while this many are in use by records before it, rather
// than fault in one of its own. With one kept, a run of six records of 3.4
// MB reports between runs of tiny ones faulted in three buffers, where one
// CPU faults in one, and each fresh one took 12 to 16 ms to write where a
// kept one took 3. Two, as two heavy records render at once: with one,
// records of 9,990 parts wrote their reports one at a time (0.44 s on 8
// CPUs against 0.33 s, one CPU 0.51 s).
constexpr std::size_t max_large_texts = 2;
// A worker gives its pool's free pages back after a record whose parse held
// more than this.
constexpr std::uint64_t released_parse_bytes = 4U << 20;
// Once the reader is ahead of the workers, records of at most
// `grouped_record_bytes` go through together, up to `records_per_group` or
// `group_bytes` of them at once: a tiny record costs less to parse than its
// own hand-over, its wake-ups and its turn under the lock, which a group
// pays once. Only an input that cannot go idle is grouped, since a group
// waits for its next record; and only while records wait for the workers,
// so a run of a few small records still spreads over every CPU.
constexpr std::uint64_t grouped_record_bytes = 4U << 10;
// The reader is ahead once this many records wait for the workers, or every
// worker has one, whichever is fewer. A million tiny records on 8 CPUs,
// grouped only once every worker had one waiting, went through mostly one
// at a time (the workers kept the queue short), and the reader, the one
// thread everything waits on, spent half its time waking workers: 3.0 s
// against 1.5 s grouped from four waiting, and 15 CPU seconds against 9.
// Grouped from two, runs of tiny records between large reports lost their
// spread over the workers.
constexpr std::size_t ahead_records = 4;
constexpr std::size_t records_per_group = 16;
constexpr std::uint64_t group_bytes = 16U << 10;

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
    std::uint64_t number = 0;           // its place in the run, counted as it is queued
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

// The next entry of a job being filled.
Entry& add_entry(Job& job) {
    if (job.count == job.entries.size()) job.entries.emplace_back();
    return job.entries[job.count++];
}

struct Worker {
    std::condition_variable wake;
    bool idle = false;  // on the idle list, under the pipeline's lock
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
          flush_(plan.may_go_idle),
          may_group_(!plan.may_go_idle),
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
            // stops where it stands.
            {
                std::lock_guard lock(mutex_);
                stop();
                queue_.clear();
                budget_.drop_queued();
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
        push_group();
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
        try {
            visit(handler, [this](std::string_view line) { warn(line); }, stop_requested_, wait_for_buffer);
        } catch (...) {
            // The source's own failure comes after every record it handed over.
            source_failure_ = std::current_exception();
        }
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
            if (!queue_.empty()) wake_worker = pop_idle_for_next();
        }
        wake(wake_worker);
        if (wake_committer) job_done_.notify_one();
    }

    // The source's handler, on the reader thread: a small record joins the
    // group being filled while the reader is ahead; any other waits for
    // room and is queued for the workers and the committer.
    bool submit(SourceRecord&& source) {
        const std::uint64_t size = source.raw.size();
        if (group_next_ && size <= grouped_record_bytes) {
            if (!group_) {
                group_ = take_job();
                if (!group_) return false;
            }
            Entry& entry = add_entry(*group_);
            entry.raw = take_source_record(std::move(source), entry.record);
            group_bytes_ += size;
            if (group_->count == records_per_group || group_bytes_ >= group_bytes) return push_group();
            return true;
        }
        if (!push_group()) return false;
        std::unique_ptr<Job> job = wait_for_room(size);
        if (!job) return false;
        Entry& entry = add_entry(*job);
        entry.raw = take_source_record(std::move(source), entry.record);
        return push(std::move(job), size);
    }

    // On the reader thread: queues the group being filled, if any.
    bool push_group() {
        if (!group_) return true;
        const std::uint64_t size = group_bytes_;
        group_bytes_ = 0;
        std::unique_ptr<Job> job = std::move(group_);
        {
            std::unique_lock lock(mutex_);
            if (!wait_for_room(lock, size)) {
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
        if (!wait_for_room(lock, size)) return nullptr;
        return pop_free();
    }
    bool wait_for_room(std::unique_lock<std::mutex>& lock, std::uint64_t size) {
        // The budget says what may be queued beside what is in flight; an
        // empty run takes a record whatever its size or count.
        while (!stopped_) {
            const bool run_empty = order_.empty() && spent_.empty();
            if (budget_.may_queue(size, run_empty, queue_.empty()) &&
                (run_empty || order_.size() + spent_.size() < max_jobs_)) {
                break;
            }
            if (!queue_.empty()) wake(pop_idle_for_next());
            reader_waiting_ = true;
            room_.wait(lock);
            reader_waiting_ = false;
        }
        return !stopped_;
    }

    // On the reader thread, before a record's bytes take a large buffer:
    // while as many large records as are kept are in flight, one of their
    // buffers comes back once it is let go of. Reading on meanwhile, the
    // reader faulted in a fresh buffer for every large record one more than
    // that in flight: on every CPU, a run of a few such records paid that
    // for each of the first three, one CPU for the first alone. What the
    // reader's group holds goes on first, since it waits behind the record.
    void wait_for_large_buffer() {
        if (!push_group()) return;
        std::unique_lock lock(mutex_);
        while (!stopped_ && large_in_flight_ >= RecordBuffers::max_kept) {
            if (!queue_.empty()) wake(pop_idle_for_next());
            reader_waiting_ = true;
            room_.wait(lock);
            reader_waiting_ = false;
        }
    }

    // On the reader thread: queues a filled job of `size` raw bytes.
    bool push(std::unique_ptr<Job> job, std::uint64_t size) {
        Job* queued = job.get();
        Worker* wake_worker = nullptr;
        bool wake_committer = false;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) {
                recycle(std::move(job));
                return false;
            }
            budget_.queue(size);
            queued->raw_bytes = size;
            queued->number = next_number_++;
            if (large(*queued)) ++large_in_flight_;
            order_.push(std::move(job));
            queue_.push_back(queued);
            if (queue_.size() >= records_per_wake || size >= wake_record_bytes) wake_worker = pop_idle_for_next();
            wake_committer = committer_waiting_ && order_.size() == 1;
            group_next_ = may_group_ && queue_.size() >= std::min(ahead_records, workers_.size() + 1);
        }
        wake(wake_worker);
        if (wake_committer) job_done_.notify_one();
        return true;
    }

    // Under the lock: the run takes no further record, and its source
    // learns so at its next read rather than at its next hand-over.
    void stop() {
        stopped_ = true;
        stop_requested_.store(true, std::memory_order_relaxed);
        large_text_free_.notify_all();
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

    // Under the lock. Whether a queued record may be rendered now: a
    // rendered record may hold many times its raw bytes, and so may the
    // rendering itself while it runs; the budget decides.
    bool may_take() const {
        if (queue_.empty()) return false;
        const Job& job = *queue_.front();
        return budget_.may_render(job.raw_bytes, spare_for(job));
    }
    // Under the lock: whether `worker` may render the next queued record.
    // A heavy record is left to the workers that rendered the last ones,
    // even while they are busy: their pools hold the pages of the last
    // parses and reports, where any other worker would fault in the whole
    // record afresh. A fresh page costs more than the time a record waits: a
    // record of a 3.4 MB report renders in 4 ms on warm pages and in 25 to
    // 33 ms on fresh ones, so a third worker finished later than an owner
    // taking it after the one in hand; and heavy records spread over the
    // workers kept a whole parse in every pool (on a busy machine the run
    // held twice the memory). There are two owners, since the allowance
    // lets about two heavy records render at once: with one, such records
    // went one after the other, and forty of 9,990 parts each took one
    // CPU's time (0.87 to 0.99 s on every CPU, 0.52 to 0.57 s with two
    // owners, holding 57 MiB against 41). A large record's digests are
    // still taken on every CPU.
    bool may_take(const Worker& worker) const {
        if (!may_take()) return false;
        return !left_to_owner() || owns_heavy(worker);
    }
    // Under the lock: the next record is heavy and waits for its owners.
    bool left_to_owner() const {
        return heavy_owners_ > 0 && !queue_.empty() && heavy(*queue_.front()) && !may_own_heavy(*queue_.front());
    }
    // Under the lock.
    bool owns_heavy(const Worker& worker) const {
        const auto owners = std::span(heavy_owner_, heavy_owners_);
        return std::find(owners.begin(), owners.end(), &worker) != owners.end();
    }
    // Under the lock: whether another worker may become an owner for
    // `job`. A second owner only where two such records fit in the
    // allowance at once: else they render one at a time all the same, and
    // a second pool would keep a second parse for nothing. A second record
    // renders only once the first is done, so what records grow by is
    // known here.
    bool may_own_heavy(const Job& job) const {
        if (heavy_owners_ == max_heavy_owners) return false;
        if (heavy_owners_ == 0) return true;
        return 2 * (job.raw_bytes + budget_.expected_growth(job.raw_bytes)) <= budget_.allowance();
    }
    // Under the lock: `worker`, rendering `job`, renders heavy records from
    // now on, where it may.
    void add_heavy_owner(Worker& worker, const Job& job) {
        if (!owns_heavy(worker) && may_own_heavy(job)) heavy_owner_[heavy_owners_++] = &worker;
    }
    // Under the lock: whether a record is expected to hold more than a
    // worker keeps in its pool.
    bool heavy(const Job& job) const {
        return job.raw_bytes + budget_.expected_growth(job.raw_bytes) > released_parse_bytes;
    }
    // Under the lock: the worker to wake for the next queued record, off the
    // idle list: an owner where it waits for one, else any idle worker.
    Worker* pop_idle_for_next() {
        if (!left_to_owner()) return pop_idle();
        for (Worker* owner : std::span(heavy_owner_, heavy_owners_)) {
            if (!owner->idle) continue;  // it looks at the queue before it sleeps
            idle_.erase(std::find(idle_.begin(), idle_.end(), owner));
            owner->idle = false;
            return owner;
        }
        return nullptr;
    }

    // Under the lock. `worker` is null for the committer, which takes no
    // heavy record.
    Job* take(Worker* worker) {
        Job* job = queue_.front();
        queue_.pop_front();
        if (worker != nullptr && heavy(*job)) add_heavy_owner(*worker, *job);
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
        return job;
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
                    if (order_.front_done()) break;
                    if (order_.empty() && reader_done_) return;
                    if (committer_renders_ && may_take() && !heavy(*queue_.front())) {
                        Job* job = take(nullptr);
                        const bool wake_reader = reader_waiting_;
                        lock.unlock();
                        if (wake_reader) room_.notify_one();
                        render(*job, false);
                        if (holds_heavy_parse(*job)) platform::release_free_memory();
                        const std::uint64_t kept = rendered_bytes(*job);
                        const std::uint64_t peak = rendering_bytes(*job);
                        lock.lock();
                        mark_done(*job, kept, peak);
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
                        wake(pop_idle_for_next());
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
                    if (holds_messages(*job)) {
                        // A worker lets go of the message kept for extract or
                        // save; its bytes count as in flight until then.
                        spent_.push_back(std::move(job));
                        continue;
                    }
                    let_go(std::move(job));
                }
                if (!spent_.empty()) {
                    wake_worker = pop_idle();
                } else if (may_take()) {
                    wake_worker = pop_idle_for_next();
                }
                if (!go_on) {
                    stop();
                    // Work not started yet is dropped; it would never be seen.
                    queue_.clear();
                    budget_.drop_queued();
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
        for (const Entry& entry : records_of(job)) {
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
                while (!quit_ && spent_.empty() && !may_take(self)) {
                    // A heavy record this worker leaves to its owner wakes
                    // the owner.
                    if (may_take()) wake(pop_idle_for_next());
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
                } else if (!may_take(self)) {
                    return;
                } else {
                    job = take(&self);
                    // Pass the wake-up on while work is left for a sleeper.
                    if (may_take()) pass_on = pop_idle_for_next();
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
            bool wanted = false;
            bool give_back = false;
            {
                std::lock_guard lock(mutex_);
                mark_done(*job, kept, peak);
                // Before heavy records are known for what they are (the
                // first of them, with nothing rendered to go by), the
                // workers that rendered one keep their pages and take the
                // next; any other gives its pages back.
                if (holds_heavy_parse(*job)) {
                    add_heavy_owner(self, *job);
                    give_back = !owns_heavy(self);
                }
                wanted = waiting_for_ == job;
            }
            if (give_back) platform::release_free_memory();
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
    const FlushPolicy flush_;
    const bool may_group_;  // the input cannot go idle, so a group never waits for it
    const bool committer_renders_;
    std::mutex mutex_;
    std::condition_variable job_done_;    // committer: its record is done, or the queue moved
    std::condition_variable room_;        // reader: room in the pipeline
    std::condition_variable large_text_free_;  // workers: a large report buffer was let go of
    CommitQueue<Job> order_;  // every queued item, oldest first
    std::deque<Job*> queue_;                  // records no worker has taken yet
    std::vector<std::unique_ptr<Job>> free_;
    std::vector<std::unique_ptr<Job>> spent_;  // committed, their messages not yet let go of
    std::vector<SpareText> spare_texts_;
    ReportBufferTurns<Job> turns_;  // which records get the large report buffers
    std::uint64_t next_number_ = 0;
    std::size_t largest_text_ = 0;  // the largest report buffer a record has rendered into
    std::size_t large_in_flight_ = 0;  // queued records of RecordBuffers::min_bytes or more, not yet let go of
    InFlightBudget budget_;
    std::vector<std::unique_ptr<Worker>> workers_;
    // Idle workers, the one to wake next last: the worker that went idle
    // last has its allocator's pools and its caches still warm. Records that
    // hold many times their size are rendered a few at a time, as many as
    // the allowance lets run; woken oldest first, each worker in turn would
    // render one and keep its pool at that record's size.
    std::vector<Worker*> idle_;
    // The workers that render the heavy records.
    static constexpr std::size_t max_heavy_owners = 2;
    Worker* heavy_owner_[max_heavy_owners] = {};
    std::size_t heavy_owners_ = 0;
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
    // Written by the reader thread only, read after it has ended.
    std::exception_ptr source_failure_;
    // The reader's own: the group being filled and its raw bytes, and
    // whether small records now join a group (set under the lock as it
    // queues).
    std::unique_ptr<Job> group_;
    std::uint64_t group_bytes_ = 0;
    bool group_next_ = false;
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
