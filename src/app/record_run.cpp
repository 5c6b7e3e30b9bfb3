#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/detail/record_pipeline.h"
#include "app/detail/record_run.h"
#include "app/detail/standard_streams.h"
#include "output/output.h"
#include "platform/platform.h"
#include "remote/remote.h"

namespace tarnwick {

namespace {

// Whether the source may keep the run waiting for input that is still to
// come: a server, or an mbox that is not a regular file.
bool may_go_idle(const RunPlan& plan, const CliOptions& options) {
    if (plan.remote) return true;
    if (plan.kind != SourceKind::mbox) return false;
    platform::PathStatus status;
    return platform::path_status(options.source.input_path, true, status) != 0 ||
           status.type != platform::EntryType::regular;
}

}  // namespace

RunPlan make_run_plan(const CliOptions& options) {
    RunPlan plan;
    plan.remote = is_remote_kind(options.source.kind);
    // The kind is resolved once: the reader that runs is the one this mode was
    // chosen for, even if the input changes in between.
    plan.kind = plan.remote ? options.source.kind : resolve_source_kind(options.source);
    plan.multi_record = plan.remote || plan.kind == SourceKind::mbox || plan.kind == SourceKind::maildir;
    plan.report = options.command == CommandKind::inspect;
    plan.report_file = plan.report && !options.output_path.empty() && !options.output_stdout;
    // With one CPU, or a single message, the record run stays on this thread;
    // an input that may go idle (a pipe, a FIFO, a server) is read on a
    // thread of its own even then, so that what is finished reaches standard
    // output while the run waits for more.
    plan.may_go_idle = plan.multi_record && may_go_idle(plan, options);
    plan.workers = plan.multi_record && pipeline_applies(options) ? record_worker_count() : 1;
    // Where the descriptors the threads would hold of their own cut into
    // those the files are written with, the run keeps to one thread, so that
    // what it writes is what it writes on one CPU.
    if (plan.workers > 1 && options.command != CommandKind::inspect && !descriptors_for_threads(plan.workers)) {
        plan.workers = 1;
    }
    if (plan.workers == 1 && plan.may_go_idle && pipeline_applies(options)) plan.workers = 2;
    plan.limits = options.parser_limits;
    // Only a report shows the digests; extract and save would hash every byte for nothing.
    plan.limits.compute_digests = plan.report && options.report.include_digests;
    // The large slices of one message are hashed on up to one thread a CPU,
    // on the pipeline's workers too; the helpers of all records parsed at
    // once share that allowance, and a helper takes the slices waiting for
    // it through its SHA lanes. Kept to the worker's own thread, a record's
    // two or three large slices went one lane set after the other: six 20 MB
    // attachments took 0.35 s on 8 quiet CPUs against 0.25, and 1.26 s
    // against 0.54 beside a busy loop a CPU (attachments, giants-among-tiny).
    plan.limits.digest_threads = record_worker_count();
    return plan;
}

// The report of --output FILE, streamed through a large buffer into the
// contained writer's unnamed file, and given its name only once the run has
// succeeded: a failed or killed run leaves nothing, under its name or any. A target the writer
// refuses when it is opened is refused at the end of the run, where a
// report kept whole would have been refused, and what the run reports goes
// nowhere meanwhile.
class ReportFile : public std::streambuf {
public:
    explicit ReportFile(const CliOptions& options) : buffer_(new char[buffer_bytes]) {
        try {
            file_.emplace(options.output_path, options.overwrite, std::filesystem::path());
        } catch (const std::exception&) {
            refusal_ = std::current_exception();
        }
        setp(buffer_.get(), buffer_.get() + buffer_bytes);
    }

    // Writes what is buffered and names the file; throws the refusal kept.
    void commit() {
        if (refusal_) std::rethrow_exception(refusal_);
        drain();
        file_->commit();
    }

protected:
    int_type overflow(int_type ch) override {
        drain();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        const auto n = static_cast<std::size_t>(size);
        if (n > static_cast<std::size_t>(epptr() - pptr())) {
            drain();
            // A large run goes out at once, not through the buffer.
            if (n >= buffer_bytes) {
                put(data, n);
                return size;
            }
        }
        std::memcpy(pptr(), data, n);
        pbump(static_cast<int>(n));
        return size;
    }
    int sync() override {
        drain();
        return 0;
    }

private:
    static constexpr std::size_t buffer_bytes = std::size_t{1} << 18;

    void drain() {
        put(pbase(), static_cast<std::size_t>(pptr() - pbase()));
        setp(buffer_.get(), buffer_.get() + buffer_bytes);
    }
    // The first failed write ends the run, as one to standard output does;
    // every later one fails the same way.
    void put(const char* data, std::size_t size) {
        if (!file_ || size == 0) return;
        if (!failed_.empty()) throw OutputWriteError(failed_);
        try {
            file_->write(std::string_view(data, size));
        } catch (const std::exception& error) {
            failed_ = error.what();
            throw OutputWriteError(failed_);
        }
    }

    std::unique_ptr<char[]> buffer_;
    std::optional<ContainedFileStream> file_;
    std::exception_ptr refusal_;
    std::string failed_;
};

namespace {

// The report's destination: standard output, or the report file.
std::ostream& report_stream(const RunPlan& plan, std::unique_ptr<ReportFile>& file,
                            std::unique_ptr<std::ostream>& stream, const CliOptions& options) {
    if (!plan.report_file) return standard_output();
    file = std::make_unique<ReportFile>(options);
    stream = std::make_unique<std::ostream>(file.get());
    // The stream passes the buffer's OutputWriteError on rather than only
    // setting its bad bit.
    stream->exceptions(std::ios::badbit);
    return *stream;
}

RunBudgetState started_budgets(const CliOptions& options) {
    RunBudgetState budgets;
    budgets.limits = options.budgets;
    return budgets;
}

const RunPlan& checked_plan(const CliOptions& options, const RunPlan& plan) {
    if (options.command == CommandKind::extract && plan.multi_record &&
        (options.output_stdout || options.output_path.empty())) {
        throw CliError("Bulk extract requires --output DIRECTORY; standard output is ambiguous");
    }
    return plan;
}

}  // namespace

RecordSession::RecordSession(const CliOptions& options)
    : options_(options),
      plan_(checked_plan(options, make_run_plan(options))),
      report_(plan_.report ? make_report_writer(options.format, options.report, plan_.multi_record) : nullptr),
      budgets_(started_budgets(options)),
      // Only the mbox reader grows records piece by piece and takes the
      // buffers back; for any other source they would only be held.
      buffers_(plan_.workers > 1 ? 2 : 1),
      context_{options,
               budgets_,
               statistics_,
               failure_,
               plan_.limits,
               report_.get(),
               plan_.multi_record,
               report_stream(plan_, report_file_, report_file_stream_, options),
               standard_output()} {
    platform::keep_freed_memory();
    if (!plan_.remote && plan_.kind == SourceKind::mbox) context_.buffers = &buffers_;
    if (report_) {
        report_->begin_run(context_.record_text);
        flush_record_text(context_);
    }
    // The run-time clock starts as the source is called.
    budgets_.start_ns = budgets_.clock();
}

RecordSession::~RecordSession() = default;

// The source, run here or on the pipeline's reader thread with its warnings
// queued in record order. A remote source runs on the reader thread, the
// one thread that talks to libcurl, and fetches the next message while the
// workers render.
void RecordSession::visit_source(const RecordHandler& records, const SourceWarningSink& warn, const SourceStop& stop,
                                 const std::function<void()>& wait_for_buffer,
                                 const std::function<void()>& before_input_wait) {
    // The run's time may run out while the source waits for its input, with
    // no record arriving to find it so: the wait ends on the clock.
    std::optional<platform::WaitDeadlineScope> clock;
    if (const std::int64_t deadline = budgets_.runtime_deadline_ns(); deadline != 0) {
        clock.emplace(deadline, RunBudgetState::runtime_exceeded);
    }
    SourceRequest ordered = options_.source;
    ordered.stop = &stop;
    ordered.buffers = context_.buffers;
    if (wait_for_buffer) ordered.wait_for_buffer = &wait_for_buffer;
    if (before_input_wait) ordered.before_input_wait = &before_input_wait;
    if (plan_.remote) {
        // The server's next answer is a round trip away whatever it has sent
        // so far: after every message the fetch waits.
        const RecordHandler fetched = [&](SourceRecord&& record) {
            const bool go_on = records(std::move(record));
            if (before_input_wait) before_input_wait();
            return go_on;
        };
        fetch_remote_messages(options_.remote, ordered, before_input_wait ? fetched : records);
        return;
    }
    ordered.warn = warn;
    visit_local_source(ordered, plan_.kind, records);
}

void RecordSession::run() {
    try {
        const SourceVisit visit = [this](const RecordHandler& records, const SourceWarningSink& warn,
                                         const SourceStop& stop, const SourceBufferWait& wait_for_buffer,
                                         const SourceInputWait& before_input_wait) {
            visit_source(records, warn, stop, wait_for_buffer, before_input_wait);
        };
        if (plan_.workers > 1) {
            run_record_pipeline(context_, RecordPipelinePlan{plan_.workers, plan_.may_go_idle}, visit);
            return;
        }
        // A run kept on this thread (DKIM and DMARC keep one DNS query
        // order) over an input that may go idle cannot flush while its
        // source waits in a read, so each record goes out once it is done:
        // a write beside the DNS queries such a record makes.
        const bool flush_each = plan_.may_go_idle;
        const SourceStop no_stop{false};
        visit(
            [this, flush_each](SourceRecord&& record) {
                const bool go_on = handle_source_record(context_, std::move(record));
                if (flush_each) {
                    context_.report_out.flush();
                    context_.stdout_out.flush();
                }
                return go_on;
            },
            options_.source.warn, no_stop, SourceBufferWait(), SourceInputWait());
    } catch (const OutputWriteError&) {
        // Nothing more reaches the reader: no framing, and no closing line
        // that would count records whose output never left.
        throw;
    } catch (const std::exception&) {
        // The source's own failure (a local input that cannot be read, a
        // remote login or listing that fails), or the run time spent before
        // a record: the run closes its report and ends with it.
        failure_ = std::current_exception();
    }
}

RunOutcome RecordSession::finish() {
    if (report_) {
        report_->end_run(context_.record_text);
        flush_record_text(context_);
    }
    // Report bytes reach standard output before the closing lines of
    // standard error, so a terminal shows them in run order.
    std::ostream& stdout_stream = standard_output();
    stdout_stream.flush();

    if (plan_.multi_record) {
        std::string line = "Tarnwick summary: attempted=" + std::to_string(statistics_.attempted) +
                           ", succeeded=" + std::to_string(statistics_.succeeded) +
                           ", failed=" + std::to_string(statistics_.failed);
        if (options_.command == CommandKind::save) {
            line += ", attachments_saved=" + std::to_string(statistics_.attachments_saved);
        } else if (options_.command == CommandKind::extract) {
            line += ", parts_extracted=" + std::to_string(statistics_.parts_extracted);
        }
        write_stderr(line + "\n");
    }
    const RunBudgets& limits = options_.budgets;
    if (limits.max_total_input_bytes != 0 || limits.max_total_saved_bytes != 0 || limits.max_runtime_ms != 0) {
        write_stderr("Tarnwick budget: input_bytes=" + std::to_string(budgets_.input_bytes) +
                     ", saved_bytes=" + std::to_string(budgets_.saved_bytes) +
                     ", elapsed_ms=" + std::to_string(budgets_.elapsed_ms()) + "\n");
    }
    // The run has failed already; its own error is the one to report, and
    // the report file is never named (its staged content goes with it).
    if (failure_) return {3, failure_};
    if (report_file_) report_file_->commit();
    finish_standard_output();
    return {statistics_.failed != 0 ? 3 : 0, nullptr};
}

RunOutcome run_records(const CliOptions& options) {
    RecordSession session(options);
    session.run();
    return session.finish();
}

}  // namespace tarnwick
