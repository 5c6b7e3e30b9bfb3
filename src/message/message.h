// The message model and parser: header block, structured values, encoded
// words, transfer decoding, charsets and the MIME tree.
//
// A ParsedMessage owns the raw bytes and the decoded copies of the leaves that
// needed decoding; every part refers to its bytes through a ByteSlice (a
// storage number, not an address), so the message can be moved freely.
//
// Trees can be very deep (the nesting limit is the user's choice), so nothing
// here walks them recursively: destruction, copying, the parser and the
// lookups all use explicit work lists and never grow the call stack with the
// depth of the tree.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "message/decoders.h"
#include "util/util.h"

namespace tarnwick {

struct ParserLimits {
    std::uint64_t max_message_bytes = 268435456;
    std::uint64_t max_parts = 10000;
    std::uint64_t max_depth = 64;
    std::uint64_t max_header_bytes = 4194304;
    std::uint64_t max_part_decoded_bytes = 67108864;
    std::uint64_t max_total_decoded_bytes = 134217728;
    std::uint64_t max_presentation_bytes = 1048576;
    std::uint64_t max_line_bytes = 65536;
    std::uint64_t max_header_count = 1000;
    bool compute_digests = true;
    // Speed only, never the results: the threads (the caller's included)
    // that may hash the slices of one message of at least
    // `parallel_digest_bytes`; smaller slices are hashed where they are met.
    unsigned digest_threads = 1;
    std::uint64_t parallel_digest_bytes = 1048576;
};

// One header field of a message or MIME entity.
struct HeaderField {
    std::string name;       // as written, ends trimmed, case kept; never empty
    std::string raw_value;  // unfolded and trimmed, encoded words as written
    std::string value;      // raw_value with RFC 2047 words decoded to UTF-8
    bool operator==(const HeaderField&) const = default;
};

// A run of bytes held by a ParsedMessage: storage 0 is `raw`, storage k
// (k >= 1) is element k (1-based) of `decoded_contents`.
struct ByteSlice {
    std::int32_t storage = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const ByteSlice&) const = default;
};

// Everything a part holds but its children: the part's copy copies these
// whole (their own defaulted copy), so a field added here is never left
// behind by a copy. A part's own members are this and its children only.
struct MimePartFields {
    std::string id;
    std::vector<HeaderField> headers;
    StructuredHeaderValue content_type;  // value "text/plain", no parameters
    std::string disposition;
    std::string transfer_encoding = "7bit";
    std::string filename;
    std::string charset;
    ByteSlice raw;
    ByteSlice decoded;
    bool decode_truncated = false;
    std::string text;
    std::string raw_sha256;
    std::string decoded_sha256;
    bool malformed = false;
    std::vector<std::string> warnings;
    bool operator==(const MimePartFields&) const = default;
};

struct MimePart : MimePartFields {
    std::vector<MimePart> children;

    MimePart() = default;
    explicit MimePart(std::string part_id) { id = std::move(part_id); }
    // Copying and destroying walk the subtree with a work list.
    MimePart(const MimePart& other);
    MimePart& operator=(const MimePart& other);
    MimePart(MimePart&&) noexcept = default;
    MimePart& operator=(MimePart&& other) noexcept;
    ~MimePart();
};

struct ParsedMessage {
    // Its warnings are already at the head of `warnings`, so they stay empty here.
    Provenance provenance;
    std::uint64_t raw_size = 0;
    std::string raw_sha256;
    std::string raw;
    // A deque: its elements never move when it grows, and the parser keeps a
    // view into the newest element while it appends further ones.
    std::deque<std::string> decoded_contents;
    std::vector<HeaderField> headers;
    MimePart root{"0"};
    std::vector<std::string> warnings;
};

// The bytes a slice designates: empty when the offset lies beyond its storage
// (or the storage does not exist), cut at the storage's end.
std::string_view slice_view(const ParsedMessage& message, const ByteSlice& slice);

// ---- The walk of a part tree ----
// The one walk of a part and its subtree, in pre-order and without recursion
// (the depth is the user's limit, not the stack's). `enter(part, depth,
// sibling)` is called when a part is reached: depth 0 is `root`, `sibling`
// the part's position among its parent's children. `leave(part, depth)` is
// called once the part's whole subtree is done. An `enter` that returns bool
// ends the walk by returning false; nothing is left then.
template <class Enter, class Leave>
void walk_mime_tree(const MimePart& root, Enter&& enter, Leave&& leave) {
    const auto reach = [&enter](const MimePart& part, std::size_t depth, std::size_t sibling) {
        if constexpr (std::is_same_v<decltype(enter(part, depth, sibling)), bool>) {
            return enter(part, depth, sibling);
        } else {
            enter(part, depth, sibling);
            return true;
        }
    };
    struct Open {
        const MimePart* part;
        std::size_t next_child;
    };
    std::vector<Open> open;
    if (!reach(root, 0, 0)) return;
    open.push_back({&root, 0});
    while (!open.empty()) {
        Open& top = open.back();
        if (top.next_child < top.part->children.size()) {
            const std::size_t sibling = top.next_child++;
            const MimePart& child = top.part->children[sibling];
            if (!reach(child, open.size(), sibling)) return;
            open.push_back({&child, 0});  // `top` is not used past this point
            continue;
        }
        leave(*top.part, open.size() - 1);
        open.pop_back();
    }
}
// The walk for callers with nothing to do on the way back up.
template <class Enter>
void walk_mime_tree(const MimePart& root, Enter&& enter) {
    walk_mime_tree(root, std::forward<Enter>(enter), [](const MimePart&, std::size_t) {});
}

// ---- The header fields read by name ----
// Every field the program looks up by name, and the fields a message holds
// at most once (RFC 5322 section 3.6, MIME-Version). A field held once is
// read from one copy, the first, as the parser and the reports take it; so a
// copy added above it is what a reader is shown, and a DKIM signature that
// covers fewer copies than the message holds does not cover what is shown.
// Lookups by name take a key that only a name of this table makes, checked as
// the call is compiled: a field read by name cannot be missing here.
struct NamedField {
    std::string_view name;  // as the reports write it
    bool once;              // held at most once; false: each copy is read
};
inline constexpr NamedField kNamedFields[] = {
    {"Date", true},
    {"From", true},
    {"Sender", true},
    {"Reply-To", true},
    {"To", true},
    {"Cc", true},
    {"Bcc", true},
    {"Message-ID", true},
    {"In-Reply-To", true},
    {"References", true},
    {"Subject", true},
    {"MIME-Version", true},
    {"Content-Type", true},
    {"Content-Transfer-Encoding", true},
    {"Content-Disposition", true},
    {"Authentication-Results", false},
    {"Received-SPF", false},
    {"DKIM-Signature", false},
};

inline constexpr std::size_t kNoNamedField = sizeof(kNamedFields) / sizeof(kNamedFields[0]);

// The row of the table that names `name` (ASCII case-insensitively), or
// kNoNamedField.
constexpr std::size_t named_field_row(std::string_view name) {
    for (std::size_t row = 0; row < kNoNamedField; ++row) {
        const std::string_view known = kNamedFields[row].name;
        if (known.size() != name.size()) continue;
        std::size_t i = 0;
        while (i < name.size() && ascii_lower_byte(static_cast<unsigned char>(known[i])) ==
                                      ascii_lower_byte(static_cast<unsigned char>(name[i]))) {
            ++i;
        }
        if (i == name.size()) return row;
    }
    return kNoNamedField;
}

// A name of the table, as a lookup key. `Single` keys take only fields held
// once: a lookup that reads one copy must be of such a field.
template <bool Single>
class FieldKey {
public:
    template <std::size_t N>
    consteval FieldKey(const char (&name)[N]) : row_(named_field_row(std::string_view(name, N - 1))) {
        // Not a constant expression, so the call does not compile.
        if (row_ == kNoNamedField) throw "a header field read by name must be a row of kNamedFields";
        if (Single && !kNamedFields[row_].once) throw "only a field held once may be read from one copy";
    }
    constexpr std::string_view text() const { return kNamedFields[row_].name; }

private:
    std::size_t row_;
};
using FieldName = FieldKey<false>;        // any field of the table
using SingleFieldName = FieldKey<true>;  // a field held once

// Whether a message holds this field at most once, so that one copy stands
// for it: a field the table marks so, or any Content-* field, each of which
// describes the one content of its entity (RFC 2045 section 9) - the parser
// reads some, the reports show all, and a second copy would contradict the
// first. ASCII case-insensitive.
bool is_single_field(std::string_view name);
// Whether a field's name is `field`'s, ASCII case-insensitively.
bool field_is(std::string_view name, FieldName field);

// ---- Lookups (read-only; iterative, whatever the depth of the tree) ----
std::uint64_t count_mime_parts(const MimePart& part);
std::uint64_t count_attachments(const MimePart& part);
// Appends the part and its whole subtree in pre-order.
void flatten_mime_parts(const MimePart& part, std::vector<const MimePart*>& out);
// First node in pre-order whose id equals `id` byte for byte; null when none.
const MimePart* find_part_by_id(const MimePart& part, std::string_view id);
// First field whose name equals `name` ignoring ASCII case; null when none.
const HeaderField* find_header(const std::vector<HeaderField>& headers, SingleFieldName name);
std::vector<const HeaderField*> find_headers(const std::vector<HeaderField>& headers, FieldName name);
// Every field of this name in the message's own header section, whatever
// the header count limit kept: a count, or a field past the limit, that a
// verdict must not miss. Only these fields are built.
std::vector<HeaderField> header_section_fields(std::string_view raw_message, FieldName name);
// The ways a reader may end the lines of a header section: at CRLF only, or
// also at a lone LF (as this parser cuts its lines), at a lone CR, or at
// both (as Python's email does). Each reading ends the section at its first
// empty line.
enum class LineEnds { crlf_only, lone_lf, lone_cr, lone_cr_or_lf };
struct LineEndReading {
    LineEnds reading;
    std::string_view text;  // as warnings name it, after "ending lines at"
    bool at_lone_cr;
    bool at_lone_lf;
};
inline constexpr LineEndReading kLineEndReadings[] = {
    {LineEnds::crlf_only, "CRLF only", false, false},
    {LineEnds::lone_lf, "a lone LF", false, true},
    {LineEnds::lone_cr, "a lone CR", true, false},
    {LineEnds::lone_cr_or_lf, "a lone CR or LF", true, true},
};
std::string_view line_ends_text(LineEnds reading);
// A copy of a field held once (`is_single_field`) that a reading of the
// header section's line ends shows and this parser does not read: a reader
// that splits lines otherwise shows it, where the parser, the report and a
// DKIM signature read another copy, or none, or the line it hides in.
struct HiddenField {
    std::string name;     // as the reading writes it, trimmed
    LineEnds reading;     // the first of kLineEndReadings that shows such a copy
    std::size_t offset;   // where that copy's name begins in the raw message
};
// One entry per such field name (ASCII case-insensitively), in the order of
// their offsets.
std::vector<HiddenField> hidden_single_fields(std::string_view raw_message);
// "A reader ending lines at a lone CR sees a Subject field this parser does
// not", with the entry's reading and name.
std::string hidden_field_text(const HiddenField& field);
// The decoded value of the message's first field of this name; empty when
// none.
std::string first_header_value(const ParsedMessage& message, SingleFieldName name);

bool is_calendar(const MimePart& part);
bool is_multipart(const MimePart& part);
bool is_attachment(const MimePart& part);
bool is_embedded_message(const MimePart& part);
bool is_inline(const MimePart& part);

// ---- RFC 5322 addresses ----
// One addr-spec as written: the local part's words and the domain's atoms
// each joined by dots (CFWS left out), or a domain literal with its brackets.
struct AddrSpec {
    std::string local_part;
    std::string domain;
    bool operator==(const AddrSpec&) const = default;
};
struct AddressListReading {
    bool valid = false;  // the whole value is an address-list
    // Every addr-spec of a valid list in order, group members included
    // (route domains, display names and comments are none); empty otherwise.
    std::vector<AddrSpec> addresses;
    std::size_t stopped_at = 0;  // the first byte the grammar could not take; the size when valid
};
// Reads an address field's value (unfolded, encoded words as written) by the
// address-list grammar with its obsolete forms and RFC 6854 groups.
AddressListReading read_address_list(std::string_view value);
// The domain each '@' of a value names, wherever it stands (angle brackets,
// comments, quoted strings): the text after it up to a blank, a special or
// the end, with comments and blanks beside its dots left out; lower-cased,
// in order.
std::vector<std::string> domains_named_by_at_signs(std::string_view value);
// Whether a field holds addresses (RFC 5322 sections 3.6.2, 3.6.3, 3.6.6).
bool is_address_field(std::string_view name);
// The decoded value of an address field: encoded words are decoded only in a
// phrase or a comment (RFC 2047 section 5), a decoded phrase that is no
// plain run of atoms is shown as a quoted-string, and a value that does not
// parse is shown as written; so the shown value reads as the same addresses.
std::string shown_address_value(std::string_view raw_value);

// ---- The parser ----
// Takes over `raw` (storage 0) and, once the message is parsed, `provenance`,
// whose warnings open the message's list; when the parse throws, `provenance`
// is left as it was, for the error record. Malformed mail becomes warnings;
// only the hard limits throw std::runtime_error with the user's text:
// "Message exceeds configured maximum size", "Message header block exceeds
// configured maximum size", "MIME nesting exceeds configured maximum depth",
// "MIME part count exceeds configured maximum", "MIME header block exceeds
// configured maximum size".
ParsedMessage parse_message(const ParserLimits& limits, std::string raw, Provenance&& provenance);
// A message that no source handed over: a single message named `source`.
inline ParsedMessage parse_message(const ParserLimits& limits, std::string raw, std::string source) {
    return parse_message(limits, std::move(raw), Provenance{.source = std::move(source)});
}

}  // namespace tarnwick
