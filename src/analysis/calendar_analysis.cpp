// A flat, forgiving iCalendar reader: it validates nothing of the grammar,
// never fails, and reports what it skips as warnings.
//
// Every property carries a copy of the path of open components. Nested BEGIN
// lines and long component names would make those copies grow with the
// square of the input, so the path is kept as one string that grows and
// shrinks with BEGIN and END, its depth and length are capped, and the bytes
// copied out of it are capped for the whole part. A property recorded under a
// path one of these caps cut marks the result truncated, and each cap says so
// once per part.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/detail/calendar_analysis.h"

namespace tarnwick {
namespace {

constexpr std::string_view kDepthCut =
    "Calendar component depth exceeds limit of 64; deeper components were left out of the path";
constexpr std::string_view kPathCut = "Calendar component path exceeds limit of 1024 bytes; longer paths were cut";
constexpr std::string_view kPathsCut = "Calendar component paths exceed configured limit; later component paths were cut";

struct LineSpan {
    std::size_t offset = 0;
    std::size_t length = 0;
};

// Logical lines: CR LF or LF ends a physical line; a physical line that
// begins with SP or HTAB continues the previous logical line without that
// first byte. The logical lines lie back to back in `buffer`.
std::vector<LineSpan> unfold_lines(std::string_view text, std::string& buffer) {
    std::vector<LineSpan> lines;
    buffer.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const void* lf = std::memchr(text.data() + pos, '\n', text.size() - pos);
        const std::size_t stop = lf == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(lf) - text.data());
        std::string_view line = text.substr(pos, stop - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            lines.push_back(LineSpan{buffer.size(), 0});
        } else if ((line[0] == ' ' || line[0] == '\t') && !lines.empty()) {
            buffer.append(line.data() + 1, line.size() - 1);
            lines.back().length += line.size() - 1;
        } else {
            lines.push_back(LineSpan{buffer.size(), line.size()});
            buffer.append(line);
        }
        if (lf == nullptr) break;
        pos = stop + 1;
    }
    return lines;
}

std::string decode_value(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        const void* slash = std::memchr(raw.data() + i, '\\', raw.size() - i);
        const std::size_t at = slash == nullptr ? raw.size() : static_cast<std::size_t>(static_cast<const char*>(slash) - raw.data());
        out.append(raw.data() + i, at - i);
        if (at >= raw.size()) break;
        if (at + 1 == raw.size()) {
            out.push_back('\\');
            break;
        }
        const char next = raw[at + 1];
        switch (next) {
        case ',': out.push_back(','); break;
        case ';': out.push_back(';'); break;
        case 'n':
        case 'N': out.push_back('\n'); break;
        case '\\': out.push_back('\\'); break;
        default:
            out.push_back('\\');
            out.push_back(next);
            break;
        }
        i = at + 2;
    }
    return out;
}

std::vector<NameValue> split_parameters(std::string_view head_after_name) {
    // `head_after_name` starts right after the first ';' of the head.
    std::vector<NameValue> parameters;
    std::size_t pos = 0;
    while (true) {
        const std::size_t semi = head_after_name.find(';', pos);
        const std::string_view segment =
            head_after_name.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
        const std::size_t equals = segment.find('=');
        if (equals == std::string_view::npos) {
            parameters.push_back(NameValue{ascii_lower(segment), {}});
        } else {
            parameters.push_back(NameValue{ascii_lower(segment.substr(0, equals)), std::string(segment.substr(equals + 1))});
        }
        if (semi == std::string_view::npos) break;
        pos = semi + 1;
    }
    return parameters;
}

// The open components as one "outer/inner" string, bounded in depth and
// bytes. `lacks_levels` and `lacks_bytes` say whether the path now leaves out
// components beyond the depth cap or bytes beyond the byte cap.
class ComponentPath {
public:
    void push(std::string_view name) {
        if (starts_.size() >= kMaxCalendarComponentDepth) {
            ++hidden_;
            return;
        }
        starts_.push_back(path_.size());
        if (starts_.size() > 1) path_.push_back('/');
        path_.append(name);
        if (path_.size() > kMaxCalendarComponentPathBytes) {
            path_.resize(kMaxCalendarComponentPathBytes);
            if (cut_depth_ == kNotCut) cut_depth_ = starts_.size();
        }
    }
    void pop() {
        if (hidden_ > 0) {
            --hidden_;
            return;
        }
        if (starts_.empty()) return;
        if (starts_.back() < path_.size()) path_.resize(starts_.back());
        starts_.pop_back();
        if (starts_.size() < cut_depth_) cut_depth_ = kNotCut;
    }
    const std::string& text() const { return path_; }
    bool lacks_levels() const { return hidden_ > 0; }
    bool lacks_bytes() const { return cut_depth_ != kNotCut; }

private:
    static constexpr std::size_t kNotCut = static_cast<std::size_t>(-1);
    std::string path_;
    std::vector<std::size_t> starts_;  // length of the path before each entry
    std::uint64_t hidden_ = 0;         // open components beyond the depth cap
    std::size_t cut_depth_ = kNotCut;  // entries open when the byte cap first cut the path
};

}  // namespace

CalendarPartResult analyze_calendar_part(const MimePart& part, const AnalysisOptions& options) {
    CalendarPartResult result;
    result.part_id = part.id;
    result.method = parameter_value(part.content_type, "method");

    std::string_view text = part.text;
    if (text.size() > options.max_calendar_bytes) {
        result.truncated = true;
        add_warning(result.warnings, "Calendar input was truncated at the configured byte limit");
        text = text.substr(0, static_cast<std::size_t>(options.max_calendar_bytes));
    }

    std::string buffer;
    const std::vector<LineSpan> lines = unfold_lines(text, buffer);
    const std::string_view all(buffer);
    ComponentPath path;
    std::uint64_t path_allowance = options.max_calendar_bytes;
    bool said_depth = false;
    bool said_path = false;
    bool said_paths = false;
    const auto cut = [&result](bool& said, std::string_view warning) {
        result.truncated = true;
        if (said) return;
        said = true;
        add_warning(result.warnings, warning);
    };

    for (const LineSpan& span : lines) {
        const std::string_view line = all.substr(span.offset, span.length);
        if (line.empty()) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            add_warning(result.warnings, "Ignored iCalendar line without ':' separator");
            continue;
        }
        const std::string_view head = line.substr(0, colon);
        std::string value = decode_value(line.substr(colon + 1));
        const std::size_t semi = head.find(';');
        std::string name = ascii_lower(head.substr(0, semi));

        if (name == "begin") {
            if (iequals(value, "VEVENT")) ++result.event_count;
            path.push(ascii_lower(value));
            continue;
        }
        if (name == "end") {
            path.pop();
            continue;
        }
        CalendarProperty property;
        std::string_view component = path.text();
        if (path.lacks_levels()) cut(said_depth, kDepthCut);
        if (path.lacks_bytes()) cut(said_path, kPathCut);
        if (component.size() > path_allowance) {
            component = component.substr(0, static_cast<std::size_t>(path_allowance));
            cut(said_paths, kPathsCut);
        }
        path_allowance -= component.size();
        property.component = std::string(component);
        if (semi != std::string_view::npos) property.parameters = split_parameters(head.substr(semi + 1));
        if (name == "method" && result.method.empty()) result.method = value;
        property.name = std::move(name);
        property.value = std::move(value);
        result.properties.push_back(std::move(property));
    }
    return result;
}

}  // namespace tarnwick
