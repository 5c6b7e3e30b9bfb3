#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/detail/reader_batches.h"

namespace tarnwick {
namespace {

// Plays a script through the batching and returns the hand-overs in order,
// each as the count of records it carries. Script letters:
//   s  a record of 100 bytes      4  a record of max_record_bytes
//   L  a record one byte larger   w  the input would wait (or a warning)
//   a  the reader is ahead        b  it is not
// As in the pipeline, what goes out tells the batching how many records now
// wait: the workers take none of them here.
std::vector<std::size_t> hand_overs(const std::string& script) {
    ReaderBatches batches;
    std::vector<std::size_t> out;
    std::size_t open = 0;
    bool ahead = false;
    const auto send = [&](std::size_t records) {
        out.push_back(records);
        // Four waiting with two renderers is ahead; none waiting is not.
        batches.queued(ahead ? ReaderBatches::ahead_records : 0, 2);
    };
    for (const char c : script) {
        std::uint64_t bytes = 0;
        switch (c) {
            case 's': bytes = 100; break;
            case '4': bytes = ReaderBatches::max_record_bytes; break;
            case 'L': bytes = ReaderBatches::max_record_bytes + 1; break;
            case 'w':
                EXPECT_EQ(batches.close(), open > 0) << script;
                if (open > 0) send(open);
                open = 0;
                continue;
            case 'a':
            case 'b':
                ahead = c == 'a';
                batches.queued(ahead ? ReaderBatches::ahead_records : 0, 2);
                continue;
            default: ADD_FAILURE() << "script letter " << c;
        }
        switch (batches.arrive(bytes)) {
            case ReaderBatches::Step::join: ++open; break;
            case ReaderBatches::Step::join_full:
                send(open + 1);
                open = 0;
                break;
            case ReaderBatches::Step::alone:
                if (open > 0) send(open);
                open = 0;
                send(1);
                break;
        }
        EXPECT_EQ(batches.open_records(), open) << script;
    }
    return out;
}

TEST(ReaderBatches, WhichBatchesGoOut) {
    using Out = std::vector<std::size_t>;
    constexpr std::size_t full = ReaderBatches::max_records;
    constexpr std::size_t by_bytes = ReaderBatches::max_bytes / ReaderBatches::max_record_bytes;
    static_assert(by_bytes < full, "a batch of the largest records fills by its bytes first");
    struct Case {
        const char* what;
        std::string script;
        Out out;
    };
    const Case cases[] = {
        {"behind the workers, each record goes alone", "bsss", {1, 1, 1}},
        {"ahead, tiny records fill a batch to its count", "a" + std::string(full + 4, 's') + "w", {full, 4}},
        {"a batch fills to its bytes", "a" + std::string(by_bytes + 1, '4') + "w", {by_bytes, 1}},
        {"the input waits: the open batch goes at once", "assswssw", {3, 2}},
        {"a wait with nothing open sends nothing", "awwsw", {1}},
        {"a larger record sends the open batch first, then itself", "assLs", {2, 1}},
        {"a wait ends the batch, not the batching", "asswss" + std::string(full - 2, 's'), {2, full}},
        {"falling behind, the next record goes alone after the open batch", "assbs", {2, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(hand_overs(c.script), c.out) << c.what << ": " << c.script;
}

// Ahead means enough waiting for the workers there are, whichever is fewer:
// with one renderer, two waiting records are ahead already.
TEST(ReaderBatches, AheadIsCountedAgainstTheRenderers) {
    struct Case {
        std::size_t waiting, renderers;
        bool joins;
    };
    const Case cases[] = {{1, 1, false}, {2, 1, true}, {3, 7, false}, {4, 7, true}, {4, 2, true}, {0, 0, false}};
    for (const Case& c : cases) {
        ReaderBatches batches;
        batches.queued(c.waiting, c.renderers);
        EXPECT_EQ(batches.arrive(10) == ReaderBatches::Step::join, c.joins) << c.waiting << " of " << c.renderers;
    }
}

}  // namespace
}  // namespace tarnwick
