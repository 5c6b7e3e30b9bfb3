// Private to the report room: the output buffer of the line-oriented
// writers (XML, text, CSV). A record is gathered in large stretches and
// handed to the stream in few writes instead of one call per token.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace tarnwick::report_detail {

class ReportBuffer {
public:
    explicit ReportBuffer(std::ostream& stream) : out_(stream) { text.reserve(kFlushBytes + 4096); }
    ~ReportBuffer() {
        try {
            flush();
        } catch (...) {
            // A stream that throws on failure is the caller's concern; a
            // destructor must not let it escape.
        }
    }
    ReportBuffer(const ReportBuffer&) = delete;
    ReportBuffer& operator=(const ReportBuffer&) = delete;

    void raw(std::string_view bytes) { text.append(bytes); }
    void raw(char byte) { text.push_back(byte); }
    void number(std::uint64_t value) { text.append(std::to_string(value)); }
    void spaces(std::uint64_t count) { text.append(static_cast<std::size_t>(count), ' '); }
    // Called between items, where a flush cannot split anything that matters.
    void maybe_flush() {
        if (text.size() >= kFlushBytes) flush();
    }
    void flush() {
        if (text.empty()) return;
        out_.write(text.data(), static_cast<std::streamsize>(text.size()));
        text.clear();
    }

    std::string text;

private:
    static constexpr std::size_t kFlushBytes = 64 * 1024;
    std::ostream& out_;
};

}  // namespace tarnwick::report_detail
