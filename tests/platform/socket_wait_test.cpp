#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/platform.h"

namespace tarnwick::platform {
namespace {

// A pipe with nothing in it, as a reader sees its idle input.
struct IdlePipe {
    int ends[2] = {-1, -1};
    IdlePipe() { EXPECT_EQ(::pipe(ends), 0); }
    ~IdlePipe() {
        ::close(ends[0]);
        ::close(ends[1]);
    }
};

// A wait with no limit on an input that never comes ends when another
// thread requests the stop of the waiting thread's scope, and says so;
// a wait of a thread outside any scope is not touched by it.
TEST(WaitStop, ARequestedStopEndsTheWaitsOfItsScopeOnly) {
    IdlePipe pipe;
    WaitStop stop;
    SocketReady ready;
    std::thread waiter([&] {
        const WaitStopScope scope(stop);
        ready = wait_socket(pipe.ends[0], false, -1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request();
    waiter.join();
    EXPECT_TRUE(ready.stopped);
    EXPECT_FALSE(ready.readable);
    EXPECT_FALSE(wait_stop_requested());
    // Outside the scope the time-out alone ends the wait.
    const SocketReady outside = wait_socket(pipe.ends[0], false, 10);
    EXPECT_FALSE(outside.stopped);
    EXPECT_FALSE(outside.readable);
    // A stop requested before the wait ends it at once, and every later one.
    const WaitStopScope scope(stop);
    EXPECT_TRUE(wait_stop_requested());
    EXPECT_TRUE(wait_socket(pipe.ends[0], false, -1).stopped);
    EXPECT_TRUE(wait_socket(pipe.ends[0], false, -1).stopped);
}

// Bytes that are there are read as before inside a scope whose stop is
// not requested.
TEST(WaitStop, AnInputWithBytesIsReadyInsideAScope) {
    IdlePipe pipe;
    ASSERT_EQ(::write(pipe.ends[1], "x", 1), 1);
    WaitStop stop;
    const WaitStopScope scope(stop);
    const SocketReady ready = wait_socket(pipe.ends[0], false, -1);
    EXPECT_TRUE(ready.readable);
    EXPECT_FALSE(ready.stopped);
}

}  // namespace
}  // namespace tarnwick::platform
