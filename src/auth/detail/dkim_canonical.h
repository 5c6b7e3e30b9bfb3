// The byte-level view DKIM works on: the raw message cut into raw header
// fields and body, and the simple and relaxed canonical forms of both. Pure
// functions over byte strings; none of them fails on malformed input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

struct RawHeaderField {
    std::string name;  // before the first colon, trimmed and lower-cased; empty without a colon
    std::string raw;   // as written, continuation lines joined by CRLF, no final CRLF
};

struct RawMessageSplit {
    std::vector<RawHeaderField> fields;
    std::string body;  // everything after the first empty line, lone LFs already CRLF
    std::vector<std::string> warnings;
};

// Every lone LF written as CRLF; CRLF and a lone CR (a byte of its line)
// stay as they are.
std::string normalize_line_endings(std::string_view bytes);
RawMessageSplit split_raw_message(std::string_view raw);

// The value after the first colon, folding undone and trimmed.
std::string unfold_header_value(std::string_view raw_field);
// `mode` "relaxed" (any letter case) selects relaxed, anything else simple.
std::string canonicalize_dkim_header(const RawHeaderField& field, std::string_view mode, bool with_crlf);
std::string canonicalize_dkim_body(std::string_view body, std::string_view mode);
// The field with its b= value cut out (the "=" and what follows the value stay).
std::string remove_dkim_signature_value(std::string_view raw_field);
std::string strip_folding_whitespace(std::string_view text);

bool is_relaxed_mode(std::string_view mode);

// The canonical body of a body whose lone LFs are already CRLF (as the split
// leaves it). Simple mode needs no copy: the canonical body is a prefix
// of the input, perhaps followed by one CRLF the input lacks.
struct CanonicalBody {
    bool relaxed = false;
    std::string storage;      // the canonical text in relaxed mode
    std::string_view source;  // simple mode: the input; its first `length` bytes
    std::size_t length = 0;
    bool add_crlf = false;    // simple mode: one CRLF follows those bytes

    std::string_view text() const { return relaxed ? std::string_view(storage) : source.substr(0, length); }
    std::size_t size() const { return relaxed ? storage.size() : length + (add_crlf ? 2 : 0); }
};
void canonicalize_normalized_body(std::string_view body, bool relaxed, CanonicalBody& out);

}  // namespace tarnwick
