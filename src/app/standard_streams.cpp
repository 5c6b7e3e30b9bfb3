#include "app/detail/standard_streams.h"

#include <cstring>
#include <stdexcept>

#include "platform/platform.h"

namespace tarnwick {

FdStreambuf::FdStreambuf(int fd, std::size_t buffer_bytes)
    : fd_(fd), buffer_(new char[buffer_bytes]), capacity_(buffer_bytes) {
    setp(buffer_.get(), buffer_.get() + capacity_);
}

FdStreambuf::~FdStreambuf() { drain(); }

bool FdStreambuf::drain() {
    const std::size_t pending = static_cast<std::size_t>(pptr() - pbase());
    if (pending > 0 && !failed_) {
        if (platform::write_all(fd_, pbase(), pending) != 0) failed_ = true;
    }
    setp(buffer_.get(), buffer_.get() + capacity_);
    return !failed_;
}

FdStreambuf::int_type FdStreambuf::overflow(int_type ch) {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
    }
    return traits_type::not_eof(ch);
}

std::streamsize FdStreambuf::xsputn(const char* data, std::streamsize size) {
    if (failed_) return 0;
    const std::size_t n = static_cast<std::size_t>(size);
    const std::size_t room = static_cast<std::size_t>(epptr() - pptr());
    if (n <= room) {
        std::memcpy(pptr(), data, n);
        pbump(static_cast<int>(n));
        return size;
    }
    // Large runs bypass the buffer once what is pending has gone out.
    if (!drain()) return 0;
    if (n >= capacity_) {
        if (platform::write_all(fd_, data, n) != 0) {
            failed_ = true;
            return 0;
        }
        return size;
    }
    std::memcpy(pptr(), data, n);
    pbump(static_cast<int>(n));
    return size;
}

int FdStreambuf::sync() { return drain() ? 0 : -1; }

namespace {
struct StandardOutput {
    FdStreambuf buffer{1, 1 << 18};
    std::ostream stream{&buffer};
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
    if (!out.good()) throw std::runtime_error("Failed while writing standard output");
}

void write_stderr(std::string_view text) {
    (void)platform::write_all(2, text.data(), text.size());
}

}  // namespace tarnwick
