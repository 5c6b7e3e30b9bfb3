// The JSON writer, and the message and part records. Records are streamed
// token by token into the caller's buffer; nothing is held as a tree.

#include <charconv>

#include "report/detail/records.h"

namespace tarnwick {
namespace {

// A ready-made run of blanks that newline_indent copies from in slices. Its length only sets how
// many appends a deep indent takes, not how deep it can go.
constexpr std::string_view kSpaces = "                                                                ";

// Headers form an array of pairs rather than an object keyed by name, so repeated names and their
// order survive.
void write_headers(JsonWriter& writer, const std::vector<HeaderField>& headers, bool raw_headers) {
    writer.begin_array();
    for (const HeaderField& field : headers) {
        writer.begin_object();
        writer.key("name");
        writer.string(field.name);
        writer.key("value");
        writer.string(field.value);
        // Without the option the key is left out entirely, not written as an empty string.
        if (raw_headers) {
            writer.key("raw_value");
            writer.string(field.raw_value);
        }
        writer.end_object();
    }
    writer.end_array();
}

// Everything of a part object up to and including the opening bracket of its
// "children" array.
void open_part(JsonWriter& writer, const MimePart& part, const ReportOptions& options) {
    writer.begin_object();
    writer.key("id");
    writer.string(part.id);
    writer.key("mime_type");
    writer.string(part.content_type.value);
    writer.key("transfer_encoding");
    writer.string(part.transfer_encoding);
    writer.key("charset");
    writer.string(part.charset);
    writer.key("disposition");
    writer.string(part.disposition);
    writer.key("filename");
    writer.string(part.filename);
    writer.key("raw_size");
    writer.number(part.raw.length);
    writer.key("decoded_size");
    writer.number(part.decoded.length);
    // Both digests come or go together, under the same option that governs the message-level
    // raw_sha256.
    if (options.include_digests) {
        writer.key("raw_sha256");
        writer.string(part.raw_sha256);
        writer.key("decoded_sha256");
        writer.string(part.decoded_sha256);
    }
    writer.key("attachment");
    writer.boolean(is_attachment(part));
    writer.key("inline");
    writer.boolean(is_inline(part));
    writer.key("embedded_message");
    writer.boolean(is_embedded_message(part));
    writer.key("calendar");
    writer.boolean(is_calendar(part));
    writer.key("malformed");
    writer.boolean(part.malformed);
    writer.key("decode_truncated");
    writer.boolean(part.decode_truncated);
    writer.key("warnings");
    writer.strings(part.warnings);
    if (options.body_preview) {
        writer.key("preview");
        writer.string(part_preview_text(part, options.preview_bytes));
    }
    // Object and array are left open on purpose. The children are written into the array by later
    // calls, and the leave callback in write_parts closes both.
    writer.key("children");
    writer.begin_array();
}

// The first callback opens a part and the second closes it, so parts visited in between become its
// children. The nesting lives in the writer's own stack, which is why the depth arguments go
// unused.
void write_parts(JsonWriter& writer, const MimePart& root, const ReportOptions& options) {
    walk_mime_tree(
        root, [&](const MimePart& part, std::size_t, std::size_t) { open_part(writer, part, options); },
        [&](const MimePart&, std::size_t) {
            // Reverse order of opening: the "children" array first, then the part object around
            // it.
            writer.end_array();
            writer.end_object();
        });
}

}  // namespace

void JsonWriter::newline_indent(std::size_t level) {
    out_.push_back('\n');
    // Two spaces a level, so level 3 appends 6. An indent longer than kSpaces is built from
    // several slices, and level 0 leaves just the line feed.
    for (std::size_t left = level * 2; left > 0;) {
        const std::size_t now = left < kSpaces.size() ? left : kSpaces.size();
        out_.append(kSpaces.substr(0, now));
        left -= now;
    }
}

// A value in an array is separated from the one before it; a member's value
// follows its key directly.
void JsonWriter::before_value() {
    // Clearing the flag here lets the first element of an array that follows a key be treated as
    // an element, not as another member value.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // The outermost value of a record has nothing to be separated from or indented under.
    if (open_.empty()) return;
    // With no key pending, the innermost container has to be an array. A value given to an object
    // without a key would be written as if it were an element.
    Open& array = open_.back();
    if (array.count++ > 0) out_.push_back(',');
    if (!pretty_) return;
    if (array.layout == Layout::inline_) {
        out_.push_back(' ');
    } else {
        newline_indent(open_.size());
    }
}

// Requires an open object, since back() on an empty stack is undefined. The comma is settled here,
// so before_value adds none for the member's value.
void JsonWriter::key(std::string_view name) {
    Open& object = open_.back();
    if (object.count++ > 0) out_.push_back(',');
    if (pretty_) {
        if (object.layout == Layout::inline_) {
            out_.push_back(' ');
        } else {
            newline_indent(open_.size());
        }
    }
    append_json_string(out_, name);
    out_.append(pretty_ ? std::string_view(": ") : std::string_view(":"));
    after_key_ = true;
}

void JsonWriter::begin_object(Layout layout) {
    // Must run before the push: the comma and indent belong to the enclosing container, and once
    // the new one is on the stack they would be charged to it instead.
    before_value();
    out_.push_back('{');
    open_.push_back({true, layout, 0});
}

void JsonWriter::begin_array(Layout layout) {
    before_value();
    out_.push_back('[');
    open_.push_back({false, layout, 0});
}

// A lines object always closes on a line of its own; a lines array only when
// something is in it.
void JsonWriter::close(char bracket, bool always_break) {
    // Copied because pop_back destroys the entry. Popping first also makes the stack size the
    // parent's level, so the bracket lines up with the line that opened the container.
    const Open closing = open_.back();
    open_.pop_back();
    if (pretty_ && closing.layout == Layout::lines && (always_break || closing.count > 0)) {
        newline_indent(open_.size());
    }
    out_.push_back(bracket);
}

void JsonWriter::end_object() { close('}', true); }
// In pretty form an empty lines array thus closes as [] on one line, while an empty lines object
// still breaks before its brace.
void JsonWriter::end_array() { close(']', false); }

void JsonWriter::string(std::string_view text) {
    before_value();
    append_json_string(out_, text);
}

void JsonWriter::number(std::uint64_t value) {
    before_value();
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room. It writes no
    // terminator, hence the length taken from result.ptr.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out_.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

void JsonWriter::signed_number(std::int64_t value) {
    before_value();
    // The longest case is the minimum value, 19 digits and a minus sign, which also fits.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out_.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

void JsonWriter::boolean(bool value) {
    before_value();
    out_.append(value ? std::string_view("true") : std::string_view("false"));
}

void JsonWriter::strings(const std::vector<std::string>& list) {
    begin_array();
    for (const std::string& text : list) string(text);
    end_array();
}

void JsonWriter::name_values(const std::vector<NameValue>& list) {
    begin_array();
    for (const NameValue& pair : list) {
        begin_object();
        key("name");
        string(pair.name);
        key("value");
        string(pair.value);
        end_object();
    }
    end_array();
}

// Members are emitted in a fixed order straight into out, behind whatever the buffer already
// holds. The options and the analysis pointer decide which optional keys appear.
void render_json_message(std::string& out, const ParsedMessage& message, const ReportOptions& options,
                         const MessageAnalysis* analysis) {
    const Provenance& provenance = message.provenance;
    JsonWriter writer(out, options.pretty_json);
    writer.begin_object();
    writer.key("record_type");
    writer.string("message");
    writer.key("source");
    // An empty source is reported as "stdin". Making both branches string_view avoids a temporary
    // std::string.
    writer.string(provenance.source.empty() ? std::string_view("stdin") : std::string_view(provenance.source));
    writer.key("source_kind");
    writer.string(provenance.kind);
    writer.key("source_key");
    writer.string(provenance.key);
    writer.key("source_index");
    writer.number(provenance.index);
    writer.key("source_flags");
    writer.strings(provenance.flags);
    writer.key("source_envelope");
    writer.string(provenance.envelope);
    writer.key("source_metadata");
    writer.name_values(provenance.metadata);
    writer.key("raw_size");
    writer.number(message.raw_size);
    if (options.include_digests) {
        writer.key("raw_sha256");
        writer.string(message.raw_sha256);
    }
    writer.key("part_count");
    writer.number(count_mime_parts(message.root));
    writer.key("attachment_count");
    writer.number(count_attachments(message.root));
    writer.key("warnings");
    writer.strings(message.warnings);
    writer.key("headers");
    write_headers(writer, message.headers, options.raw_headers);
    writer.key("root");
    write_parts(writer, message.root, options);
    // A null pointer drops the "analysis" key altogether instead of writing null.
    if (analysis != nullptr) {
        writer.key("analysis");
        write_json_analysis(writer, *analysis);
    }
    writer.end_object();
    // Only the pretty form ends its own last line; after a compact record the line feed is left to
    // the caller.
    if (writer.pretty()) out.push_back('\n');
}

void render_json_error(std::string& out, const Provenance& record, std::string_view error) {
    // Compact whatever the report options say, so an error record stays on one line.
    JsonWriter writer(out, false);
    writer.begin_object();
    writer.key("record_type");
    writer.string("error");
    writer.key("source");
    writer.string(record.source);
    writer.key("source_kind");
    writer.string(record.kind);
    writer.key("source_key");
    writer.string(record.key);
    writer.key("source_index");
    writer.number(record.index);
    writer.key("error");
    writer.string(error);
    writer.end_object();
}

}  // namespace tarnwick
