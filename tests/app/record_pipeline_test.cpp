#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

#include "app/detail/record_pipeline.h"
#include "app/detail/record_run.h"

namespace tarnwick {
namespace {

// A report stream that keeps what was written apart from what was flushed,
// and lets another thread wait for either.
class WatchedStream : public std::streambuf {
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
    int_type overflow(int_type ch) override {
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            const char c = traits_type::to_char_type(ch);
            xsputn(&c, 1);
        }
        return traits_type::not_eof(ch);
    }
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

SourceRecord record(std::uint64_t index) {
    SourceRecord r;
    r.index = index;
    r.kind = "mbox";
    r.source = "box";
    r.key = "k" + std::to_string(index);
    r.raw = "Subject: pause " + std::to_string(index) + "\n\nbody\n";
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
        run.run(workers, false, [&](const RecordHandler& handler, const SourceWarningSink&, const SourceStop&) {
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
        run.run(workers, true, [&](const RecordHandler& handler, const SourceWarningSink&, const SourceStop&) {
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

}  // namespace
}  // namespace tarnwick
