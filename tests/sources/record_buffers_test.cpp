#include <string>

#include <gtest/gtest.h>

#include "sources/sources.h"

namespace tarnwick {
namespace {

TEST(RecordBuffers, KeepsTheLargestLargeBuffersForTheNextThatFitInThem) {
    RecordBuffers buffers(2);
    const auto none = [&buffers](std::size_t size) { return buffers.take(size).capacity() < RecordBuffers::min_bytes; };
    const auto buffer_of = [](std::size_t capacity) {
        std::string buffer;
        buffer.reserve(capacity);
        buffer.assign(100, 'x');
        return buffer;
    };
    // Nothing kept yet, and a small buffer is not kept: the allocator
    // reuses such pages itself.
    EXPECT_TRUE(none(1));
    buffers.give(buffer_of(RecordBuffers::min_bytes / 2));
    EXPECT_TRUE(none(1));
    // The two largest large buffers stay; each comes back empty, the
    // smallest that holds what a record needs, once.
    buffers.give(buffer_of(2 * RecordBuffers::min_bytes));
    buffers.give(buffer_of(4 * RecordBuffers::min_bytes));
    buffers.give(buffer_of(3 * RecordBuffers::min_bytes));
    EXPECT_TRUE(none(5 * RecordBuffers::min_bytes));
    const std::string first = buffers.take(2 * RecordBuffers::min_bytes);
    EXPECT_GE(first.capacity(), 3 * RecordBuffers::min_bytes);
    EXPECT_LT(first.capacity(), 4 * RecordBuffers::min_bytes);
    EXPECT_TRUE(first.empty());
    const std::string second = buffers.take(2 * RecordBuffers::min_bytes);
    EXPECT_GE(second.capacity(), 4 * RecordBuffers::min_bytes);
    EXPECT_TRUE(none(1));
    // One place: the larger stays.
    RecordBuffers one(1);
    one.give(buffer_of(3 * RecordBuffers::min_bytes));
    one.give(buffer_of(2 * RecordBuffers::min_bytes));
    EXPECT_TRUE(one.take(2 * RecordBuffers::min_bytes).capacity() >= 3 * RecordBuffers::min_bytes);
    EXPECT_TRUE(one.take(1).capacity() < RecordBuffers::min_bytes);
}

}  // namespace
}  // namespace tarnwick
