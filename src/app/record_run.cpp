#include <sstream>
#include <stdexcept>
#include <string>

#include "app/detail/record_pipeline.h"
#include "app/detail/record_run.h"
#include "app/detail/standard_streams.h"
#include "output/output.h"
#include "remote/remote.h"

namespace tarnwick {

namespace {

SourceRequest make_source_request(const CliOptions& options) {
    SourceRequest request;
    request.kind = options.source_kind;
    request.input_path = options.input_path;
    request.read_stdin = options.read_stdin;
    request.recursive = options.recursive;
    request.max_messages = options.max_messages;
    request.records = options.records;
    request.max_message_bytes = options.parser_limits.max_message_bytes;
    request.warn = &write_stderr;
    return request;
}

ReportOptions make_report_options(const CliOptions& options) {
    ReportOptions report;
    report.body_preview = options.body_preview;
    report.raw_headers = options.raw_headers;
    report.include_digests = options.include_digests;
    report.pretty_json = options.pretty_json;
    report.preview_bytes = options.preview_bytes;
    return report;
}

}  // namespace

RunOutcome run_records(CliOptions& options) {
    const SourceRequest request = make_source_request(options);
    const bool remote = is_remote_kind(options.source_kind);
    // The kind is resolved once: the reader that runs is the one this mode was
    // chosen for, even if the input changes in between.
    const SourceKind resolved = remote ? options.source_kind : resolve_source_kind(request);
    const bool multi_record = remote || resolved == SourceKind::mbox || resolved == SourceKind::maildir;

    if (options.command == CommandKind::extract && multi_record &&
        (options.output_stdout || options.output_path.empty())) {
        throw CliError("Bulk extract requires --output DIRECTORY; standard output is ambiguous");
    }

    std::ostream& stdout_stream = standard_output();
    const bool collect = options.command == CommandKind::inspect && !options.output_path.empty() && !options.output_stdout;
    std::ostringstream collected;
    std::ostream& report_out = collect ? static_cast<std::ostream&>(collected) : stdout_stream;

    std::unique_ptr<ReportWriter> report;
    if (options.command == CommandKind::inspect) {
        report = make_report_writer(options.format, make_report_options(options), multi_record);
    }

    RunStatistics statistics;
    RunBudgetState budgets;
    budgets.limits = options.budgets;
    budgets.start_ns = budgets.clock();
    std::exception_ptr failure;

    // The large slices of one message are hashed on up to one thread a CPU;
    // the helpers of all records parsed at once share that allowance.
    options.parser_limits.digest_threads = record_worker_count();
    RecordHandlerContext context{options,      budgets,      statistics, failure, options.parser_limits,
                                 report.get(), multi_record, report_out, stdout_stream};
    // Only a report shows the digests; extract and save would hash every byte for nothing.
    if (!report) context.limits.compute_digests = false;
    if (report) {
        report->begin_run(context.record_text);
        flush_record_text(context);
    }
    RecordHandler handler = [&context](SourceRecord&& record) {
        return handle_source_record(context, std::move(record));
    };
    // With one CPU, or a single message, the record run stays on this thread.
    // A remote source runs on the reader thread, the one thread that talks to
    // libcurl, and fetches the next message while the workers render.
    const unsigned workers = multi_record && pipeline_applies(options) ? record_worker_count() : 1;
    try {
        // The source, run here or on the pipeline's reader thread with its
        // warnings queued in record order.
        const SourceVisit visit = [&](const RecordHandler& records, const SourceWarningSink& warn) {
            if (remote) {
                fetch_remote_messages(options.remote, records);
                return;
            }
            SourceRequest ordered = request;
            ordered.warn = warn;
            visit_local_source(ordered, resolved, records);
        };
        if (workers > 1) {
            run_record_pipeline(context, workers, visit);
        } else {
            visit(handler, request.warn);
        }
    } catch (const std::exception&) {
        // The source's own failure, or what ended the run at once.
        failure = std::current_exception();
    }

    if (report) {
        report->end_run(context.record_text);
        flush_record_text(context);
    }
    // Report bytes reach standard output before the closing lines of standard
    // error, so a terminal shows them in run order.
    stdout_stream.flush();

    if (multi_record) {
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
    if (collect) {
        const std::string bytes = std::move(collected).str();
        write_contained_file(options.output_path, bytes, options.overwrite, {});
    }
    finish_standard_output();
    return {statistics.failed != 0 ? 3 : 0, nullptr};
}

}  // namespace tarnwick
