// Standard output as a large-buffered std::ostream over file descriptor 1, and
// whole-line writes to standard error. Everything the tool prints goes through
// these, so a write failure is always seen.
#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace tarnwick {

class FdStreambuf : public std::streambuf {
public:
    FdStreambuf(int fd, std::size_t buffer_bytes);
    ~FdStreambuf() override;
    FdStreambuf(const FdStreambuf&) = delete;
    FdStreambuf& operator=(const FdStreambuf&) = delete;

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* data, std::streamsize size) override;
    int sync() override;

private:
    bool drain();
    int fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_;
    bool failed_ = false;
};

// The process's standard output, created on first use.
std::ostream& standard_output();
// Flushes standard output; throws "Failed while writing standard output" when
// any write of it failed.
void finish_standard_output();

// Writes one piece of text to standard error unbuffered (errors are ignored:
// there is nowhere left to report them).
void write_stderr(std::string_view text);

}  // namespace tarnwick
