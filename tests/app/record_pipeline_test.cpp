#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/detail/record_pipeline.h"
#include "app/detail/record_run.h"
#include "app/detail/standard_streams.h"

namespace tarnwick {
namespace {

// A stream buffer with no buffer of its own: every byte reaches xsputn.
class UnbufferedStream : public std::streambuf {
protected:
    int_type overflow(int_type ch) override {
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            const char c = traits_type::to_char_type(ch);
            xsputn(&c, 1);
        }
        return traits_type::not_eof(ch);
    }
};

// A report stream that keeps what was written apart from what was flushed,
// and lets another thread wait for either.
class WatchedStream : public UnbufferedStream {
public:
    std::string pending() {
        std::lock_guard lock(mutex_);
        return pending_;
    }
    std::string flushed() {
        std::lock_guard lock(mutex_);
        return flushed_;
    }
    // Waits (at most `patience`) until `done` holds of (pending, flushed).
    template <class Done>
    bool wait_for(Done done, std::chrono::seconds patience = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return done(pending_, flushed_); });
    }

protected:
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        {
            std::lock_guard lock(mutex_);
            pending_.append(data, static_cast<std::size_t>(size));
        }
        changed_.notify_all();
        return size;
    }
    int sync() override {
        {
            std::lock_guard lock(mutex_);
            flushed_ += pending_;
            pending_.clear();
        }
        changed_.notify_all();
        return 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string pending_;
    std::string flushed_;
};

SourceRecord record(std::uint64_t index, std::string body = "body") {
    SourceRecord r;
    r.index = index;
    r.kind = "mbox";
    r.source = "box";
    r.key = "k" + std::to_string(index);
    r.raw = "Subject: pause " + std::to_string(index) + "\n\n" + body + "\n";
    return r;
}

bool holds(const std::string& text, std::uint64_t index) {
    return text.find("pause " + std::to_string(index)) != std::string::npos;
}

struct PipelineRun {
    CliOptions options;
    RunBudgetState budgets;
    RunStatistics statistics;
    std::exception_ptr failure;
    std::unique_ptr<ReportWriter> writer;
    WatchedStream watched;
    std::ostream report{&watched};
    std::ostream out{&watched};

    PipelineRun() {
        options.command = CommandKind::inspect;
        options.format = OutputFormat::jsonl;
        ReportOptions report_options;
        report_options.pretty_json = false;
        writer = make_report_writer(options.format, report_options, true);
    }
    // What was written, flushed or not.
    std::string written() { return watched.flushed() + watched.pending(); }
    void run(unsigned workers, bool may_go_idle, const SourceVisit& visit) {
        RecordHandlerContext context{options, budgets, statistics, failure, options.parser_limits,
                                     writer.get(), true, report, out};
        run_record_pipeline(context, RecordPipelinePlan{workers, may_go_idle}, visit);
    }
};

// A source that waits far longer than the idle wait between its records. An
// input that cannot go idle (a regular file, a Maildir) is merely slow: its
// committed records stay in the stream's buffer, so what reaches the output
// before a failing write never depends on how the threads were scheduled.
TEST(RecordPipeline, APausingInputThatCannotGoIdleIsNotFlushedUntilTheRunEnds) {
    for (const unsigned workers : {2U, 4U}) {
        PipelineRun run;
        bool flushed_early = false;
        bool committed = true;
        run.run(workers, false, [&](const RecordHandler& handler, const SourceWarningSink&, const SourceStop&, const SourceBufferWait&, const SourceInputWait&) {
            for (std::uint64_t i = 1; i <= 3; ++i) {
                ASSERT_TRUE(handler(record(i)));
                // Until the committer has written the record into the stream,
                // then as long as many idle waits.
                committed = committed && run.watched.wait_for([i](const std::string& pending, const std::string&) {
                    return holds(pending, i);
                });
                std::this_thread::sleep_for(5 * idle_input_wait);
                flushed_early = flushed_early || !run.watched.flushed().empty();
            }
        });
        EXPECT_TRUE(committed) << workers;
        EXPECT_FALSE(flushed_early) << workers;
        // Nothing is lost: every record is there, in order.
        const std::string all = run.watched.flushed() + run.watched.pending();
        EXPECT_LT(all.find("pause 1"), all.find("pause 2")) << workers;
        EXPECT_LT(all.find("pause 2"), all.find("pause 3")) << workers;
        EXPECT_EQ(run.statistics.succeeded, 3U);
    }
}

// An input that may go idle (a pipe, a FIFO, a server): what is finished
// reaches the reader while the source waits.
TEST(RecordPipeline, APausingInputThatMayGoIdleIsFlushedWhileItPauses) {
    for (const unsigned workers : {2U, 4U}) {
        PipelineRun run;
        bool flushed = true;
        run.run(workers, true, [&](const RecordHandler& handler, const SourceWarningSink&, const SourceStop&, const SourceBufferWait&, const SourceInputWait&) {
            for (std::uint64_t i = 1; i <= 3; ++i) {
                ASSERT_TRUE(handler(record(i)));
                flushed = flushed && run.watched.wait_for([i](const std::string&, const std::string& out) {
                    return holds(out, i);
                });
            }
        });
        EXPECT_TRUE(flushed) << workers;
        EXPECT_EQ(run.statistics.succeeded, 3U);
    }
}

// Records handed over faster than the workers take them go together; but a
// source about to wait for its input says so, and what it handed over is
// then rendered and committed while it waits, the batch it was in with it.
TEST(RecordPipeline, WhatASourceHandedOverIsCommittedWhileItWaitsForInput) {
    constexpr std::uint64_t records = 200;
    for (const unsigned workers : {2U, 3U, 8U}) {
        for (const bool may_go_idle : {false, true}) {
            PipelineRun run;
            bool committed = false;
            run.run(workers, may_go_idle,
                    [&](const RecordHandler& handler, const SourceWarningSink&, const SourceStop&,
                        const SourceBufferWait&, const SourceInputWait& before_input_wait) {
                        ASSERT_TRUE(before_input_wait);
                        for (std::uint64_t i = 1; i <= records; ++i) ASSERT_TRUE(handler(record(i)));
                        before_input_wait();
                        committed = run.watched.wait_for(
                            [&](const std::string& pending, const std::string& flushed) {
                                return holds(flushed + pending, records);
                            },
                            std::chrono::seconds(30));
                    });
            EXPECT_TRUE(committed) << workers << " workers" << (may_go_idle ? ", may go idle" : "");
            EXPECT_EQ(run.statistics.succeeded, records);
        }
    }
}

// A source about to read a large record into a buffer of its own waits
// while the run holds as many large records as buffers are kept, until one
// of them is committed and let go of; and it never waits on a run that has
// stopped, here because the first record failed.
TEST(RecordPipeline, ASourceWaitsForALargeBufferUntilALargeRecordIsLetGo) {
    const std::string large(RecordBuffers::min_bytes, 'x');
    for (const unsigned workers : {2U, 4U}) {
        for (const bool first_fails : {false, true}) {
            PipelineRun run;
            bool waited_for_the_first = false;
            bool third_taken = false;
            run.run(workers, false, [&](const RecordHandler& handler, const SourceWarningSink&, const SourceStop&,
                                        const SourceBufferWait& wait_for_buffer, const SourceInputWait&) {
                ASSERT_TRUE(wait_for_buffer);
                SourceRecord first = record(1, large);
                if (first_fails) first.error = "Unreadable record";
                ASSERT_TRUE(handler(std::move(first)));
                // One large record in flight leaves a kept buffer free.
                wait_for_buffer();
                if (!handler(record(2, large))) {
                    waited_for_the_first = first_fails;  // the run stopped already
                    return;
                }
                wait_for_buffer();
                waited_for_the_first = first_fails || holds(run.written(), 1);
                third_taken = handler(record(3, large));
            });
            const std::string where = std::to_string(workers) + " workers" + (first_fails ? ", the first fails" : "");
            EXPECT_TRUE(waited_for_the_first) << where;
            EXPECT_EQ(third_taken, !first_fails) << where;
            EXPECT_EQ(run.statistics.succeeded, first_fails ? 0U : 3U) << where;
        }
    }
}

// A report writer that notes which threads render messages.
class RenderThreads : public ReportWriter {
public:
    explicit RenderThreads(std::unique_ptr<ReportWriter> writer) : writer_(std::move(writer)) {}
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    void begin_run(std::string& out) override { writer_->begin_run(out); }
    void end_run(std::string& out) override { writer_->end_run(out); }
    void render_message(std::string& out, const ParsedMessage& message, const MessageAnalysis* analysis) const override {
        {
            std::lock_guard lock(mutex_);
            threads_.push_back(std::this_thread::get_id());
        }
        writer_->render_message(out, message, analysis);
    }
    void render_error(std::string& out, const Provenance& record, std::string_view error) const override {
        writer_->render_error(out, record, error);
    }
    void separator(std::string& out, RecordKind next, std::uint64_t index) override {
        writer_->separator(out, next, index);
    }

private:
    std::unique_ptr<ReportWriter> writer_;
    mutable std::mutex mutex_;
    mutable std::vector<std::thread::id> threads_;
};

// Until the reader first hands a record over, it holds what it reads: a run
// that ends meanwhile (a single message, or a large one and a tiny one) is
// parsed and written on the calling thread as one CPU does, with no worker
// woken. A record too large to go in a batch, a large record about to be
// read, or a wait for the input sends what is held to the workers. Written
// as one thread writes it, whichever way. (A reader slower than the
// committer's unclaimed wait has its first record taken by the committer,
// so which thread renders what is handed over is left to the timing.)
TEST(RecordPipeline, ARunThatEndsWhileTheReaderHoldsItsRecordsRunsOnTheCallingThread) {
    const std::string large(64U << 10, 'x');
    struct Case {
        const char* what;
        std::vector<std::string> bodies;  // the records, in order
        char between;  // after the first: 'b' a wait for a large buffer, 'i' a wait for the input, '-' none
        std::size_t on_caller;  // the records rendered on the calling thread, whatever the timing
    };
    const Case cases[] = {
        {"one record", {"body"}, '-', 1},
        {"a large record, then a tiny one", {large, "body"}, '-', 1},
        {"a tiny record, then a large one", {"body", large}, '-', 0},
        {"two large records", {large, large}, '-', 0},
        {"a large record about to be read", {"body", "body"}, 'b', 0},
        {"a wait for the input", {"body", "body"}, 'i', 0},
    };
    for (const Case& c : cases) {
        for (const unsigned workers : {2U, 3U, 8U}) {
            const std::string where = std::string(c.what) + ", " + std::to_string(workers) + " workers";
            const auto hand_over = [&](const RecordHandler& handler, const SourceBufferWait& wait_for_buffer,
                                       const SourceInputWait& before_input_wait) {
                for (std::size_t i = 0; i < c.bodies.size(); ++i) {
                    if (i == 1 && c.between == 'b') wait_for_buffer();
                    if (i == 1 && c.between == 'i') before_input_wait();
                    if (!handler(record(i + 1, c.bodies[i]))) return;
                }
            };
            PipelineRun run;
            auto threads = std::make_unique<RenderThreads>(std::move(run.writer));
            const RenderThreads& noted = *threads;
            run.writer = std::move(threads);
            run.run(workers, false, [&](const RecordHandler& handler, const SourceWarningSink&, const SourceStop&,
                                        const SourceBufferWait& wait_for_buffer,
                                        const SourceInputWait& before_input_wait) {
                hand_over(handler, wait_for_buffer, before_input_wait);
            });
            const std::vector<std::thread::id> rendered = noted.threads();
            ASSERT_EQ(rendered.size(), c.bodies.size()) << where;
            for (std::size_t i = 0; i < c.on_caller; ++i) {
                EXPECT_EQ(rendered[i], std::this_thread::get_id()) << where << ", record " << i + 1;
            }

            PipelineRun one;
            RecordHandlerContext context{one.options, one.budgets, one.statistics, one.failure,
                                         one.options.parser_limits, one.writer.get(), true, one.report, one.out};
            hand_over([&](SourceRecord&& r) { return handle_source_record(context, std::move(r)); }, [] {}, [] {});
            EXPECT_EQ(run.written(), one.written()) << where;
            EXPECT_EQ(run.statistics.succeeded, c.bodies.size()) << where;
        }
    }
}

// A report stream whose writes wait until it is opened.
class GatedStream : public UnbufferedStream {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    std::string written() {
        std::lock_guard lock(mutex_);
        return written_;
    }

protected:
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
        written_.append(data, static_cast<std::size_t>(size));
        return size;
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    std::string written_;
};

// A record known to fail the run once rendered stops its source at once,
// while records before it still wait for their commit (here the first,
// whose write waits): nothing after it is read for a commit that will never
// come. With --continue-on-error the run reads on; and what is written is
// what one thread writes.
TEST(RecordPipeline, ARecordThatWillStopTheRunStopsItsSourceOnceRendered) {
    for (const bool continue_on_error : {false, true}) {
        for (const unsigned workers : {2U, 3U, 8U}) {
            const std::string where = std::to_string(workers) + " workers" + (continue_on_error ? ", continuing" : "");
            PipelineRun run;
            run.options.continue_on_error = continue_on_error;
            GatedStream gated;
            std::ostream report(&gated);
            RecordHandlerContext context{run.options, run.budgets, run.statistics, run.failure,
                                         run.options.parser_limits, run.writer.get(), true, report, report};
            bool stopped_while_waiting = false;
            std::uint64_t handed_over = 0;
            const auto visit = [&](const RecordHandler& handler, const SourceWarningSink&, const SourceStop& stop,
                                   const SourceBufferWait&, const SourceInputWait& before_input_wait) {
                ASSERT_TRUE(handler(record(1)));
                SourceRecord unread = record(2);
                unread.raw.clear();
                unread.error = "Unreadable record";
                ASSERT_TRUE(handler(std::move(unread)));
                handed_over = 2;
                before_input_wait();
                const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(continue_on_error ? 0 : 10);
                while (!stop.load() && std::chrono::steady_clock::now() < patience) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                stopped_while_waiting = stop.load();
                gated.open();
                for (std::uint64_t i = 3; i <= 5 && !stop.load(); ++i) {
                    if (!handler(record(i))) break;
                    handed_over = i;
                }
            };
            run_record_pipeline(context, RecordPipelinePlan{workers, false}, visit);
            EXPECT_EQ(stopped_while_waiting, !continue_on_error) << where;
            EXPECT_EQ(handed_over, continue_on_error ? 5U : 2U) << where;

            PipelineRun one;
            one.options.continue_on_error = continue_on_error;
            RecordHandlerContext one_context{one.options, one.budgets, one.statistics, one.failure,
                                             one.options.parser_limits, one.writer.get(), true, one.report, one.out};
            for (std::uint64_t i = 1; i <= 5; ++i) {
                SourceRecord r = record(i);
                if (i == 2) {
                    r.raw.clear();
                    r.error = "Unreadable record";
                }
                if (!handle_source_record(one_context, std::move(r))) break;
            }
            EXPECT_EQ(gated.written(), one.written()) << where;
            EXPECT_EQ(run.statistics.attempted, one.statistics.attempted) << where;
            EXPECT_EQ(run.statistics.failed, one.statistics.failed) << where;
        }
    }
}

// A source warning ahead of the first record, which fails the run: the
// warning is written, then the record fails as on one CPU, however soon the
// record is rendered after the warning was queued. (A warning is no record,
// and once passed for the record that was to stop the run.)
TEST(RecordPipeline, AWarningBeforeTheRecordThatStopsTheRunIsNoRecord) {
    for (const unsigned workers : {2U, 3U, 8U}) {
        for (int round = 0; round < 100; ++round) {
            PipelineRun run;
            run.run(workers, false,
                    [&](const RecordHandler& handler, const SourceWarningSink& warn, const SourceStop&,
                        const SourceBufferWait&, const SourceInputWait&) {
                        warn("");
                        SourceRecord unread = record(1);
                        unread.raw.clear();
                        unread.error = "Unreadable record";
                        if (!handler(std::move(unread))) return;
                        // Too large to be held with the first: it ends the
                        // hold, and the first goes to a worker.
                        handler(record(2, std::string(200000, 'x')));
                    });
            ASSERT_EQ(run.statistics.attempted, 1U) << workers << " workers, round " << round;
            ASSERT_EQ(run.statistics.failed, 1U) << workers << " workers, round " << round;
        }
    }
}

// The records of a run of many small records with a few large among them,
// one of them failing at `failing` (0 for none); from `thrown_after` on the
// source fails (0 for never).
struct SmallRecords {
    std::uint64_t count = 3000;
    std::uint64_t failing = 0;
    std::uint64_t thrown_after = 0;

    SourceRecord make(std::uint64_t i) const {
        // Every 500th record is too large to go with its neighbours.
        SourceRecord r = record(i, i % 500 == 0 ? std::string(20000, 'x') : "body");
        if (i == failing) {
            r.raw.clear();
            r.error = "Unreadable record";
        }
        return r;
    }
    // Hands the records over until the run says stop; returns how many it
    // handed over.
    std::uint64_t visit(const RecordHandler& handler) const {
        for (std::uint64_t i = 1; i <= count; ++i) {
            if (thrown_after != 0 && i > thrown_after) throw std::runtime_error("source failed");
            if (!handler(make(i))) return i;
        }
        return count;
    }
};

struct Outcome {
    std::string report;
    std::uint64_t attempted = 0;
    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
    bool failure = false;
    std::string thrown;
};

Outcome outcome_of(PipelineRun& run, const std::string& thrown) {
    return Outcome{run.written(), run.statistics.attempted, run.statistics.succeeded, run.statistics.failed,
                   run.failure != nullptr, thrown};
}

Outcome on_one_thread(const SmallRecords& records, bool continue_on_error) {
    PipelineRun run;
    run.options.continue_on_error = continue_on_error;
    RecordHandlerContext context{run.options, run.budgets, run.statistics, run.failure, run.options.parser_limits,
                                 run.writer.get(), true, run.report, run.out};
    std::string thrown;
    try {
        records.visit([&](SourceRecord&& r) { return handle_source_record(context, std::move(r)); });
    } catch (const std::exception& e) {
        thrown = e.what();
    }
    return outcome_of(run, thrown);
}

Outcome on_workers(const SmallRecords& records, bool continue_on_error, unsigned workers, bool may_go_idle) {
    PipelineRun run;
    run.options.continue_on_error = continue_on_error;
    std::string thrown;
    try {
        run.run(workers, may_go_idle, [&](const RecordHandler& handler, const SourceWarningSink&, const SourceStop&, const SourceBufferWait&, const SourceInputWait&) {
            records.visit(handler);
        });
    } catch (const std::exception& e) {
        thrown = e.what();
    }
    return outcome_of(run, thrown);
}

// Small records may go through the workers together, where the reader is
// ahead of them; what is committed, where the run stops and what the source
// threw are still those of one thread, record by record.
TEST(RecordPipeline, ManySmallRecordsCommitAsOnOneThread) {
    struct Case {
        const char* name;
        SmallRecords records;
        bool continue_on_error;
    };
    const Case cases[] = {
        {"all", {}, false},
        {"a failure stops the run", {3000, 1703, 0}, false},
        {"a failure is passed over", {3000, 1703, 0}, true},
        {"the source fails", {3000, 0, 2222}, false},
    };
    for (const Case& c : cases) {
        const Outcome one = on_one_thread(c.records, c.continue_on_error);
        for (const unsigned workers : {2U, 3U, 8U}) {
            for (const bool may_go_idle : {false, true}) {
                const Outcome all = on_workers(c.records, c.continue_on_error, workers, may_go_idle);
                const std::string where = std::string(c.name) + ", " + std::to_string(workers) + " workers" +
                                          (may_go_idle ? ", may go idle" : "");
                EXPECT_TRUE(all.report == one.report) << where << ": " << all.report.size() << " bytes against "
                                                      << one.report.size();
                EXPECT_EQ(all.attempted, one.attempted) << where;
                EXPECT_EQ(all.succeeded, one.succeeded) << where;
                EXPECT_EQ(all.failed, one.failed) << where;
                EXPECT_EQ(all.failure, one.failure) << where;
                EXPECT_EQ(all.thrown, one.thrown) << where;
            }
        }
    }
}

// A report stream whose `fail_at`-th write of some bytes fails as a write to
// standard output does, and every write after it.
class FailingStream : public UnbufferedStream {
public:
    explicit FailingStream(std::size_t fail_at) : fail_at_(fail_at) {}
    const std::string& written() const { return written_; }

protected:
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        if (size == 0) return 0;
        if (++writes_ >= fail_at_) throw StandardOutputError(EPIPE);
        written_.append(data, static_cast<std::size_t>(size));
        return size;
    }

private:
    std::size_t fail_at_;
    std::size_t writes_ = 0;
    std::string written_;
};

// A message whose report takes more than a megabyte: a large report buffer,
// which the records after it wait for their turn to take.
std::string many_parts_body() {
    std::string body = "--B\n";
    for (int i = 0; i < 4000; ++i) body += "Content-Type: text/plain\n\nx\n--B\n";
    return body;
}

struct FailedWriteOutcome {
    std::string written;
    std::uint64_t attempted = 0;
    std::uint64_t succeeded = 0;
    std::string thrown;
};

// Records with large reports among small ones, written to a stream whose
// `fail_at`-th write fails; on one thread when `workers` is 1.
FailedWriteOutcome failed_write_run(unsigned workers, std::size_t fail_at) {
    static const std::string large = many_parts_body();
    CliOptions options;
    options.command = CommandKind::inspect;
    options.format = OutputFormat::jsonl;
    ReportOptions report_options;
    report_options.pretty_json = false;
    const std::unique_ptr<ReportWriter> writer = make_report_writer(options.format, report_options, true);
    RunBudgetState budgets;
    RunStatistics statistics;
    std::exception_ptr failure;
    FailingStream stream(fail_at);
    std::ostream out(&stream);
    out.exceptions(std::ios::badbit);
    RecordHandlerContext context{options, budgets, statistics, failure, options.parser_limits,
                                 writer.get(), true, out, out};
    const auto visit = [&](const RecordHandler& handler) {
        for (std::uint64_t i = 1; i <= 24; ++i) {
            SourceRecord r = record(i, i % 3 == 0 ? "" : large);
            if (i % 3 != 0) r.raw.insert(0, "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=B\n");
            if (!handler(std::move(r))) return;
        }
    };
    FailedWriteOutcome outcome;
    try {
        if (workers == 1) {
            visit([&](SourceRecord&& r) { return handle_source_record(context, std::move(r)); });
        } else {
            run_record_pipeline(context, RecordPipelinePlan{workers, false},
                                [&](const RecordHandler& handler, const SourceWarningSink&, const SourceStop&,
                                    const SourceBufferWait&, const SourceInputWait&) { visit(handler); });
        }
    } catch (const StandardOutputError& e) {
        outcome.thrown = e.what();
    }
    outcome.written = stream.written();
    outcome.attempted = statistics.attempted;
    outcome.succeeded = statistics.succeeded;
    return outcome;
}

// A write that fails ends the run where one thread ends it, whatever the
// workers hold at that moment: jobs the commit had taken, and records
// waiting their turn for a large report buffer held by one of them. Run
// under ThreadSanitizer too, where a job freed while a worker still named
// it was once seen.
TEST(RecordPipeline, AFailedWriteEndsTheRunAsOnOneThreadWhileLargeReportsWait) {
    for (const std::size_t fail_at : {2U, 9U}) {
        const FailedWriteOutcome one = failed_write_run(1, fail_at);
        ASSERT_EQ(one.thrown, "Failed while writing standard output");
        for (const unsigned workers : {2U, 3U, 8U}) {
            for (int round = 0; round < 2; ++round) {
                const FailedWriteOutcome all = failed_write_run(workers, fail_at);
                const std::string where =
                    "write " + std::to_string(fail_at) + ", " + std::to_string(workers) + " workers";
                EXPECT_EQ(all.thrown, one.thrown) << where;
                EXPECT_TRUE(all.written == one.written) << where << ": " << all.written.size() << " bytes against "
                                                        << one.written.size();
                EXPECT_EQ(all.attempted, one.attempted) << where;
                EXPECT_EQ(all.succeeded, one.succeeded) << where;
            }
        }
    }
}

}  // namespace
}  // namespace tarnwick
