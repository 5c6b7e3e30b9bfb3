// The RFC 5322 header block: where it ends, and how its lines become fields.
#include <algorithm>
#include <cstring>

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

// The fields named `name` in one reading of the header section: CRLF always
// ends a line, a lone CR or a lone LF when asked; the first empty line ends
// the section. Continuation lines and lines without a colon name no field.
std::size_t fields_named_when_lines_end(std::string_view raw, std::string_view name, bool at_cr, bool at_lf) {
    std::size_t count = 0;
    std::size_t pos = 0;
    const std::size_t n = raw.size();
    while (pos < n) {
        std::size_t end = pos;
        std::size_t width = 0;
        for (; end < n; ++end) {
            const char c = raw[end];
            if (c == '\r' && end + 1 < n && raw[end + 1] == '\n') {
                width = 2;
                break;
            }
            if ((c == '\r' && at_cr) || (c == '\n' && at_lf)) {
                width = 1;
                break;
            }
        }
        const std::string_view line = raw.substr(pos, end - pos);
        if (line.empty()) break;
        pos = end + width;
        if (is_fold_space(line.front())) continue;
        const std::size_t colon = line.find(':');
        if (colon != npos && iequals(trim_view(line.substr(0, colon)), name)) ++count;
    }
    return count;
}

}  // namespace

std::size_t most_fields_named(std::string_view raw_message, FieldName name) {
    std::size_t most = 0;
    for (const bool at_cr : {false, true}) {
        for (const bool at_lf : {false, true}) {
            most = std::max(most, fields_named_when_lines_end(raw_message, name.text(), at_cr, at_lf));
        }
    }
    return most;
}

}  // namespace tarnwick
