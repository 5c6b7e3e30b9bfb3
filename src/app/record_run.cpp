#include <sstream>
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
    plan.collect = plan.report && !options.output_path.empty() && !options.output_stdout;
    // With one CPU, or a single message, the record run stays on this thread;
    // an input that may go idle (a pipe, a FIFO, a server) is read on a
    // thread of its own even then, so that what is finished reaches standard
    // output while the run waits for more.
    plan.may_go_idle = plan.multi_record && may_go_idle(plan, options);
    plan.workers = plan.multi_record && pipeline_applies(options) ? record_worker_count() : 1;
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

RunOutcome run_records(const CliOptions& options) {
    const RunPlan plan = make_run_plan(options);
    platform::keep_freed_memory();
    if (options.command == CommandKind::extract && plan.multi_record &&
        (options.output_stdout || options.output_path.empty())) {
        throw CliError("Bulk extract requires --output DIRECTORY; standard output is ambiguous");
    }

    std::ostream& stdout_stream = standard_output();
    std::ostringstream collected;
    std::ostream& report_out = plan.collect ? static_cast<std::ostream&>(collected) : stdout_stream;

    std::unique_ptr<ReportWriter> report;
    if (plan.report) report = make_report_writer(options.format, options.report, plan.multi_record);

    RunStatistics statistics;
    RunBudgetState budgets;
    budgets.limits = options.budgets;
    budgets.start_ns = budgets.clock();
    std::exception_ptr failure;

    RecordHandlerContext context{options,      budgets,           statistics, failure,      plan.limits,
                                 report.get(), plan.multi_record, report_out, stdout_stream};
    // Only the mbox reader grows records piece by piece and takes the
    // buffers back; for any other source they would only be held.
    RecordBuffers buffers(plan.workers > 1 ? 2 : 1);
    if (!plan.remote && plan.kind == SourceKind::mbox) context.buffers = &buffers;
    if (report) {
        report->begin_run(context.record_text);
        flush_record_text(context);
    }
    try {
        // The source, run here or on the pipeline's reader thread with its
        // warnings queued in record order. A remote source runs on the reader
        // thread, the one thread that talks to libcurl, and fetches the next
        // message while the workers render.
        const SourceVisit visit = [&](const RecordHandler& records, const SourceWarningSink& warn,
                                      const SourceStop& stop, const SourceBufferWait& wait_for_buffer,
                                      const SourceInputWait& before_input_wait) {
            SourceRequest ordered = options.source;
            ordered.stop = &stop;
            ordered.buffers = context.buffers;
            if (wait_for_buffer) ordered.wait_for_buffer = &wait_for_buffer;
            if (before_input_wait) ordered.before_input_wait = &before_input_wait;
            if (plan.remote) {
                // The server's next answer is a round trip away whatever
                // it has sent so far: after every message the fetch waits.
                const RecordHandler fetched = [&](SourceRecord&& record) {
                    const bool go_on = records(std::move(record));
                    if (before_input_wait) before_input_wait();
                    return go_on;
                };
                fetch_remote_messages(options.remote, ordered, before_input_wait ? fetched : records);
                return;
            }
            ordered.warn = warn;
            visit_local_source(ordered, plan.kind, records);
        };
        if (plan.workers > 1) {
            run_record_pipeline(context, RecordPipelinePlan{plan.workers, plan.may_go_idle}, visit);
        } else {
            // A run kept on this thread (DKIM and DMARC keep one DNS query
            // order) over an input that may go idle cannot flush while its
            // source waits in a read, so each record goes out once it is
            // done: a write beside the DNS queries such a record makes.
            const bool flush_each = plan.may_go_idle;
            const SourceStop no_stop{false};
            visit(
                [&context, flush_each](SourceRecord&& record) {
                    const bool go_on = handle_source_record(context, std::move(record));
                    if (flush_each) {
                        context.report_out.flush();
                        context.stdout_out.flush();
                    }
                    return go_on;
                },
                options.source.warn, no_stop, SourceBufferWait(), SourceInputWait());
        }
    } catch (const StandardOutputError&) {
        // Nothing more reaches the reader: no framing, and no closing line
        // that would count records whose output never left.
        throw;
    } catch (const std::exception&) {
        // The source's own failure (a local input that cannot be read, a
        // remote login or listing that fails), or the run time spent before
        // a record: the run closes its report and ends with it.
        failure = std::current_exception();
    }

    if (report) {
        report->end_run(context.record_text);
        flush_record_text(context);
    }
    // Report bytes reach standard output before the closing lines of standard
    // error, so a terminal shows them in run order.
    stdout_stream.flush();

    if (plan.multi_record) {
        std::string line = "Tarnwick summary: attempted=" + std::to_string(statistics.attempted) +
                           ", succeeded=" + std::to_string(statistics.succeeded) +
                           ", failed=" + std::to_string(statistics.failed);
        if (options.command == CommandKind::save) {
            line += ", attachments_saved=" + std::to_string(statistics.attachments_saved);
        } else if (options.command == CommandKind::extract) {
            line += ", parts_extracted=" + std::to_string(statistics.parts_extracted);
        }
        write_stderr(line + "\n");
    }
    const RunBudgets& limits = options.budgets;
    if (limits.max_total_input_bytes != 0 || limits.max_total_saved_bytes != 0 || limits.max_runtime_ms != 0) {
        write_stderr("Tarnwick budget: input_bytes=" + std::to_string(budgets.input_bytes) +
                     ", saved_bytes=" + std::to_string(budgets.saved_bytes) +
                     ", elapsed_ms=" + std::to_string(budgets.elapsed_ms()) + "\n");
    }
    // The run has failed already; its own error is the one to report, and
    // a collected report is dropped.
    if (failure) return {3, failure};
    if (plan.collect) {
        const std::string bytes = std::move(collected).str();
        write_contained_file(options.output_path, bytes, options.overwrite, {});
    }
    finish_standard_output();
    return {statistics.failed != 0 ? 3 : 0, nullptr};
}

}  // namespace tarnwick
