// The JSON writer shared by every JSON record, and the message and part
// records. Records are streamed token by token; nothing is held as a tree.

#include <charconv>

#include "report/report.h"

namespace tarnwick {
namespace {

constexpr std::string_view kSpaces = "                                                                ";

// One member of an object: the comma that separates it from the previous one,
// its line and indentation, and its key.
void member(JsonWriter& writer, std::string_view key, std::uint64_t level, bool first = false) {
    if (!first) writer.raw(',');
    write_json_newline_indent(writer, level);
    write_json_key(writer, key);
}

void write_headers(JsonWriter& writer, const std::vector<HeaderField>& headers, bool raw_headers) {
    writer.raw('[');
    bool first = true;
    for (const HeaderField& field : headers) {
        if (!first) writer.raw(',');
        first = false;
        write_json_newline_indent(writer, 2);
        writer.raw('{');
        member(writer, "name", 3, true);
        writer.string(field.name);
        member(writer, "value", 3);
        writer.string(field.value);
        if (raw_headers) {
            member(writer, "raw_value", 3);
            writer.string(field.raw_value);
        }
        write_json_newline_indent(writer, 2);
        writer.raw('}');
    }
    if (!headers.empty()) write_json_newline_indent(writer, 1);
    writer.raw(']');
}

// Everything of a part object up to and including the opening bracket of its
// "children" array.
void open_part(JsonWriter& writer, const MimePart& part, const ReportOptions& options, std::uint64_t level) {
    const std::uint64_t inner = level + 1;
    writer.raw('{');
    member(writer, "id", inner, true);
    writer.string(part.id);
    member(writer, "mime_type", inner);
    writer.string(part.content_type.value);
    member(writer, "transfer_encoding", inner);
    writer.string(part.transfer_encoding);
    member(writer, "charset", inner);
    writer.string(part.charset);
    member(writer, "disposition", inner);
    writer.string(part.disposition);
    member(writer, "filename", inner);
    writer.string(part.filename);
    member(writer, "raw_size", inner);
    writer.number(part.raw.length);
    member(writer, "decoded_size", inner);
    writer.number(part.decoded.length);
    if (options.include_digests) {
        member(writer, "raw_sha256", inner);
        writer.string(part.raw_sha256);
        member(writer, "decoded_sha256", inner);
        writer.string(part.decoded_sha256);
    }
    member(writer, "attachment", inner);
    writer.boolean(is_attachment(part));
    member(writer, "inline", inner);
    writer.boolean(is_inline(part));
    member(writer, "embedded_message", inner);
    writer.boolean(is_embedded_message(part));
    member(writer, "calendar", inner);
    writer.boolean(is_calendar(part));
    member(writer, "malformed", inner);
    writer.boolean(part.malformed);
    member(writer, "decode_truncated", inner);
    writer.boolean(part.decode_truncated);
    member(writer, "warnings", inner);
    write_json_string_array(writer, part.warnings, inner);
    if (options.body_preview) {
        member(writer, "preview", inner);
        writer.string(part_preview_text(part, options.preview_bytes));
    }
    member(writer, "children", inner);
    writer.raw('[');
}

}  // namespace

JsonWriter::JsonWriter(std::ostream& stream, bool pretty_layout) : out(stream), pretty(pretty_layout) {
    buffer_.reserve(kFlushBytes + 4096);
}

JsonWriter::~JsonWriter() {
    try {
        flush();
    } catch (...) {
        // A stream that throws on failure is the caller's concern; a
        // destructor must not let it escape.
    }
}

void JsonWriter::flush() {
    if (buffer_.empty()) return;
    out.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
}

void JsonWriter::string(std::string_view text) {
    append_json_string(buffer_, text);
    if (buffer_.size() >= kFlushBytes) flush();
}

void JsonWriter::number(std::uint64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    raw(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

void write_json_key(JsonWriter& writer, std::string_view key) {
    writer.string(key);
    writer.raw(writer.pretty ? std::string_view(": ") : std::string_view(":"));
}

void write_json_newline_indent(JsonWriter& writer, std::uint64_t level) {
    if (!writer.pretty) return;
    writer.raw('\n');
    for (std::uint64_t left = level * 2; left > 0;) {
        const std::uint64_t now = left < kSpaces.size() ? left : kSpaces.size();
        writer.raw(kSpaces.substr(0, static_cast<std::size_t>(now)));
        left -= now;
    }
}

void write_json_string_array(JsonWriter& writer, const std::vector<std::string>& list, std::uint64_t level) {
    writer.raw('[');
    bool first = true;
    for (const std::string& text : list) {
        if (!first) writer.raw(',');
        first = false;
        write_json_newline_indent(writer, level + 1);
        writer.string(text);
    }
    if (!list.empty()) write_json_newline_indent(writer, level);
    writer.raw(']');
}

void write_json_name_values(JsonWriter& writer, const std::vector<NameValue>& list, std::uint64_t level) {
    writer.raw('[');
    bool first = true;
    for (const NameValue& pair : list) {
        if (!first) writer.raw(',');
        first = false;
        write_json_newline_indent(writer, level + 1);
        writer.raw('{');
        member(writer, "name", level + 2, true);
        writer.string(pair.name);
        member(writer, "value", level + 2);
        writer.string(pair.value);
        write_json_newline_indent(writer, level + 1);
        writer.raw('}');
    }
    if (!list.empty()) write_json_newline_indent(writer, level);
    writer.raw(']');
}

// The tree may be as deep as the user's nesting limit allows, so the parts
// are walked with a work list of open parts rather than by recursion.
void write_json_part(JsonWriter& writer, const MimePart& part, const ReportOptions& options, std::uint64_t level) {
    // A part's object and its "children" array take two levels each.
    walk_mime_tree(
        part,
        [&](const MimePart& node, std::size_t depth, std::size_t sibling) {
            const std::uint64_t node_level = level + 2 * depth;
            if (depth > 0) {
                if (sibling > 0) writer.raw(',');
                write_json_newline_indent(writer, node_level);
            }
            open_part(writer, node, options, node_level);
        },
        [&](const MimePart& node, std::size_t depth) {
            const std::uint64_t node_level = level + 2 * depth;
            if (!node.children.empty()) write_json_newline_indent(writer, node_level + 1);
            writer.raw(']');
            write_json_newline_indent(writer, node_level);
            writer.raw('}');
        });
}

void write_json_message(std::ostream& out, const ParsedMessage& message, const ReportOptions& options,
                        const MessageAnalysis* analysis) {
    JsonWriter writer(out, options.pretty_json);
    writer.raw('{');
    member(writer, "record_type", 1, true);
    writer.string("message");
    member(writer, "source", 1);
    writer.string(message.provenance.source.empty() ? std::string_view("stdin") : std::string_view(message.provenance.source));
    member(writer, "source_kind", 1);
    writer.string(message.provenance.kind);
    member(writer, "source_key", 1);
    writer.string(message.provenance.key);
    member(writer, "source_index", 1);
    writer.number(message.provenance.index);
    member(writer, "source_flags", 1);
    write_json_string_array(writer, message.provenance.flags, 1);
    member(writer, "source_envelope", 1);
    writer.string(message.provenance.envelope);
    member(writer, "source_metadata", 1);
    write_json_name_values(writer, message.provenance.metadata, 1);
    member(writer, "raw_size", 1);
    writer.number(message.raw_size);
    if (options.include_digests) {
        member(writer, "raw_sha256", 1);
        writer.string(message.raw_sha256);
    }
    member(writer, "part_count", 1);
    writer.number(count_mime_parts(message.root));
    member(writer, "attachment_count", 1);
    writer.number(count_attachments(message.root));
    member(writer, "warnings", 1);
    write_json_string_array(writer, message.warnings, 1);
    member(writer, "headers", 1);
    write_headers(writer, message.headers, options.raw_headers);
    member(writer, "root", 1);
    write_json_part(writer, message.root, options, 1);
    if (analysis != nullptr) {
        member(writer, "analysis", 1);
        write_json_analysis(writer, *analysis);
    }
    write_json_newline_indent(writer, 0);
    writer.raw('}');
    if (writer.pretty) writer.raw('\n');
    writer.flush();
}

}  // namespace tarnwick
