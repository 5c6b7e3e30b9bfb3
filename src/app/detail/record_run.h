// The record run of inspect, extract and save: the state that app_main owns for
// one run and the per-record handler that works on it.
#pragma once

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

int run_records(CliOptions& options);

}  // namespace tarnwick
