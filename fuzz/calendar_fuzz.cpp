// Arbitrary text through the iCalendar reader, checked against a plain model
// that keeps the whole component stack and joins it for every property.
// Within the depth, path and total caps the results are identical; beyond
// them each component is a prefix of the model's, the result is truncated and
// each cap that cut a recorded path has said so once.
//
// Input: byte 0 picks the byte limit and whether the part carries a method
// parameter, the rest is the calendar text.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/detail/calendar_analysis.h"

namespace tarnwick {
namespace {

[[noreturn]] void fail(int line) {
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
}
// A macro, so that __LINE__ is the line of the failed check and not one inside a helper.
#define require(condition) ((condition) ? void(0) : fail(__LINE__))

// Undoes backslash escapes in one pass. An unknown escape keeps both characters and a lone
// backslash at the end stays, so `a\,b\x` becomes `a,b\x`.
std::string model_decode(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            out.push_back(raw[i]);
            continue;
        }
        const char next = raw[++i];
        if (next == ',' || next == ';' || next == '\\') {
            out.push_back(next);
        } else if (next == 'n' || next == 'N') {
            out.push_back('\n');
        } else {
            out.push_back('\\');
            out.push_back(next);
        }
    }
    return out;
}

// Builds the expected result with full, uncut component paths, while the caps only decide the
// warnings. `depths` gets one entry per property, in step with `r.properties`, because a path
// cannot tell its depth: a component name may itself hold a slash.
CalendarPartResult model(const MimePart& part, std::uint64_t max_bytes, std::vector<std::size_t>& depths) {
    CalendarPartResult r;
    r.part_id = part.id;
    r.method = parameter_value(part.content_type, "method");
    std::string text = part.text;
    // The cut comes before the line splitting, so the last line may be only a part of the original
    // one.
    if (text.size() > max_bytes) {
        r.truncated = true;
        add_warning(r.warnings, "Calendar input was truncated at the configured byte limit");
        text.resize(max_bytes);
    }
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t lf = text.find('\n', pos);
        if (lf == std::string::npos) lf = text.size();
        std::string line = text.substr(pos, lf - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            // An empty line keeps its place, so a folded line after it continues the empty line
            // and not the one before. `A:1`, an empty line and ` B:2` give `A:1` and `B:2`.
            lines.emplace_back();
        } else if ((line[0] == ' ' || line[0] == '\t') && !lines.empty()) {
            lines.back() += line.substr(1);
        } else {
            // A first line that starts with a blank also lands here, blank included, as there is
            // nothing to continue.
            lines.push_back(line);
        }
        pos = lf + 1;
    }
    std::vector<std::string> stack;
    // One allowance shared by the paths of all properties, equal to the byte limit.
    std::uint64_t path_allowance = max_bytes;
    bool said_depth = false;
    bool said_path = false;
    bool said_paths = false;
    const auto say = [&r](bool& said, const char* warning) {
        if (!said) add_warning(r.warnings, warning);
        said = true;
    };
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            add_warning(r.warnings, "Ignored iCalendar line without ':' separator");
            continue;
        }
        const std::string head = line.substr(0, colon);
        const std::string value = model_decode(line.substr(colon + 1));
        const std::size_t semi = head.find(';');
        const std::string name = ascii_lower(head.substr(0, semi));
        if (name == "begin") {
            stack.push_back(ascii_lower(value));
            if (iequals(value, "vevent")) ++r.event_count;
            continue;
        }
        if (name == "end") {
            // Closes the innermost component whatever name the line gives; with nothing open it is
            // ignored.
            if (!stack.empty()) stack.pop_back();
            continue;
        }
        CalendarProperty p;
        for (std::size_t i = 0; i < stack.size(); ++i) p.component += (i ? "/" : "") + stack[i];
        // The path as the caps leave it, cut first by depth and then by length. It is used for the
        // warnings and the allowance and is never stored.
        std::string visible;
        for (std::size_t i = 0; i < stack.size() && i < kMaxCalendarComponentDepth; ++i)
            visible += (i ? "/" : "") + stack[i];
        if (stack.size() > kMaxCalendarComponentDepth)
            say(said_depth, "Calendar component depth exceeds limit of 64; deeper components were left out of the path");
        if (visible.size() > kMaxCalendarComponentPathBytes) {
            say(said_path, "Calendar component path exceeds limit of 1024 bytes; longer paths were cut");
            visible.resize(kMaxCalendarComponentPathBytes);
        }
        // With a limit of 32 and 9-byte paths, three properties leave 5 bytes and the fourth sets
        // off this warning.
        if (visible.size() > path_allowance)
            say(said_paths, "Calendar component paths exceed configured limit; later component paths were cut");
        // The minimum stops the unsigned allowance from wrapping below zero; once used up it stays
        // at 0.
        path_allowance -= std::min<std::uint64_t>(visible.size(), path_allowance);
        p.name = name;
        p.value = value;
        if (semi != std::string::npos) {
            std::string params = head.substr(semi + 1);
            std::size_t start = 0;
            while (true) {
                const std::size_t next = params.find(';', start);
                const std::string seg = params.substr(start, next == std::string::npos ? std::string::npos : next - start);
                const std::size_t eq = seg.find('=');
                if (eq == std::string::npos) {
                    // A parameter without an equals sign gets an empty value, and a trailing
                    // semicolon yields one with an empty name too.
                    p.parameters.push_back({ascii_lower(seg), ""});
                } else {
                    p.parameters.push_back({ascii_lower(seg.substr(0, eq)), seg.substr(eq + 1)});
                }
                if (next == std::string::npos) break;
                start = next + 1;
            }
        }
        // The content type's parameter wins; otherwise the first METHOD property with a value
        // does, at any depth.
        if (name == "method" && r.method.empty()) r.method = value;
        r.properties.push_back(p);
        depths.push_back(stack.size());
    }
    return r;
}

}  // namespace
}  // namespace tarnwick

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnwick;
    if (size == 0) return 0;
    // The small limits make the byte and total path caps reachable with short inputs; 0 leaves no
    // text to read at all.
    static constexpr std::uint64_t kByteLimits[4] = {4194304, 0, 32, 2048};
    AnalysisOptions options;
    options.max_calendar_bytes = kByteLimits[data[0] & 3];
    MimePart part("3.1");
    part.content_type.value = "text/calendar";
    // Independent of the two bits that pick the limit: a first byte of 5 gives limit 0 with the
    // parameter present.
    if ((data[0] & 4) != 0) part.content_type.parameters.push_back({"Method", "REQUEST"});
    part.text.assign(reinterpret_cast<const char*>(data) + 1, size - 1);

    const CalendarPartResult result = analyze_calendar_part(part, options);
    std::vector<std::size_t> depths;
    const CalendarPartResult expected = model(part, options.max_calendar_bytes, depths);

    require(result.part_id == expected.part_id && result.method == expected.method);
    // Warnings are compared as a whole, so the model has to add them in the same order as the
    // reader.
    require(result.event_count == expected.event_count && result.warnings == expected.warnings);
    require(result.properties.size() == expected.properties.size());
    std::uint64_t total = 0;
    bool any_cut = false;
    for (std::size_t i = 0; i < result.properties.size(); ++i) {
        const CalendarProperty& a = result.properties[i];
        const CalendarProperty& b = expected.properties[i];
        require(a.name == b.name && a.value == b.value && a.parameters == b.parameters);
        // Holds for every property, cut or not: a cap may shorten a path but never change what is
        // left of it.
        require(a.component.size() <= b.component.size() &&
                b.component.compare(0, a.component.size(), a.component) == 0);
        // Adds the uncut length, which is never less than what the model charges. A 1500-byte path
        // counts 1500 here but takes at most 1024 from the allowance, so `within` may turn false
        // early, and then only the prefix check applies.
        total += b.component.size();
        const bool within = depths[i] <= kMaxCalendarComponentDepth &&
                            b.component.size() <= kMaxCalendarComponentPathBytes && total <= options.max_calendar_bytes;
        if (within) require(a.component == b.component);
        if (a.component != b.component) any_cut = true;
    }
    // Works in both directions: a shortened path must set the flag, and the flag needs a shortened
    // path or text over the byte limit.
    require(result.truncated == (expected.truncated || any_cut));
    return 0;
}
