#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "analysis/analysis.h"
#include "app/detail/record_run.h"
#include "app/detail/standard_streams.h"
#include "message/message.h"
#include "output/output.h"
#include "report/report.h"

namespace tarnwick {

namespace {

bool analysis_requested(const AnalysisOptions& analysis) {
    const AuthAnalysisOptions& auth = analysis.auth;
    return analysis.html_text || analysis.html_inventory || analysis.calendar || !analysis.css.empty() ||
           !analysis.regex.empty() || auth.authres || auth.verify_dkim || auth.evaluate_dmarc || auth.secure_mail;
}

void write_inspect_report(RecordHandlerContext& context, const ParsedMessage& message, const MessageAnalysis* analysis) {
    std::ostream& out = context.report_out;
    switch (context.options.format) {
    case OutputFormat::json:
        if (context.framing.json_array) begin_json_array_item(out, context.report_options, context.framing);
        write_json_message(out, message, context.report_options, analysis);
        break;
    case OutputFormat::jsonl: {
        ReportOptions compact = context.report_options;
        compact.pretty_json = false;
        write_json_message(out, message, compact, analysis);
        out << '\n';
        break;
    }
    case OutputFormat::xml:
        write_xml_message(out, message, context.report_options, analysis, context.framing.xml_root ? 1 : 0);
        break;
    case OutputFormat::csv:
        write_csv_message_row(out, message, analysis);
        break;
    case OutputFormat::text:
        if (context.multi_record) write_message_banner(out, message.provenance.index, context.statistics);
        write_text_report(out, message, context.report_options, analysis);
        break;
    }
}

void extract_part(RecordHandlerContext& context, const ParsedMessage& message) {
    const CliOptions& options = context.options;
    const MimePart* part = find_part_by_id(message.root, options.part_id);
    if (part == nullptr) throw std::runtime_error("MIME part not found: " + options.part_id);
    if (!options.raw && part->decode_truncated) {
        throw std::runtime_error("MIME part " + part->id +
                                 " exceeded the decode budget; refusing to extract truncated content");
    }
    const std::string_view bytes = slice_view(message, options.raw ? part->raw : part->decoded);
    context.budgets.check_runtime();
    context.budgets.charge_saved(bytes.size());
    if (context.multi_record) {
        const std::filesystem::path path = bulk_extract_path(options.output_path, message, *part);
        write_contained_file(path, bytes, options.overwrite, options.output_path);
        context.stdout_out << path_to_utf8(path) << '\n';
    } else if (!options.output_path.empty() && !options.output_stdout) {
        write_contained_file(options.output_path, bytes, options.overwrite, {});
    } else {
        context.stdout_out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        context.stdout_out.flush();
        if (!context.stdout_out.good()) throw std::runtime_error("Failed while writing standard output");
    }
}

std::uint64_t save_parts(RecordHandlerContext& context, const ParsedMessage& message) {
    const CliOptions& options = context.options;
    const std::filesystem::path directory = context.multi_record
                                                ? record_output_directory(options.attachments_dir, message)
                                                : options.attachments_dir;
    const std::uint64_t saved =
        save_attachments(message, message.root, directory, options.overwrite, context.budgets, context.stdout_out);
    if (saved == 0 && !context.multi_record) {
        context.stdout_out.flush();
        write_stderr("No attachment-classified MIME parts were found.\n");
    }
    return saved;
}

bool fail_record(RecordHandlerContext& context, const Provenance& record, const std::string& error) {
    ++context.statistics.failed;
    if (context.options.continue_on_error) {
        const bool inspect = context.options.command == CommandKind::inspect;
        std::ostringstream failure_line;
        write_error_record(context.report_out, inspect, context.options.format, context.report_options,
                           context.framing, context.multi_record, record, error, failure_line);
        if (!inspect) {
            // Printed paths of earlier records come first.
            context.stdout_out.flush();
            write_stderr(failure_line.str());
        }
        return true;
    }
    context.pending_error = error;
    return false;
}

}  // namespace

bool handle_source_record(RecordHandlerContext& context, SourceRecord&& record) {
    // Exhaustion before a record ends the whole run; the record is not counted.
    context.budgets.check_runtime();
    ++context.statistics.attempted;
    if (!record.error.empty()) return fail_record(context, record, record.error);

    std::string error;
    // Once parsed, the message holds the record's provenance, and a later
    // failure's error record reads it there.
    std::optional<ParsedMessage> parsed;
    try {
        context.budgets.charge_input(record.raw.size());
        parsed.emplace(parse_message(context.limits, std::move(record.raw), std::move(record)));
        const ParsedMessage& message = *parsed;
        switch (context.options.command) {
        case CommandKind::inspect: {
            std::optional<MessageAnalysis> analysis;
            if (analysis_requested(context.options.analysis)) {
                analysis = analyze_message(message, context.options.analysis);
            }
            write_inspect_report(context, message, analysis ? &*analysis : nullptr);
            break;
        }
        case CommandKind::extract:
            extract_part(context, message);
            ++context.statistics.parts_extracted;
            break;
        case CommandKind::save:
            context.statistics.attachments_saved += save_parts(context, message);
            break;
        default:
            break;
        }
        ++context.statistics.succeeded;
        // A record that overran the run time is already written; it counts as
        // failed too, so the run stops here unless told to go on.
        context.budgets.check_runtime();
        return true;
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    return fail_record(context, parsed ? parsed->provenance : static_cast<const Provenance&>(record), error);
}

}  // namespace tarnwick
