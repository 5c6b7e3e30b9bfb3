// Reading POP3 answers off a byte stream: a status line, and for RETR, TOP
// and UIDL the data lines up to the terminating "." line. The terminator is
// the only sign that a message is whole, so a stream that ends before it is
// a failure, never a shorter message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "remote/detail/imap_responses.h"
#include "remote/detail/messages.h"

namespace tarnwick::remote_detail {

inline constexpr const char* kPop3CutOff = "POP3 message was cut off before its end";
inline constexpr const char* kPop3ListingCutOff = "POP3 listing was cut off before its end";

// An answer over the limit, read through to its "." line: the session is
// still in step and goes on.
struct Pop3AnswerTooLarge : std::runtime_error {
    Pop3AnswerTooLarge() : std::runtime_error(kResponseTooLarge) {}
};

// `Source` is anything with `void receive(std::string& into)`, which appends
// at least one byte or throws, and `bool closed_by_peer() const`, true once
// the server has closed the stream: the connection, or a test's bytes.
class Pop3AnswerReader {
public:
    // Reads the status line of the command just sent: true for "+", false
    // for "-ERR" (or anything else), which is the whole answer. A line over
    // the longest a server may send throws kLineTooLong.
    template <class Source>
    bool status(Source& source) {
        std::size_t lf = in_.find('\n', at_);
        while (lf == std::string::npos) {
            if (in_.size() - at_ > kLongestLine) throw std::runtime_error(kLineTooLong);
            const std::size_t searched = in_.size() - at_;
            more(source);
            lf = in_.find('\n', at_ + searched);
        }
        if (lf - at_ > kLongestLine) throw std::runtime_error(kLineTooLong);
        const bool ok = in_[at_] == '+';
        at_ = lf + 1;
        return ok;
    }

    // Appends the data lines that follow a "+" status to `body`: the line
    // ends as sent, one leading "." taken off a line that starts with one,
    // the "." line that ends the answer left out. An answer over
    // `max_bytes` is read on to its end, kept no more, and then throws
    // Pop3AnswerTooLarge with `body` emptied; a stream closed before the
    // "." line throws `cut_off`.
    template <class Source>
    void data(Source& source, std::uint64_t max_bytes, std::string& body, const char* cut_off = kPop3CutOff) {
        bool line_start = true;
        over_ = false;
        for (;;) {
            if (line_start) {
                // A line's first bytes decide whether it ends the answer.
                while (in_.size() - at_ < 3 && !decided(in_, at_)) receive_data(source, cut_off);
                if (in_[at_] == '.') {
                    const std::string_view rest = std::string_view(in_).substr(at_ + 1, 2);
                    if (rest.substr(0, 1) == "\n" || rest == "\r\n") {
                        at_ += 1 + (rest[0] == '\n' ? 1 : 2);
                        if (over_) {
                            body.clear();
                            throw Pop3AnswerTooLarge();
                        }
                        return;
                    }
                    ++at_;
                }
                line_start = false;
            }
            // Runs of lines that cannot end the answer are copied at once.
            std::size_t scan = at_;
            for (;;) {
                const std::size_t lf = in_.find('\n', scan);
                if (lf == std::string::npos) {
                    take(body, in_.size(), max_bytes);
                    receive_data(source, cut_off);
                    break;
                }
                if (lf + 1 < in_.size() && in_[lf + 1] != '.') {
                    scan = lf + 1;
                    continue;
                }
                take(body, lf + 1, max_bytes);
                line_start = true;
                break;
            }
        }
    }

    // Bytes that arrived while a command was being sent.
    std::string& arrivals() { return in_; }

    // Forgets what was read: after a failure the next connection starts clean.
    void reset() {
        in_.clear();
        at_ = 0;
    }

private:
    // Whether the bytes from `at` settle if a line is the terminator: it is
    // not one when it does not start with ".", or when ".\r" is followed by
    // something other than LF.
    static bool decided(const std::string& in, std::size_t at) {
        const std::size_t have = in.size() - at;
        if (have == 0) return false;
        if (in[at] != '.') return true;
        if (have == 1) return false;
        return in[at + 1] != '\r';
    }

    void take(std::string& body, std::size_t end, std::uint64_t max_bytes) {
        const std::size_t n = end - at_;
        if (!over_ && (n > max_bytes || max_bytes - n < body.size())) {
            over_ = true;
            body.clear();
            body.shrink_to_fit();
        }
        if (!over_) body.append(in_, at_, n);
        at_ = end;
    }

    template <class Source>
    void more(Source& source) {
        if (at_ != 0) {
            in_.erase(0, at_);
            at_ = 0;
        }
        source.receive(in_);
    }

    template <class Source>
    void receive_data(Source& source, const char* cut_off) {
        try {
            more(source);
        } catch (const std::runtime_error&) {
            if (source.closed_by_peer()) throw std::runtime_error(cut_off);
            throw;
        }
    }

    std::string in_;
    std::size_t at_ = 0;
    bool over_ = false;  // the answer in hand passed the limit
};

}  // namespace tarnwick::remote_detail
