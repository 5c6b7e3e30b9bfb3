/*
 * Checks how many workers and digest threads make_run_plan gives an mbox run and an eml run over
 * the same one-message file. The mbox plan must have several workers with one digest thread each,
 * the eml plan at most one worker but as many digest threads as record_worker_count() reports.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/detail/record_pipeline.h"
#include "app/detail/record_run.h"

namespace tarnwick {
namespace {

TEST(RecordRunPlan, RecordsOnWorkersHashOnTheirOwnThreadAndALoneMessageOnHelpers) {
    // With a count of 1, both cases would expect the same digest_threads and could not be told
    // apart.
    if (record_worker_count() < 2) GTEST_SKIP() << "one CPU: every record is hashed on one thread anyway";
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp overwrites the six X in place, so the pattern must be a mutable string and dir is
    // built only after the call.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tw-plan-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir(pattern);
    const std::filesystem::path file = dir / "input";
    std::ofstream(file) << "From a@example.com Mon Jan  1 00:00:00 2024\nSubject: one\n\nbody\n";

    struct Case {
        SourceKind kind;
        bool on_workers;
    };
    for (const Case c : {Case{SourceKind::mbox, true}, Case{SourceKind::eml, false}}) {
        CliOptions options;
        options.command = CommandKind::inspect;
        options.source.kind = c.kind;
        options.source.input_path = file;
        const RunPlan plan = make_run_plan(options);
        EXPECT_EQ(plan.workers > 1, c.on_workers) << kSourceKindNames[static_cast<std::size_t>(c.kind)];
        // The other CPUs are the other workers': a worker's record hashes
        // its slices through its own lanes, as one CPU does.
        EXPECT_EQ(plan.limits.digest_threads, c.on_workers ? 1U : record_worker_count())
            << kSourceKindNames[static_cast<std::size_t>(c.kind)];
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick
