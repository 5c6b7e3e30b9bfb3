#include <gtest/gtest.h>
#include <malloc.h>

#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/detail/record_run.h"
#include "platform/platform.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZER_ALLOCATOR 1
#endif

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
        ReportOptions report_options = options.report;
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


// extract and save keep a parsed message for the commit only where the
// commit writes from it; else it goes where it was parsed, and the commit
// gives what it gave with the message: a save of nothing quietly succeeds
// (with its notice for a single message), a refused part fails the record
// with the refusal. A rendered record that fails is known, without
// --continue-on-error, to stop the run.
TEST(RecordHandler, TheMessageIsKeptOnlyWhereTheCommitWritesFromIt) {
    const std::string plain =
        "From: a@example.com\nSubject: parts\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
        "--b\nContent-Type: text/plain\n\nbody\n--b--\n";
    struct Case {
        const char* what;
        CommandKind command;
        bool multi_record;
        std::string part;
        bool kept;
        const char* failure;
        const char* err;
    };
    const Case cases[] = {
        {"a run's save of a message without attachments", CommandKind::save, true, "", false, "", ""},
        {"a single save of one", CommandKind::save, false, "", false, "",
         "No attachment-classified MIME parts were found.\n"},
        {"extract of a part the message lacks", CommandKind::extract, true, "2", false, "MIME part not found: 2", ""},
        {"extract of one it has", CommandKind::extract, false, "1", true, "", ""},
    };
    for (const Case& c : cases) {
        for (const bool continue_on_error : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (continue_on_error ? ", continuing" : ""));
            RunState run;
            run.options.command = c.command;
            run.options.part_id = c.part;
            run.options.continue_on_error = continue_on_error;
            RecordHandlerContext context = run.context();
            context.multi_record = c.multi_record;
            RenderedRecord rendered;
            render_source_record(context, take_source_record(record(4, plain), rendered), rendered);
            EXPECT_EQ(rendered.message != nullptr, c.kept);
            EXPECT_EQ(message_of(rendered.failure), c.failure);
            EXPECT_EQ(stops_run(context, rendered), *c.failure != '\0' && !continue_on_error);
            if (c.kept) continue;  // its commit writes a file
            ::testing::internal::CaptureStderr();
            const bool go_on = commit_rendered_record(context, rendered);
            const std::string err = ::testing::internal::GetCapturedStderr();
            const bool fails = *c.failure != '\0';
            EXPECT_EQ(go_on, !fails || continue_on_error);
            EXPECT_EQ(run.statistics.attempted, 1U);
            EXPECT_EQ(run.statistics.failed, fails ? 1U : 0U);
            EXPECT_EQ(run.statistics.attachments_saved + run.statistics.parts_extracted, 0U);
            EXPECT_EQ(run.out.str(), "");
            if (fails) {
                EXPECT_EQ(err, continue_on_error ? "Record 4 failed: " + std::string(c.failure) + "\n" : "");
                EXPECT_EQ(message_of(run.pending), continue_on_error ? "" : c.failure);
            } else {
                EXPECT_EQ(err, c.err);
            }
        }
    }
}

// A record its source could not read, or one whose render failed, stops the
// run unless the run goes on past failures; one that rendered does not.
TEST(RecordHandler, ARenderedRecordThatFailedIsKnownToStopTheRun) {
    for (const bool continue_on_error : {false, true}) {
        RunState run;
        run.options.continue_on_error = continue_on_error;
        run.options.parser_limits.max_header_bytes = 16;
        RecordHandlerContext context = run.context();
        RenderedRecord rendered;
        SourceRecord unread = record(1, "");
        unread.error = "unreadable";
        render_source_record(context, take_source_record(std::move(unread), rendered), rendered);
        EXPECT_EQ(stops_run(context, rendered), !continue_on_error);
        render_source_record(context, take_source_record(record(2, "Subject: " + std::string(64, 'x') + "\n\nb\n"),
                                                         rendered),
                             rendered);
        EXPECT_TRUE(rendered.failure);
        EXPECT_EQ(stops_run(context, rendered), !continue_on_error);
        render_source_record(context, take_source_record(record(3, "Subject: s\n\nb\n"), rendered), rendered);
        EXPECT_FALSE(rendered.failure) << message_of(rendered.failure);
        EXPECT_FALSE(stops_run(context, rendered));
    }
}

// What a record's rendering held, as the record run reads it: the record is
// rendered alone, as a worker renders it.
std::uint64_t held_by(RunState& run, const std::string& raw, RenderedRecord& rendered) {
    auto context = run.context();
    render_source_record(context, take_source_record(record(1, raw), rendered), rendered);
    EXPECT_FALSE(rendered.failure) << message_of(rendered.failure);
    return rendered.held_bytes;
}

std::uint64_t held_by(RunState& run, const std::string& raw) {
    RenderedRecord rendered;
    return held_by(run, raw, rendered);
}

std::string many_parts(int parts, std::size_t name_bytes) {
    std::string raw = "Subject: parts\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n";
    for (int i = 0; i < parts; ++i) {
        raw += "--b\nContent-Type: application/octet-stream; name=\"" + std::string(name_bytes, 'n') +
               std::to_string(i) + "\"\nContent-Transfer-Encoding: base64\n\naGVsbG8gd29ybGQ=\n";
    }
    return raw + "--b--\n";
}

// A small record's bytes stay beside its rendering until the next record is
// taken over into it, so that the thread that reads the records, which
// allocated them, is the one that frees them; a large record's go at once.
TEST(RecordHandler, ASmallRecordsBytesAreFreedWhereTheNextIsTakenOver) {
    RunState run;
    RecordHandlerContext context = run.context();
    RenderedRecord rendered;
    const std::string small = "From: a@example.com\r\nSubject: small\r\n\r\nbody\r\n";
    render_source_record(context, take_source_record(record(1, small), rendered), rendered);
    ASSERT_FALSE(rendered.failure) << message_of(rendered.failure);
    EXPECT_EQ(rendered.spent_raw, small);
    std::string next = take_source_record(record(2, small), rendered);
    EXPECT_EQ(rendered.spent_raw.capacity(), std::string().capacity());
    EXPECT_EQ(next, small);

    const std::string large = "Subject: large\r\n\r\n" + std::string(64 << 10, 'x');
    render_source_record(context, take_source_record(record(3, large), rendered), rendered);
    ASSERT_FALSE(rendered.failure) << message_of(rendered.failure);
    EXPECT_EQ(rendered.spent_raw.capacity(), std::string().capacity());
}

TEST(RecordHeldBytes, AMessageKeptForExtractCountsWhatItsParseHolds) {
    RunState run;
    run.options.command = CommandKind::extract;
    run.options.part_id = "1";
    const std::string raw = many_parts(2000, 200);
#ifndef SANITIZER_ALLOCATOR
    // glibc's own figure of the bytes in use, taken around the render, is the
    // oracle: the message stays, the raw bytes were allocated before.
    RenderedRecord rendered;
    auto context = run.context();
    std::string bytes = take_source_record(record(1, raw), rendered);
    const struct mallinfo2 before = ::mallinfo2();
    render_source_record(context, std::move(bytes), rendered);
    const struct mallinfo2 after = ::mallinfo2();
    ASSERT_TRUE(rendered.message != nullptr) << message_of(rendered.failure);
    const auto in_use = static_cast<double>((after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd));
    EXPECT_GE(static_cast<double>(rendered.held_bytes), 0.85 * in_use);
    EXPECT_LE(static_cast<double>(rendered.held_bytes), 2.0 * in_use);
#endif
    // Whatever the allocator: every part holds its decoded name, the decoded
    // copy of its body and its own record.
    const std::uint64_t held = held_by(run, raw);
    EXPECT_GE(held, 2000 * (200 + sizeof(MimePart) + 11));
}

TEST(RecordHeldBytes, AReportCountsItsParseButNotItsOwnBuffer) {
    // A header of control bytes: its JSON report is many times the message,
    // and the report's buffer is counted by whoever holds it.
    RunState kept;
    kept.options.command = CommandKind::extract;
    kept.options.part_id = "0";
    const std::string raw = "Subject: control\nX-Ctl: " + std::string(300'000, '\x01') + "\n\nbody\n";
    const std::uint64_t parse = held_by(kept, raw);

    RunState run;
    run.options.report.raw_headers = true;
    RenderedRecord rendered;
    const std::uint64_t fresh = held_by(run, raw, rendered);
    ASSERT_GT(rendered.text.size(), 5 * raw.size());
    // The parse and the writer's scratch: neither the grown buffer nor the
    // old one it copied from.
    EXPECT_GE(fresh + 4096, parse);
    EXPECT_LE(fresh, parse + (256 << 10));
    // The same for a buffer already grown by an earlier record.
    const std::uint64_t reused = held_by(run, raw, rendered);
    EXPECT_LE(reused, parse + (256 << 10));
    // Less only by what the record's own provenance reuses the second time.
    EXPECT_GE(reused + 4096, parse);
}

TEST(RecordHeldBytes, WithItsReportBufferTheFigureIsTheRecordsPeak) {
    // The record run counts a rendering record as its report's buffer and
    // this figure; together they are the most the rendering held, whether
    // the parse peaked before the buffer grew or the render peaked beside it.
    // Only the old buffer a growing one copies from, at most half of it, is
    // left to the buffer's holder.
    std::string calendar = "Subject: c\nContent-Type: text/calendar\n\nBEGIN:VCALENDAR\nBEGIN:VEVENT\nX-FLOOD";
    calendar += std::string(50'000, ';') + ":x\nEND:VEVENT\nEND:VCALENDAR\n";
    std::string html = "Subject: h\nContent-Type: text/html\n\n<html><body>";
    for (int i = 0; i < 2000; ++i) html += "<p>words <a href=\"https://example.com/" + std::to_string(i) + "\">link</a>";
    html += "</body></html>\n";
    struct Case {
        const char* name;
        std::string raw;
        void (*enable)(CliOptions&);
    };
    const Case cases[] = {
        {"many parts", many_parts(3000, 20), [](CliOptions&) {}},
        {"calendar parameters", calendar, [](CliOptions& o) { o.analysis.calendar = true; }},
        {"html analysis", html, [](CliOptions& o) { o.analysis.html_text = o.analysis.html_inventory = true; }},
    };
    for (const Case& c : cases) {
        RunState run;
        c.enable(run.options);
        auto context = run.context();
        RenderedRecord rendered;
        std::string raw = take_source_record(record(1, c.raw), rendered);
        std::uint64_t most = 0;
        {
            const platform::HeapCount whole;
            render_source_record(context, std::move(raw), rendered);
            most = whole.peak();
        }
        ASSERT_FALSE(rendered.failure) << c.name << ": " << message_of(rendered.failure);
        const std::uint64_t buffer = rendered.text.capacity();
        EXPECT_LE(buffer + rendered.held_bytes, most + 4096) << c.name;
        EXPECT_GE(buffer + buffer / 2 + rendered.held_bytes + 4096, most) << c.name;
    }
}

TEST(RecordHeldBytes, AnalysesCountWhateverTheirRecordsKeep) {
    // Records no listing of fields ever named: each Authentication-Results
    // record keeps its raw text, each regex match its pattern.
    std::string authres = "Subject: evidence\n";
    for (int i = 0; i < 40; ++i) {
        authres += "Authentication-Results: mx.example; spf=pass smtp.mailfrom=" + std::string(10'000, 'a') +
                   ".example\n";
    }
    authres += "\nbody\n";
    std::string matches = "Subject: matches\n\n";
    for (int i = 0; i < 1000; ++i) matches += "x ";
    matches += "\n";
    std::string pattern = "x";
    for (int i = 0; i < 400; ++i) pattern += "y?";

    struct Case {
        const char* name;
        std::string raw;
        void (*enable)(CliOptions&, const std::string&);
        std::uint64_t least;  // what the analysis keeps beyond the parse
    };
    const Case cases[] = {
        {"authentication results", authres, [](CliOptions& o, const std::string&) { o.analysis.auth.authres = true; },
         40 * 10'000},
        {"regex matches", matches,
         [](CliOptions& o, const std::string& p) { o.analysis.regex = {p}; }, 1000 * 801},
    };
    for (const Case& c : cases) {
        RunState plain;
        const std::uint64_t without = held_by(plain, c.raw);
        RunState analysed;
        c.enable(analysed.options, pattern);
        const std::uint64_t with = held_by(analysed, c.raw);
        EXPECT_GE(with, without + c.least) << c.name;
    }
}

TEST(RecordHeldBytes, ARecordRenderedOnAWorkerCountsOnlyItsOwnThread) {
    RunState run;
    const std::string raw = many_parts(500, 100);
    const std::uint64_t here = held_by(run, raw);
    std::uint64_t there = 0;
    std::thread worker([&] {
        RunState own;
        there = held_by(own, raw);
    });
    // What this thread holds meanwhile is none of the worker's record.
    std::vector<std::string> ballast(64, std::string(64 << 10, 'z'));
    worker.join();
    EXPECT_GT(here, 500u * sizeof(MimePart));
    EXPECT_LE(there, here + here / 10);
    EXPECT_GE(there + there / 10, here);
}

}  // namespace
}  // namespace tarnwick
