// Standard output as a large-buffered std::ostream over file descriptor 1, and
// whole-line writes to standard error. Everything the tool prints goes through
// these, so a write failure is always seen.
#pragma once

#include <memory>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>

namespace tarnwick {

// A write of the report or of standard output that failed. It ends the run
// at once: what is left would never be seen, and no closing line may count
// it as written.
class OutputWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A write to standard output that failed.
class StandardOutputError : public OutputWriteError {
public:
    explicit StandardOutputError(int error)
        : OutputWriteError("Failed while writing standard output"), error_(error) {}
    // The errno value of the failed write.
    int error() const { return error_; }

private:
    int error_;
};

// Throws StandardOutputError from the write that fails, and from every write
// after it; the buffered bytes of a stream released without a flush are
// written quietly.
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
    // 0, or the errno value of the write that failed.
    int drain();
    void fail(int error);
    int fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_;
    int error_ = 0;
};

// The process's standard output, created on first use. A failed write
// throws StandardOutputError through the stream.
std::ostream& standard_output();
// Flushes standard output; throws StandardOutputError when any write of it
// failed.
void finish_standard_output();

// Writes one piece of text to standard error unbuffered (errors are ignored:
// there is nowhere left to report them).
void write_stderr(std::string_view text);

}  // namespace tarnwick
