#include <cerrno>
#include <csignal>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

#include "platform/platform.h"

namespace tarnwick::platform {

namespace {

constexpr int kRestoringSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr std::size_t kSignalCount = sizeof(kRestoringSignals) / sizeof(kRestoringSignals[0]);

// One prompt at a time: the settings to put back live where a signal handler
// can reach them.
struct termios g_saved{};
volatile std::sig_atomic_t g_echo_off = 0;
struct sigaction g_previous[kSignalCount]{};
bool g_installed[kSignalCount]{};

extern "C" void restore_terminal_on_signal(int signal_number) {
    const int saved_errno = errno;
    if (g_echo_off) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
        g_echo_off = 0;
        [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, "\n", 1);
    }
    // Back to what the signal did before; it is delivered again as soon as
    // this handler returns (it is blocked while the handler runs).
    for (std::size_t i = 0; i < kSignalCount; ++i)
        if (kRestoringSignals[i] == signal_number) ::sigaction(signal_number, &g_previous[i], nullptr);
    ::raise(signal_number);
    errno = saved_errno;
}

void install_handlers() {
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        g_installed[i] = false;
        struct sigaction previous{};
        if (::sigaction(kRestoringSignals[i], nullptr, &previous) != 0) continue;
        // An ignored signal stays ignored: it cannot end the prompt.
        if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) continue;
        struct sigaction action{};
        action.sa_handler = restore_terminal_on_signal;
        sigemptyset(&action.sa_mask);
        for (int other : kRestoringSignals) sigaddset(&action.sa_mask, other);
        if (::sigaction(kRestoringSignals[i], &action, &g_previous[i]) == 0) g_installed[i] = true;
    }
}

void remove_handlers() {
    for (std::size_t i = 0; i < kSignalCount; ++i)
        if (g_installed[i]) ::sigaction(kRestoringSignals[i], &g_previous[i], nullptr);
}

int set_terminal(const struct termios& settings, int when) {
    for (;;) {
        if (::tcsetattr(STDIN_FILENO, when, &settings) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

int EchoOff::begin() {
    if (active_) return 0;
    struct termios current{};
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &current) != 0) return 0;
    g_saved = current;
    install_handlers();
    g_echo_off = 1;
    struct termios quiet = current;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // Type-ahead entered before the prompt was shown has been echoed already:
    // it is dropped with the change.
    int error = set_terminal(quiet, TCSAFLUSH);
    // tcsetattr succeeds when any part of a change took; echo must really be off.
    struct termios check{};
    if (error == 0 && (::tcgetattr(STDIN_FILENO, &check) != 0 || (check.c_lflag & ECHO) != 0)) error = EIO;
    if (error != 0) {
        set_terminal(g_saved, TCSANOW);
        g_echo_off = 0;
        remove_handlers();
        return error;
    }
    active_ = true;
    return 0;
}

void EchoOff::restore() noexcept {
    if (!active_) return;
    active_ = false;
    set_terminal(g_saved, TCSANOW);
    g_echo_off = 0;
    remove_handlers();
}

// ---- CommandOutput ----

CommandOutput::~CommandOutput() {
    if (stream_ != nullptr) ::pclose(static_cast<FILE*>(stream_));
}

int CommandOutput::start(const char* command) {
    // The command starts with SIGPIPE as a shell would give it, not ignored
    // as this process has it: a helper cut off at the output limit ends when
    // it writes on, instead of keeping the wait in finish() going.
    // SIGXFSZ the same: ignored here only so that a write of ours fails.
    struct sigaction keep{}, keep_size{}, plain{};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    const bool swapped = ::sigaction(SIGPIPE, &plain, &keep) == 0;
    const bool size_swapped = ::sigaction(SIGXFSZ, &plain, &keep_size) == 0;
    errno = 0;
    // "e": the read end is not inherited by other children.
    FILE* stream = ::popen(command, "re");
    const int error = errno;
    if (swapped) ::sigaction(SIGPIPE, &keep, nullptr);
    if (size_swapped) ::sigaction(SIGXFSZ, &keep_size, nullptr);
    if (stream == nullptr) return error != 0 ? error : ENOMEM;
    ::setvbuf(stream, nullptr, _IONBF, 0);
    stream_ = stream;
    return 0;
}

std::size_t CommandOutput::read(char* data, std::size_t size) {
    return std::fread(data, 1, size, static_cast<FILE*>(stream_));
}

bool CommandOutput::failed() const { return std::ferror(static_cast<FILE*>(stream_)) != 0; }

int CommandOutput::finish() {
    if (stream_ == nullptr) return -1;
    FILE* stream = static_cast<FILE*>(stream_);
    stream_ = nullptr;
    return ::pclose(stream);
}

}  // namespace tarnwick::platform
