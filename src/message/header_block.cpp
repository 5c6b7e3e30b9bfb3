// The RFC 5322 header block: where it ends, and how its lines become fields.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "message/detail/header_block.h"

namespace tarnwick {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_fold_space(char c) { return c == ' ' || c == '\t'; }

bool only_fold_space(std::string_view line) {
    for (char c : line) {
        if (!is_fold_space(c)) return false;
    }
    return true;
}

std::size_t find_byte(std::string_view text, std::size_t from, char byte) {
    if (from >= text.size()) return npos;
    const void* hit = std::memchr(text.data() + from, byte, text.size() - from);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : npos;
}

// The field being collected: its name, the rest of its first line, and its
// continuation lines (each still starting with its whitespace). Unfolding
// joins them as the folded CR LF + whitespace would unfold: one space in
// place of each break, the continuation's leading blanks dropped.
struct PendingField {
    bool open = false;
    std::string_view name;
    std::string_view first;
    std::vector<std::string_view> continuations;
};

void finish_header_field(PendingField& pending, std::vector<HeaderField>& fields, std::string& scratch) {
    if (!pending.open) return;
    pending.open = false;
    HeaderField field;
    field.name = std::string(trim_view(pending.name));
    if (pending.continuations.empty()) {
        field.raw_value = std::string(trim_view(pending.first));
    } else {
        scratch.assign(pending.first);
        for (std::string_view line : pending.continuations) {
            std::size_t skip = 0;
            while (skip < line.size() && is_fold_space(line[skip])) ++skip;
            scratch.push_back(' ');
            scratch.append(line.substr(skip));
        }
        field.raw_value = std::string(trim_view(scratch));
        pending.continuations.clear();
    }
    field.value = is_address_field(field.name) ? shown_address_value(field.raw_value)
                                               : decode_encoded_words(field.raw_value);
    fields.push_back(std::move(field));
}

// `only`, when not empty, is the one field name (ASCII case-insensitively)
// that is built; the other fields are only stepped over.
std::vector<HeaderField> scan_header_block(std::string_view block, std::vector<std::string>* warnings,
                                           std::uint64_t max_fields, bool& more, std::string_view only = {}) {
    std::vector<HeaderField> fields;
    more = false;
    PendingField pending;
    std::string scratch;
    // Whether the open field is one we build; fields past the cap are
    // tracked only so that continuation lines are attributed correctly.
    bool building = false;
    std::uint64_t seen = 0;
    bool white_line = false;

    auto complete = [&] {
        if (!pending.open) return;
        if (building) {
            finish_header_field(pending, fields, scratch);
        } else {
            pending.open = false;
            pending.continuations.clear();
        }
    };

    std::size_t pos = 0;
    const std::size_t n = block.size();
    while (pos < n) {
        const std::size_t lf = find_byte(block, pos, '\n');
        const std::size_t end = lf == npos ? n : lf;
        std::string_view line = block.substr(pos, end - pos);
        pos = lf == npos ? n : lf + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (is_fold_space(line.front())) {
            if (!pending.open) {
                if (warnings) add_warning(*warnings, "Orphaned header continuation line ignored");
            } else if (building) {
                pending.continuations.push_back(line);
            }
            // Obsolete folding (RFC 5322 section 4.2) lets a line of only
            // white space continue the section, so the lines after it are
            // read as fields. Many readers take such a line for the empty one
            // that ends the section, and relaxed DKIM body canonicalisation
            // hashes the two alike, so a signed part's body can be turned
            // into fields unseen: the section says so, once.
            if (!white_line && only_fold_space(line)) {
                white_line = true;
                if (warnings) add_warning(*warnings, "Header section continues through a line of only white space");
            }
            continue;
        }
        complete();
        const std::size_t colon = line.find(':');
        if (colon == npos || colon == 0) {
            if (warnings) add_warning(*warnings, "Malformed header line without a field name and colon");
            continue;
        }
        pending.open = true;
        ++seen;
        building = seen <= max_fields;
        if (!building) more = true;
        pending.name = line.substr(0, colon);
        if (!only.empty() && !iequals(trim_view(pending.name), only)) building = false;
        pending.first = line.substr(colon + 1);
    }
    complete();
    return fields;
}

}  // namespace

HeaderBodySplit split_header_body(std::string_view entity) {
    HeaderBodySplit out;
    split_header_body_within(entity, entity.size(), out);
    return out;
}

bool split_header_body_within(std::string_view entity, std::uint64_t max_header_bytes, HeaderBodySplit& out) {
    const std::size_t n = entity.size();
    out.header = entity;
    out.body = std::string_view();
    // The next CR and LF at or after the scan position, found with memchr and
    // reused until the scan passes them.
    std::size_t next_cr = find_byte(entity, 0, '\r');
    std::size_t next_lf = find_byte(entity, 0, '\n');
    std::size_t p = 0;
    while (p < n) {
        // Every header block found from here on is at least p bytes long.
        if (p > max_header_bytes) return false;
        if (next_cr != npos && next_cr < p) next_cr = find_byte(entity, p, '\r');
        if (next_lf != npos && next_lf < p) next_lf = find_byte(entity, p, '\n');
        const std::size_t brk = next_cr < next_lf ? next_cr : next_lf;
        if (brk == npos) break;
        const std::size_t width = (entity[brk] == '\r' && brk + 1 < n && entity[brk + 1] == '\n') ? 2 : 1;
        if (brk == p) {
            out.header = entity.substr(0, p);
            out.body = entity.substr(p + width);
            return true;
        }
        p = brk + width;
    }
    return n <= max_header_bytes;
}

std::vector<HeaderField> parse_header_block(std::string_view block, std::vector<std::string>* warnings) {
    bool more = false;
    return scan_header_block(block, warnings, UINT64_MAX, more);
}

std::vector<HeaderField> parse_header_block(std::string_view block, std::vector<std::string>* warnings,
                                            std::uint64_t max_fields, bool& more) {
    return scan_header_block(block, warnings, max_fields, more);
}

std::vector<HeaderField> header_section_fields(std::string_view raw_message, FieldName name) {
    const HeaderBodySplit split = split_header_body(raw_message);
    bool more = false;
    return scan_header_block(split.header, nullptr, UINT64_MAX, more, name.text());
}

namespace {

// Where a field line's trimmed name begins, or npos when the line names no
// field held once: a continuation line, a line without a colon (or with one
// first), a name that is not all printable ASCII (RFC 5322 ftext: no reader
// takes a line break inside a name for one) and a name outside
// `is_single_field` are passed over.
std::size_t single_field_name_at(std::string_view line, std::size_t line_start, std::string_view& name) {
    if (line.empty() || is_fold_space(line.front())) return npos;
    const std::size_t colon = line.find(':');
    if (colon == npos || colon == 0) return npos;
    name = trim_view(line.substr(0, colon));
    for (const char c : name) {
        if (c <= ' ' || c > '~') return npos;
    }
    if (!is_single_field(name)) return npos;
    return line_start + static_cast<std::size_t>(name.data() - line.data());
}

// The copies of single fields in one reading of the header section: CRLF
// always ends a line, a lone CR or a lone LF as the reading says; the first
// empty line ends the section. `visit` takes each copy's name offset and name.
template <class Visit>
void single_fields_when_lines_end(std::string_view raw, const LineEndReading& reading, Visit&& visit) {
    const bool at_cr = reading.at_lone_cr;
    const bool at_lf = reading.at_lone_lf;
    const std::string_view breaks = at_lf ? "\r\n" : "\r";
    std::size_t pos = 0;
    const std::size_t n = raw.size();
    while (pos < n) {
        std::size_t end = pos;
        std::size_t width = 0;
        for (;;) {
            end = raw.find_first_of(breaks, end);
            if (end == npos) {
                end = n;
                break;
            }
            if (raw[end] == '\r' && end + 1 < n && raw[end + 1] == '\n') {
                width = 2;
                break;
            }
            // A lone CR, or a lone LF (a CR-only reading finds none).
            if (raw[end] == '\r' ? at_cr : at_lf) {
                width = 1;
                break;
            }
            ++end;
        }
        const std::string_view line = raw.substr(pos, end - pos);
        if (line.empty()) break;
        std::string_view name;
        const std::size_t at = single_field_name_at(line, pos, name);
        if (at != npos) visit(at, name);
        pos = end + width;
    }
}

}  // namespace

std::string_view line_ends_text(LineEnds reading) {
    for (const LineEndReading& row : kLineEndReadings) {
        if (row.reading == reading) return row.text;
    }
    return {};
}

std::string hidden_field_text(const HiddenField& field) {
    return "A reader ending lines at " + std::string(line_ends_text(field.reading)) + " sees a " + field.name +
           " field this parser does not";
}

std::vector<HiddenField> hidden_single_fields(std::string_view raw_message) {
    // The parser's own reading: the section split_header_body ends, cut at
    // LF with the CR before it dropped, as scan_header_block reads it.
    std::vector<std::size_t> parsed;  // name offsets, ascending
    const std::string_view block = split_header_body(raw_message).header;
    for (std::size_t pos = 0; pos < block.size();) {
        const std::size_t lf = find_byte(block, pos, '\n');
        const std::size_t end = lf == npos ? block.size() : lf;
        std::string_view line = block.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view name;
        const std::size_t at = single_field_name_at(line, pos, name);
        if (at != npos) parsed.push_back(at);
        pos = end + 1;
    }
    // A copy is the parser's when its name begins where a name the parser
    // reads begins: two readings that start a line at the same byte name
    // the same field there, since the shorter line holds the first colon.
    std::vector<HiddenField> hidden;
    std::unordered_set<std::string> named;  // lower-cased
    for (const LineEndReading& reading : kLineEndReadings) {
        single_fields_when_lines_end(raw_message, reading, [&](std::size_t at, std::string_view name) {
            if (std::binary_search(parsed.begin(), parsed.end(), at)) return;
            // An earlier reading, or a copy above, named it.
            if (!named.insert(ascii_lower(name)).second) return;
            hidden.push_back(HiddenField{std::string(name), reading.reading, at});
        });
    }
    std::sort(hidden.begin(), hidden.end(),
              [](const HiddenField& a, const HiddenField& b) { return a.offset < b.offset; });
    return hidden;
}

}  // namespace tarnwick
