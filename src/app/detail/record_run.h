// The record run of inspect, extract and save: the state that app_main owns for
// one run and the per-record handler that works on it.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "cli/cli.h"
#include "report/report.h"
#include "sources/sources.h"

namespace tarnwick {

struct RecordHandlerContext {
    const CliOptions& options;
    RunBudgetState& budgets;
    RunStatistics& statistics;
    std::string& pending_error;
    ParserLimits limits;
    ReportWriter* report;      // inspect's writer; null for extract and save
    bool multi_record;
    std::ostream& report_out;  // standard output, or the collection buffer
    std::ostream& stdout_out;  // always standard output (printed paths, extracted bytes)
    std::string record_text{};  // one record's report bytes, reused from record to record
};

// Writes what the writer put in `context.record_text` to the report stream.
void flush_record_text(RecordHandlerContext& context);

bool handle_source_record(RecordHandlerContext& context, SourceRecord&& record);

// The two halves of handle_source_record, for a record worked on apart from
// the run. The pure half parses the record and, for inspect, analyses it and
// renders its report into `text`; for extract and save it keeps the parsed
// message for the half with effects. A failure is returned in `error` (and
// the text is then meaningless). It reads only what no other thread writes.
struct RenderedRecord {
    Provenance provenance;       // as the parsed message holds it
    std::string source_error;    // the source's error in place of the bytes
    std::uint64_t raw_size = 0;
    bool failed = false;
    std::string error;
    std::string text;
    std::optional<ParsedMessage> message;  // extract and save only
};
void render_source_record(const RecordHandlerContext& context, std::string raw, RenderedRecord& record);
// The half with effects, in record order: budgets, statistics, the report
// stream, the files of extract and save, and the stop decision, exactly as
// handle_source_record makes them.
bool commit_rendered_record(RecordHandlerContext& context, const RenderedRecord& record);

int run_records(CliOptions& options);

}  // namespace tarnwick
