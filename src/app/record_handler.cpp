#include <algorithm>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "analysis/analysis.h"
#include "app/detail/record_run.h"
#include "app/detail/standard_streams.h"
#include "message/message.h"
#include "output/output.h"
#include "platform/platform.h"
#include "report/report.h"

namespace tarnwick {

void give_back_record_bytes(const RecordHandlerContext& context, std::string&& raw) {
    if (context.buffers != nullptr) context.buffers->give(std::move(raw));
}

void flush_record_text(RecordHandlerContext& context) {
    std::string& text = context.record_text;
    context.report_out.write(text.data(), static_cast<std::streamsize>(text.size()));
    text.clear();
}

namespace {

// The largest record bytes kept beside a rendered record until the next is
// taken over (RenderedRecord::spent_raw). A million tiny records freed by
// the workers went back, a lock each, to the reader's pool they came from:
// 8.5 CPU seconds and 1.38 s on 8 CPUs, 6.7 and 1.11 s kept. Up to this
// size, the records a run keeps so (a group's or one small record's, at 32
// jobs a worker) hold a few MiB at most.
constexpr std::size_t spent_raw_bytes = 8U << 10;

// The bytes of a record rendered and let go of: a small record's are kept
// for the reader to free (RenderedRecord::spent_raw), a large one's go back
// to the source.
void let_go_of_raw(const RecordHandlerContext& context, RenderedRecord& record, std::string&& raw) {
    if (raw.capacity() <= spent_raw_bytes) {
        record.spent_raw = std::move(raw);
    } else {
        give_back_record_bytes(context, std::move(raw));
    }
}

// The part extract writes, when the message has it and it may be written;
// else none, and `refusal` (when given) says why: the commit's failure,
// by which a rendered record is also known to fail (stops_run).
const MimePart* extracted_part(const CliOptions& options, const ParsedMessage& message,
                               std::string* refusal = nullptr) {
    const MimePart* part = find_part_by_id(message.root, options.part_id);
    if (part == nullptr) {
        if (refusal != nullptr) *refusal = "MIME part not found: " + options.part_id;
        return nullptr;
    }
    if (!options.raw && part->decode_truncated) {
        if (refusal != nullptr) {
            *refusal = "MIME part " + part->id + " exceeded the decode budget; refusing to extract truncated content";
        }
        return nullptr;
    }
    return part;
}

std::string_view extracted_bytes(const CliOptions& options, const ParsedMessage& message, const MimePart& part) {
    return slice_view(message, options.raw ? part.raw : part.decoded);
}

void extract_part(RecordHandlerContext& context, const ParsedMessage& message, std::span<StagedContent> staged) {
    const CliOptions& options = context.options;
    std::string refusal;
    const MimePart* part = extracted_part(options, message, &refusal);
    if (part == nullptr) throw std::runtime_error(refusal);
    const std::string_view bytes = extracted_bytes(options, message, *part);
    context.budgets.check_runtime();
    context.budgets.charge_saved(bytes.size());
    if (context.multi_record) {
        const std::filesystem::path path = bulk_extract_path(options.output_path, message, *part);
        if (staged.empty()) {
            write_contained_file(path, bytes, options.overwrite, options.output_path);
        } else {
            write_contained_file(path, bytes, options.overwrite, options.output_path, staged.front());
        }
        context.stdout_out << path_to_utf8(path) << '\n';
    } else if (!options.output_path.empty() && !options.output_stdout) {
        write_contained_file(options.output_path, bytes, options.overwrite, {});
    } else {
        context.stdout_out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        context.stdout_out.flush();
        if (!context.stdout_out.good()) throw StandardOutputError(0);
    }
}

// A single message saved nothing; records of a run are quiet about it.
void note_nothing_saved(RecordHandlerContext& context) {
    if (context.multi_record) return;
    context.stdout_out.flush();
    write_stderr("No attachment-classified MIME parts were found.\n");
}

// Whether save would write any file of the message.
bool has_attachment(const ParsedMessage& message) {
    bool found = false;
    walk_mime_tree(message.root, [&](const MimePart& node, std::size_t, std::size_t) {
        found = found || is_attachment(node);
    });
    return found;
}

// Every file written is counted as it is printed, also when a later one of
// the message fails.
void save_parts(RecordHandlerContext& context, const ParsedMessage& message, std::span<StagedContent> staged) {
    const CliOptions& options = context.options;
    const std::filesystem::path directory = context.multi_record
                                                ? record_output_directory(options.attachments_dir, message)
                                                : options.attachments_dir;
    const std::uint64_t saved =
        save_attachments(message, message.root, directory, options.attachments_dir, options.overwrite,
                         context.budgets, context.stdout_out, staged, &context.statistics.attachments_saved);
    if (saved == 0) note_nothing_saved(context);
}

// What extract and save do with a parsed message; the same on one thread and
// in the committer of the parallel run.
void write_parts(RecordHandlerContext& context, const ParsedMessage& message, std::span<StagedContent> staged) {
    if (context.options.command == CommandKind::extract) {
        extract_part(context, message, staged);
        ++context.statistics.parts_extracted;
    } else if (context.options.command == CommandKind::save) {
        save_parts(context, message, staged);
    }
}

// `failure` is what was thrown, if anything was; a record's own error text
// stands for itself.
bool fail_record(RecordHandlerContext& context, const Provenance& record, const std::string& error,
                 std::exception_ptr failure) {
    ++context.statistics.failed;
    if (context.options.continue_on_error) {
        if (context.report != nullptr) {
            context.record_text.clear();  // nothing of a record that failed while it was written
            context.report->error_record(context.record_text, record, error);
            flush_record_text(context);
        } else {
            // extract and save have no report: the failure is a line on
            // standard error, after the printed paths of earlier records.
            std::string line = "Record " + std::to_string(record.index) + " failed: ";
            append_terminal_safe_text(line, error, false);
            line.push_back('\n');
            context.stdout_out.flush();
            write_stderr(line);
        }
        return true;
    }
    context.failure = failure ? std::move(failure) : std::make_exception_ptr(std::runtime_error(error));
    return false;
}

}  // namespace

std::string take_source_record(SourceRecord&& source, RenderedRecord& record) {
    std::string().swap(record.spent_raw);
    record.raw_size = source.raw.size();
    record.source_error = std::move(source.error);
    std::string raw = std::move(source.raw);
    record.provenance = std::move(static_cast<Provenance&>(source));
    return raw;
}

void render_source_record(const RecordHandlerContext& context, std::string raw, RenderedRecord& record,
                          const std::function<void(std::string&)>& before_report) {
    record.failure = nullptr;
    record.text.clear();
    record.message.reset();
    record.staged.clear();
    record.held_bytes = 0;
    if (!record.source_error.empty()) return;
    // Opened once the last record's message is let go of, so that only what
    // this record allocates counts. The raw bytes came in allocated and leave
    // with the message, so they are not in it.
    const platform::HeapCount held;
    try {
        if (context.report == nullptr) {
            // extract and save: everything after the parse writes files or
            // charges budgets, so it waits for the record's turn. Their
            // failure line names the record by its index alone, which a move
            // leaves in place.
            record.message =
                std::make_unique<ParsedMessage>(parse_message(context.limits, std::move(raw), std::move(record.provenance)));
            record.held_bytes = held.peak();
            // The attachments are written here, where their bytes were just
            // decoded, on whichever thread renders; the commit only names them.
            const CliOptions& options = context.options;
            const ParsedMessage& message = *record.message;
            std::string refusal;
            if (options.command == CommandKind::save ? !has_attachment(message)
                                                     : extracted_part(options, message, &refusal) == nullptr) {
                // The commit writes nothing of this message: it is let go of
                // here, where it was parsed, as inspect's are, and not held
                // for the commit and freed on another thread. Held, the
                // messages of 300,000 one-line records without attachments
                // cost save twice one CPU's CPU seconds on 8 CPUs, in the
                // allocator's slow paths.
                if (!refusal.empty()) record.failure = std::make_exception_ptr(std::runtime_error(refusal));
                const std::unique_ptr<ParsedMessage> parsed = std::move(record.message);
                record.provenance = std::move(parsed->provenance);
                let_go_of_raw(context, record, std::move(parsed->raw));
                return;
            }
            if (options.command == CommandKind::save) {
                record.staged = stage_attachments(message, message.root, options.attachments_dir);
            } else if (context.multi_record) {
                if (const MimePart* part = extracted_part(options, message)) {
                    record.staged.push_back(StagingFolder(options.output_path).stage(extracted_bytes(options, message, *part)));
                }
            }
            return;
        }
        std::size_t kept_capacity = 0;
        std::uint64_t parsed_peak = 0;
        std::uint64_t beneath = 0;   // the message and analysis, all through the render
        std::uint64_t rendered = 0;  // what the render added, its buffer included
        {
            ParsedMessage message = parse_message(context.limits, std::move(raw), Provenance(record.provenance));
            // Once parsed, the message holds the record's provenance, and a
            // later failure's error record reads it there.
            record.provenance = message.provenance;
            std::optional<MessageAnalysis> analysis;
            if (context.options.analysis.any()) analysis = analyze_message(message, context.options.analysis);
            parsed_peak = held.peak();
            beneath = static_cast<std::uint64_t>(std::max<std::int64_t>(held.live(), 0));
            if (before_report) before_report(record.text);
            kept_capacity = record.text.capacity();
            const platform::HeapCount render;
            context.report->render_message(record.text, message, analysis ? &*analysis : nullptr);
            rendered = render.peak();
            analysis.reset();
            let_go_of_raw(context, record, std::move(message.raw));
        }
        // The figure is what the record held at its most less its report's
        // buffer, which whoever holds the buffer counts in full. The parse's
        // passing peak came before the buffer grew. A growing buffer also
        // holds its old one, at most half the new one, until it has copied:
        // that is the buffer's too, and what is left of the render's own
        // growth is the writer's scratch.
        const std::size_t capacity = record.text.capacity();
        const std::uint64_t growth = capacity > kept_capacity ? capacity - kept_capacity : 0;
        const std::uint64_t buffer = growth > 0 ? growth + capacity / 2 : 0;
        const std::uint64_t scratch = rendered > buffer ? rendered - buffer : 0;
        record.held_bytes = std::max(parsed_peak > growth ? parsed_peak - growth : 0, beneath + scratch);
    } catch (const std::exception&) {
        record.failure = std::current_exception();
        record.held_bytes = held.peak();
    }
}

bool stops_run(const RecordHandlerContext& context, const RenderedRecord& record) {
    if (context.options.continue_on_error) return false;
    return !record.source_error.empty() || record.failure;
}

bool commit_rendered_record(RecordHandlerContext& context, RenderedRecord& record) {
    // Whatever the record's outcome, what is staged for it and not named is
    // removed as its commit ends.
    std::vector<StagedContent> staged = std::move(record.staged);
    // Exhaustion before a record ends the whole run; the record is not counted.
    context.budgets.check_runtime();
    ++context.statistics.attempted;
    if (!record.source_error.empty()) return fail_record(context, record.provenance, record.source_error, nullptr);
    try {
        // A record over the input budget fails as if it had not been parsed.
        context.budgets.charge_input(record.raw_size);
        if (record.failure) std::rethrow_exception(record.failure);
        if (record.message) {
            write_parts(context, *record.message, staged);
        } else if (context.report == nullptr) {
            note_nothing_saved(context);  // a save whose message had no attachment
        } else {
            context.report->separator(context.record_text, RecordKind::message, record.provenance.index);
            flush_record_text(context);
            context.report_out.write(record.text.data(), static_cast<std::streamsize>(record.text.size()));
        }
        ++context.statistics.succeeded;
        // A record that overran the run time is already written; it counts as
        // failed too, so the run stops here unless told to go on.
        context.budgets.check_runtime();
        return true;
    } catch (const OutputWriteError&) {
        throw;  // not the record's failure: the run ends here
    } catch (const std::exception& failure) {
        return fail_record(context, record.message ? record.message->provenance : record.provenance, failure.what(),
                           std::current_exception());
    }
}

bool handle_source_record(RecordHandlerContext& context, SourceRecord&& record) {
    RenderedRecord& rendered = context.rendered;
    render_source_record(context, take_source_record(std::move(record), rendered), rendered);
    const bool go_on = commit_rendered_record(context, rendered);
    if (rendered.message) give_back_record_bytes(context, std::move(rendered.message->raw));
    rendered.message.reset();
    return go_on;
}

}  // namespace tarnwick
