#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "app/detail/record_run.h"

namespace tarnwick {
namespace {

std::int64_t fake_now_ns = 0;
std::int64_t fake_clock() { return fake_now_ns; }

struct RunState {
    CliOptions options;
    RunBudgetState budgets;
    RunStatistics statistics;
    std::exception_ptr pending;
    std::unique_ptr<ReportWriter> writer;
    std::ostringstream report;
    std::ostringstream out;

    RunState() {
        options.command = CommandKind::inspect;
        options.format = OutputFormat::jsonl;
        budgets.clock = &fake_clock;
    }
    RecordHandlerContext context() {
        ReportOptions report_options;
        report_options.pretty_json = false;
        writer = options.command == CommandKind::inspect ? make_report_writer(options.format, report_options, true)
                                                         : nullptr;
        return RecordHandlerContext{options, budgets, statistics, pending, options.parser_limits, writer.get(),
                                    true,    report,  out};
    }
};

std::string message_of(const std::exception_ptr& failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

SourceRecord record(std::uint64_t index, std::string raw) {
    SourceRecord r;
    r.index = index;
    r.kind = "mbox";
    r.source = "box";
    r.key = "k" + std::to_string(index);
    r.raw = std::move(raw);
    return r;
}

TEST(RecordHandler, RuntimeBudgetBeforeARecordEndsTheRunUncounted) {
    RunState run;
    run.options.budgets.max_runtime_ms = 5;
    run.budgets.limits = run.options.budgets;
    fake_now_ns = 0;
    auto context = run.context();
    EXPECT_TRUE(handle_source_record(context, record(1, "Subject: a\n\nx\n")));
    fake_now_ns = 6'000'000;
    EXPECT_THROW(
        {
            try {
                handle_source_record(context, record(2, "Subject: b\n\ny\n"));
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Global runtime budget exceeded");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(run.statistics.attempted, 1u);
    EXPECT_EQ(run.statistics.succeeded, 1u);
}

TEST(RecordHandler, RecordThatOverrunsCountsAsSucceededAndFailed) {
    RunState run;
    run.options.budgets.max_runtime_ms = 5;
    run.options.continue_on_error = true;
    run.budgets.limits = run.options.budgets;
    fake_now_ns = 5'000'000;  // equal to the limit: still within it
    auto context = run.context();
    EXPECT_TRUE(handle_source_record(context, record(1, "Subject: a\n\nx\n")));
    EXPECT_EQ(run.statistics.failed, 0u);
    fake_now_ns = 0;
    // The clock moves past the limit while the record is handled.
    run.budgets.clock = [] { return fake_now_ns += 3'000'000; };
    EXPECT_TRUE(handle_source_record(context, record(2, "Subject: b\n\ny\n")));
    EXPECT_EQ(run.statistics.attempted, 2u);
    EXPECT_EQ(run.statistics.succeeded, 2u);
    EXPECT_EQ(run.statistics.failed, 1u);
    const std::string report = run.report.str();
    EXPECT_NE(report.find("\"error\":\"Global runtime budget exceeded\"}\n"), std::string::npos) << report;
}

TEST(RecordHandler, InputBudgetAndRecordErrors) {
    RunState run;
    run.options.budgets.max_total_input_bytes = 100;
    run.budgets.limits = run.options.budgets;
    auto context = run.context();
    EXPECT_TRUE(handle_source_record(context, record(1, std::string(60, 'a'))));
    EXPECT_TRUE(handle_source_record(context, record(2, std::string(40, 'b'))));
    SourceRecord broken = record(3, "");
    broken.error = "Message exceeds configured maximum size";
    EXPECT_FALSE(handle_source_record(context, std::move(broken)));
    EXPECT_EQ(message_of(run.pending), "Message exceeds configured maximum size");
    EXPECT_EQ(run.budgets.input_bytes, 100u);  // a failed read is not charged
    EXPECT_FALSE(handle_source_record(context, record(4, "c")));
    EXPECT_EQ(message_of(run.pending), "Global input-byte budget exceeded");
    EXPECT_EQ(run.budgets.input_bytes, 100u);
    EXPECT_EQ(run.statistics.attempted, 4u);
    EXPECT_EQ(run.statistics.succeeded, 2u);
    EXPECT_EQ(run.statistics.failed, 2u);
}

TEST(RecordHandler, RecordWarningsComeBeforeTheParsers) {
    RunState run;
    auto context = run.context();
    SourceRecord r = record(1, "no header colon\n\nbody\n");
    r.warnings = {"first from the source"};
    EXPECT_TRUE(handle_source_record(context, std::move(r)));
    const std::string report = run.report.str();
    EXPECT_NE(report.find("\"warnings\":[\"first from the source\""), std::string::npos) << report;
}

TEST(RecordHandler, ExtractAndSaveWriteAFailureLineToStandardError) {
    for (CommandKind command : {CommandKind::extract, CommandKind::save}) {
        RunState run;
        run.options.command = command;
        run.options.continue_on_error = true;
        auto context = run.context();
        SourceRecord failed = record(2, "");
        failed.error = "bad\r\nthing";
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(handle_source_record(context, std::move(failed)));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(run.report.str(), "");
        EXPECT_EQ(err, "Record 2 failed: bad\\x0D\\x0Athing\n");
    }
}

}  // namespace
}  // namespace tarnwick
