// Private to the report room: the line-oriented writers (XML, text) append to
// the caller's buffer through this small view of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::report_detail {

class ReportBuffer {
public:
    explicit ReportBuffer(std::string& target) : text(target) {}
    ReportBuffer(const ReportBuffer&) = delete;
    ReportBuffer& operator=(const ReportBuffer&) = delete;

    void raw(std::string_view bytes) { text.append(bytes); }
    void raw(char byte) { text.push_back(byte); }
    void number(std::uint64_t value) { text.append(std::to_string(value)); }
    void spaces(std::uint64_t count) { text.append(static_cast<std::size_t>(count), ' '); }

    std::string& text;
};

}  // namespace tarnwick::report_detail
