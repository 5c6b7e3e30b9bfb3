/*
 * Buffers output for a file descriptor behind a std::ostream, with one shared instance for
 * descriptor 1. Writes collect in memory until drain passes them to platform::write_all. The first
 * error is kept and thrown as StandardOutputError, but the destructor drops it, so
 * finish_standard_output must run before exit for a late failure to be seen.
 */
#include "app/detail/standard_streams.h"

#include <cstring>
#include <stdexcept>

#include "platform/platform.h"

namespace tarnwick {

FdStreambuf::FdStreambuf(int fd, std::size_t buffer_bytes)
    : fd_(fd), buffer_(new char[buffer_bytes]), capacity_(buffer_bytes) {
    setp(buffer_.get(), buffer_.get() + capacity_);
}

FdStreambuf::~FdStreambuf() { (void)drain(); }

int FdStreambuf::drain() {
    const std::size_t pending = static_cast<std::size_t>(pptr() - pbase());
    // Once an error is recorded nothing more is written, and the reset below discards the pending
    // bytes.
    if (pending > 0 && error_ == 0) error_ = platform::write_all(fd_, pbase(), pending);
    setp(buffer_.get(), buffer_.get() + capacity_);
    return error_;
}

void FdStreambuf::fail(int error) {
    error_ = error;
    throw StandardOutputError(error);
}

FdStreambuf::int_type FdStreambuf::overflow(int_type ch) {
    if (const int error = drain(); error != 0) fail(error);
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
    }
    return traits_type::not_eof(ch);
}

std::streamsize FdStreambuf::xsputn(const char* data, std::streamsize size) {
    if (error_ != 0) fail(error_);
    const std::size_t n = static_cast<std::size_t>(size);
    const std::size_t room = static_cast<std::size_t>(epptr() - pptr());
    // With 262144 bytes of capacity and 262000 pending, 144 bytes still fit; 200 force a drain and
    // are then buffered.
    if (n <= room) {
        std::memcpy(pptr(), data, n);
        pbump(static_cast<int>(n));
        return size;
    }
    // Large runs bypass the buffer once what is pending has gone out.
    if (const int error = drain(); error != 0) fail(error);
    if (n >= capacity_) {
        if (const int error = platform::write_all(fd_, data, n); error != 0) fail(error);
        return size;
    }
    std::memcpy(pptr(), data, n);
    pbump(static_cast<int>(n));
    return size;
}

int FdStreambuf::sync() {
    if (const int error = drain(); error != 0) fail(error);
    return 0;
}

namespace {
struct StandardOutput {
    // Declared before the stream that points to it, so it is built first and destroyed last.
    FdStreambuf buffer{1, 1 << 18};
    std::ostream stream{&buffer};
    // The stream passes the buffer's StandardOutputError on rather than
    // only setting its bad bit.
    StandardOutput() { stream.exceptions(std::ios::badbit); }
};
StandardOutput& stdout_state() {
    static StandardOutput state;
    return state;
}
}  // namespace

std::ostream& standard_output() { return stdout_state().stream; }

void finish_standard_output() {
    std::ostream& out = standard_output();
    out.flush();
    // Catches a stream already left bad by an earlier failure; 0 stands in because the error
    // number is not at hand here.
    if (!out.good()) throw StandardOutputError(0);
}

void write_stderr(std::string_view text) {
    (void)platform::write_all(2, text.data(), text.size());
}

}  // namespace tarnwick
