// The record run of inspect, extract and save: the state that app_main owns for
// one run and the per-record handler that works on it.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "output/output.h"
#include "report/report.h"
#include "sources/sources.h"

namespace tarnwick {

// One record between its two halves. The pure half parses the record and, for
// inspect, analyses it and renders its report into `text`; for extract and
// save it keeps the parsed message for the half with effects. It reads only
// what no other thread writes, so records may be rendered apart from the run.
struct RenderedRecord {
    Provenance provenance;       // as the parsed message holds it
    std::string source_error;    // the source's error in place of the bytes
    std::uint64_t raw_size = 0;
    std::exception_ptr failure;  // why the record fails at its commit; the text is then meaningless
    std::string text;
    // extract and save only, and only where the commit writes from it: none
    // for a save of a message without attachments, nor where extract
    // refuses the part (the refusal is the record's failure). On the heap,
    // so that a record moves without copying (a deque's move may throw) as
    // the pipeline's jobs grow.
    std::unique_ptr<ParsedMessage> message;
    // save: the content of the message's attachments, staged by the thread
    // that decoded them, for the commit to name (stage_attachments).
    std::vector<StagedContent> staged;
    // A small record's bytes once rendered, freed when the next record is
    // taken over into this one (take_source_record): on the thread that
    // reads the records, which allocated them, where the allocator takes
    // them back without a lock and gives them to the next record.
    std::string spent_raw;
    // What rendering the record held on the heap beside its raw bytes, as
    // the allocator counted it on the rendering thread: with the capacity of
    // `text` beside it, the most the parse, analysis and render held at once;
    // for extract and save, the most the parse held.
    std::uint64_t held_bytes = 0;
};

struct RecordHandlerContext {
    const CliOptions& options;
    RunBudgetState& budgets;
    RunStatistics& statistics;
    // The failure that ends the run once its closing lines are written: a
    // record's, without --continue-on-error.
    std::exception_ptr& failure;
    ParserLimits limits;
    ReportWriter* report;      // inspect's writer; null for extract and save
    bool multi_record;
    std::ostream& report_out;  // standard output, or the collection buffer
    std::ostream& stdout_out;  // always standard output (printed paths, extracted bytes)
    // Where a record done with leaves its large buffer for the source's
    // next record; none: its bytes are let go of.
    RecordBuffers* buffers = nullptr;
    std::string record_text{};  // report bytes of the writer's own, reused from record to record
    RenderedRecord rendered{};  // the one-thread run's record, reused from record to record
};

// Leaves the bytes of a record done with to the source's next record.
void give_back_record_bytes(const RecordHandlerContext& context, std::string&& raw);

// Writes what the writer put in `context.record_text` to the report stream.
void flush_record_text(RecordHandlerContext& context);

// Takes a source's record over into `record` (its provenance, size and
// error) and returns its bytes for render_source_record.
std::string take_source_record(SourceRecord&& source, RenderedRecord& record);
// The pure half. A failure is kept in `record.failure` for the commit.
// `before_report`, when given, may swap or size the report buffer once the
// record is parsed and analysed, just before its report is written: a run
// on several threads hands over a buffer freed meanwhile.
void render_source_record(const RecordHandlerContext& context, std::string raw, RenderedRecord& record,
                          const std::function<void(std::string&)>& before_report = {});
// The half with effects, in record order: budgets, statistics, the report
// stream, the files of extract and save (using up the staged content), and
// the stop decision. Returns false
// when the run must stop; throws what ends the run at once (the run time
// spent before the record, a failed error record).
bool commit_rendered_record(RecordHandlerContext& context, RenderedRecord& record);
// Whether the commit of a rendered record is sure to stop the run: it
// failed (its source's error, its render, extract's refusal of its part),
// without --continue-on-error. A run on several threads then reads and
// renders nothing after it.
bool stops_run(const RecordHandlerContext& context, const RenderedRecord& record);
// The two halves on the calling thread: the record handler of a run on one.
bool handle_source_record(RecordHandlerContext& context, SourceRecord&& record);

// A run that failed (a record without --continue-on-error, its source, the
// run time) gives its failure to app_main after its closing lines are written.
struct RunOutcome {
    int status = 0;
    std::exception_ptr failure;
};
// The record run of inspect, extract and save: a RecordSession begun, run
// and finished.
RunOutcome run_records(const CliOptions& options);

// What a record run derives from the options, worked out once before it
// starts.
struct RunPlan {
    bool remote = false;
    SourceKind kind = SourceKind::auto_;  // resolved: the reader that runs
    bool multi_record = false;            // mbox, Maildir and remote runs frame their records
    bool report = false;                  // inspect writes a report
    bool report_file = false;             // ... into --output FILE, named once the run has succeeded
    bool may_go_idle = false;             // a multi-record input that may keep the run waiting (not a regular file)
    unsigned workers = 1;                 // threads the records are worked on; 1 is this one
    ParserLimits limits;                  // the parse's, with digests only where a report shows them
};
// Throws the errors of resolve_source_kind.
RunPlan make_run_plan(const CliOptions& options);

class ReportFile;

// One record run, step by step: begun (the plan, where the report goes, its
// opening framing, the budgets' clock), run over the source's records, and
// finished (the closing framing and lines, the report file named).
class RecordSession {
public:
    // Throws the errors of the plan and of the command line.
    explicit RecordSession(const CliOptions& options);
    RecordSession(const RecordSession&) = delete;
    RecordSession& operator=(const RecordSession&) = delete;
    ~RecordSession();

    // Hands every record of the source to the handler, on this thread or the
    // pipeline's. The source's own failure and the run time spent before a
    // record are kept for finish(); a failed write of the report or of
    // standard output is thrown, and nothing more is written.
    void run();
    // Writes the closing framing, the summary and the budget lines, then
    // names the report file, unless the run has failed.
    RunOutcome finish();

private:
    void visit_source(const RecordHandler& records, const SourceWarningSink& warn, const std::atomic<bool>& stop,
                      const std::function<void()>& wait_for_buffer, const std::function<void()>& before_input_wait);

    const CliOptions& options_;
    const RunPlan plan_;
    std::unique_ptr<ReportFile> report_file_;  // --output FILE only
    std::unique_ptr<std::ostream> report_file_stream_;
    std::unique_ptr<ReportWriter> report_;
    RunStatistics statistics_;
    RunBudgetState budgets_;
    std::exception_ptr failure_;
    RecordBuffers buffers_;
    RecordHandlerContext context_;
};

}  // namespace tarnwick
