// The copies of fields held once that another reading of the line ends shows
// and the parser does not, against a plain model: each reading cuts the
// section into lines one byte at a time, the parser's own reading is cut
// at LF up to the first line that begins with a line end, and a copy is
// hidden when no parser field name begins at its byte. The model must name
// the same fields, readings and offsets on every input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "message/message.h"

namespace {

using namespace tarnwick;

void require(bool condition) {
    if (!condition) std::abort();
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool held_once(std::string_view name) {
    const std::string folded = lower(name);
    for (const NamedField& row : kNamedFields) {
        if (lower(row.name) == folded) return row.once;
    }
    return folded.rfind("content-", 0) == 0;
}

struct Copy {
    std::size_t at;
    std::string name;
};

// The field named by a line starting at `start`, if it is one held once.
bool field_of(std::string_view raw, std::size_t start, std::size_t end, Copy& copy) {
    const std::string_view line = raw.substr(start, end - start);
    if (line.empty() || line[0] == ' ' || line[0] == '\t') return false;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::size_t a = 0;
    std::size_t b = colon;
    while (a < b && blank(line[a])) ++a;
    while (b > a && blank(line[b - 1])) --b;
    if (a == b) return false;
    for (std::size_t i = a; i < b; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 33 || c > 126) return false;
    }
    copy.at = start + a;
    copy.name = std::string(line.substr(a, b - a));
    return held_once(copy.name);
}

std::vector<Copy> reading_copies(std::string_view raw, bool at_cr, bool at_lf) {
    std::vector<Copy> copies;
    std::size_t start = 0;
    std::size_t i = 0;
    while (start < raw.size()) {
        std::size_t width = 0;
        for (i = start; i < raw.size(); ++i) {
            if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
                width = 2;
            } else if ((raw[i] == '\r' && at_cr) || (raw[i] == '\n' && at_lf)) {
                width = 1;
            }
            if (width != 0) break;
        }
        if (i == start) break;  // the empty line
        Copy copy;
        if (field_of(raw, start, i, copy)) copies.push_back(copy);
        start = i + width;
    }
    return copies;
}

std::vector<std::size_t> parser_offsets(std::string_view raw) {
    // The section ends at the first line start that holds a CR or an LF,
    // lines starting at 0 and after every CR LF, lone CR and lone LF.
    std::size_t end = raw.size();
    for (std::size_t p = 0; p < raw.size(); ++p) {
        const bool line_start = p == 0 || raw[p - 1] == '\n' || (raw[p - 1] == '\r' && raw[p] != '\n');
        if (line_start && (raw[p] == '\r' || raw[p] == '\n')) {
            end = p;
            break;
        }
    }
    std::vector<std::size_t> offsets;
    for (std::size_t start = 0; start < end;) {
        std::size_t stop = start;
        while (stop < end && raw[stop] != '\n') ++stop;
        std::size_t content = stop;
        if (content > start && raw[content - 1] == '\r') --content;
        Copy copy;
        if (field_of(raw, start, content, copy)) offsets.push_back(copy.at);
        start = stop + 1;
    }
    return offsets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 8192) return 0;
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const std::vector<std::size_t> parsed = parser_offsets(raw);
    std::vector<HiddenField> model;
    std::set<std::string> named;
    // The readings in their order, as the model knows them.
    const struct {
        LineEnds reading;
        bool at_cr;
        bool at_lf;
    } readings[] = {{LineEnds::crlf_only, false, false},
                    {LineEnds::lone_lf, false, true},
                    {LineEnds::lone_cr, true, false},
                    {LineEnds::lone_cr_or_lf, true, true}};
    for (const auto& reading : readings) {
        for (const Copy& copy : reading_copies(raw, reading.at_cr, reading.at_lf)) {
            if (std::find(parsed.begin(), parsed.end(), copy.at) != parsed.end()) continue;
            if (!named.insert(lower(copy.name)).second) continue;
            model.push_back(HiddenField{copy.name, reading.reading, copy.at});
        }
    }
    std::sort(model.begin(), model.end(), [](const HiddenField& a, const HiddenField& b) { return a.offset < b.offset; });

    const std::vector<HiddenField> hidden = hidden_single_fields(raw);
    require(hidden.size() == model.size());
    for (std::size_t k = 0; k < hidden.size(); ++k) {
        require(hidden[k].name == model[k].name);
        require(hidden[k].reading == model[k].reading);
        require(hidden[k].offset == model[k].offset);
        require(raw.substr(hidden[k].offset, hidden[k].name.size()) == hidden[k].name);
    }
    return 0;
}
