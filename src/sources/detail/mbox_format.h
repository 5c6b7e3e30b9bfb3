// Line rules of the mbox format and the Content-Length header scan, shared by
// the mbox reader and its tests. Private to the sources room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/sources.h"

namespace tarnwick {

// A line, as read with its line break, that starts a message: longer than
// four bytes and beginning "From ".
bool is_mbox_separator(std::string_view line);
// Whether bytes read as one message look like an mbox: they begin with a
// separator line and another separator line follows.
bool looks_like_mbox(std::string_view bytes);
// The line without one final line break: LF with a CR before it, LF alone,
// or, with no final LF, a final CR.
std::string_view strip_line_break(std::string_view line);

struct ContentLengthScan {
    std::uint64_t value = 0;
    bool present = false;
};

// The Content-Length scan over a header section fed line by line, holding a
// few bytes of state whatever the header's size. Field unfolding, trimming and
// the value rules give the same answer as joining the folded lines and
// trimming the joined text: only the position of whitespace matters to them,
// never how much of it there is.
class ContentLengthScanner {
public:
    enum class Warning : std::uint8_t { invalid, differing };

    // Starts a header section. `warnings` receives the warning kinds in order
    // (at most kMaxWarnings, the rest only counted in `dropped`); null keeps none.
    void reset(std::vector<Warning>* warnings);
    // Called at the start of each header line with its first byte.
    void start_line(unsigned char first_byte);
    // Bytes of the current line, in order, in as many pieces as needed.
    void feed(const char* data, std::size_t size);
    // Ends the last field and gives the result.
    ContentLengthScan finish();

    // Kinds past the warning list's own cap could never be shown.
    static constexpr std::size_t kMaxWarnings = max_stored_warnings + 1;
    std::uint64_t dropped() const { return dropped_; }

private:
    enum class State : std::uint8_t { idle, name_lead, name, name_space, value_lead, value_digits, value_trail, value_bad, skip };
    void end_field();
    void warn(Warning warning);

    std::vector<Warning>* warnings_ = nullptr;
    State state_ = State::idle;
    char name_[14] = {};
    std::size_t name_size_ = 0;
    std::uint64_t number_ = 0;
    bool overflow_ = false;
    std::uint64_t dropped_ = 0;
    ContentLengthScan result_;
};

const char* content_length_warning_text(ContentLengthScanner::Warning warning);

// The scan over complete header lines (line breaks kept or not); warnings are
// appended as texts.
ContentLengthScan scan_mbox_content_length(const std::vector<std::string>& header_lines,
                                           std::vector<std::string>& warnings);

// Where the splitter's bytes come from: like read(2), the count, 0 at the end,
// or a negative value for a read error.
using MboxByteSource = std::function<long(char* data, std::size_t size)>;
// Splits what `read` delivers; `source` names the records.
void split_mbox(const MboxByteSource& read, const std::string& source, const SourceRequest& request,
                const RecordHandler& handler, std::size_t buffer_bytes);

// read_mbox with a chosen read-buffer size (at least kMinMboxBuffer bytes), so
// tests can put every buffer edge inside lines and counted bodies.
constexpr std::size_t kMboxBufferBytes = std::size_t{1} << 20;
constexpr std::size_t kMinMboxBuffer = 8;
void read_mbox_buffered(const SourceRequest& request, const RecordHandler& handler, std::size_t buffer_bytes);

}  // namespace tarnwick
