// The record run on several threads: the reader hands records over in order,
// workers parse each record and, for inspect, render its report into a buffer
// of their own, and the calling thread commits the results strictly in record
// order, doing everything that has an effect (budgets, stops, the report
// stream, the files of extract and save, standard error).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "app/detail/record_run.h"
#include "sources/sources.h"

namespace tarnwick {

// Threads for the record run: the CPUs the process may use, at most 16.
unsigned record_worker_count();

// True when the run's records may be worked on apart: inspect, extract and
// save, whose parse (and inspect's analysis and report) is pure.
bool pipeline_applies(const CliOptions& options);

// Set once the run takes no further record: a source that sees it gives up
// where it stands, without reading on to its next hand-over.
using SourceStop = std::atomic<bool>;

// Where a source waits for a large buffer to come back (see
// SourceRequest::wait_for_buffer); empty where it never waits.
using SourceBufferWait = std::function<void()>;

// What a source calls before a read that waits for its input (see
// SourceRequest::before_input_wait): what it handed over goes on to be
// rendered and written meanwhile.
using SourceInputWait = std::function<void()>;

// A source run: hands its records to `handler` in order and its own warnings
// to `warn`.
using SourceVisit =
    std::function<void(const RecordHandler& handler, const SourceWarningSink& warn, const SourceStop& stop,
                       const SourceBufferWait& wait_for_buffer, const SourceInputWait& before_input_wait)>;

// How long an input that may go idle gives nothing, with everything it handed
// over committed, before the committed output is flushed rather than kept for
// a large write.
inline constexpr std::chrono::milliseconds idle_input_wait{20};

// What the run plan tells the pipeline.
struct RecordPipelinePlan {
    unsigned workers = 2;      // at least 2
    bool may_go_idle = false;  // the input may keep the run waiting: flush what is committed meanwhile
};

// Runs `visit` on `plan.workers` (at least 2) CPUs: a reader thread runs the
// source, the calling thread commits, and records are rendered by `workers`
// threads, or by one fewer above two CPUs so that the reader keeps one; on
// two CPUs the calling thread renders records too while it waits. A run
// that ends before the reader first hands a record over (one message, or a
// large one and a few tiny ones) is rendered on the calling thread. What
// reaches the context's streams, its statistics and budgets, and what is
// thrown (the error that ends the run) are those of handing every record to
// handle_source_record on one thread.
// What ends the run is thrown as it was thrown where it happened.
void run_record_pipeline(RecordHandlerContext& context, const RecordPipelinePlan& plan, const SourceVisit& visit);

}  // namespace tarnwick
