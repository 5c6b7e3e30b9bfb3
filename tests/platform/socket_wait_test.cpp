#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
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

std::string deadline_error(int fd, int timeout_ms) {
    try {
        (void)wait_socket(fd, false, timeout_ms);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

// A deadline ends a wait that is still waiting there with its error, a
// wait with no limit or a longer one included; a time-out that comes first,
// bytes that are there, and a thread outside the scope are untouched, and
// the scope's end takes the deadline away.
TEST(WaitDeadline, AWaitStillWaitingAtTheDeadlineEndsWithItsError) {
    IdlePipe pipe;
    constexpr std::int64_t ms = 1000000;
    {
        const WaitDeadlineScope clock(steady_clock_ns() + 30 * ms, "out of time");
        EXPECT_TRUE(waits_are_bounded());
        EXPECT_FALSE(wait_deadline_passed());
        EXPECT_EQ(deadline_error(pipe.ends[0], 1), "");  // the time-out first
        const std::int64_t before = steady_clock_ns();
        EXPECT_EQ(deadline_error(pipe.ends[0], -1), "out of time");
        EXPECT_GE(steady_clock_ns() - before, 20 * ms);
        EXPECT_EQ(deadline_error(pipe.ends[0], 60000), "out of time");
        EXPECT_TRUE(wait_deadline_passed());
        EXPECT_THROW(check_wait_deadline(), std::runtime_error);
        // Past the deadline, what is ready is still read.
        ASSERT_EQ(::write(pipe.ends[1], "x", 1), 1);
        EXPECT_TRUE(wait_socket(pipe.ends[0], false, -1).readable);
        char byte = 0;
        ASSERT_EQ(::read(pipe.ends[0], &byte, 1), 1);
        // Another thread has no deadline.
        std::thread other([&] {
            EXPECT_FALSE(waits_are_bounded());
            EXPECT_FALSE(wait_socket(pipe.ends[0], false, 5).readable);
        });
        other.join();
    }
    EXPECT_FALSE(waits_are_bounded());
    EXPECT_NO_THROW(check_wait_deadline());
    EXPECT_EQ(deadline_error(pipe.ends[0], 5), "");
}

// A FIFO no writer has opened is waited for where the deadline ends the
// wait; one a writer has written into opens at once and then reads as
// open_read_only's descriptor does, waiting for more rather than failing.
TEST(WaitDeadline, AFifoWithNoWriterIsWaitedForWhereTheDeadlineEndsIt) {
    std::string made = (std::filesystem::temp_directory_path() / "tw-fifo-XXXXXX").string();
    ASSERT_NE(::mkdtemp(made.data()), nullptr);
    const std::filesystem::path folder = made;
    const std::filesystem::path fifo = folder / "box";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        const WaitDeadlineScope clock(steady_clock_ns() + 30 * 1000000, "out of time");
        UniqueFd fd;
        EXPECT_THROW(open_input(fifo, fd), std::runtime_error);
        EXPECT_FALSE(fd.valid());
    }
    {
        std::thread writer([&] {
            const int out = ::open(fifo.c_str(), O_WRONLY);
            ASSERT_GE(out, 0);
            ASSERT_EQ(::write(out, "ab", 2), 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_EQ(::write(out, "c", 1), 1);
            ::close(out);
        });
        const WaitDeadlineScope clock(steady_clock_ns() + std::int64_t{60} * 1000 * 1000000, "out of time");
        UniqueFd fd;
        ASSERT_EQ(open_input(fifo, fd), 0);
        std::string got;
        char chunk[8];
        for (;;) {
            std::size_t n = 0;
            ASSERT_EQ(read_some(fd.get(), chunk, sizeof chunk, n), 0);
            if (n == 0) break;
            got.append(chunk, n);
        }
        writer.join();
        EXPECT_EQ(got, "abc");
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tarnwick::platform
