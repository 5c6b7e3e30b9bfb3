// The part tree's special members and the read-only lookups over a parsed
// message. The tree's depth is bounded only by the user's nesting limit, so
// every walk here keeps its own work list instead of recursing.
#include <utility>

#include "message/message.h"

namespace tarnwick {
namespace {

// A member declared on the part itself beside its children would not be
// copied below: every field belongs in MimePartFields.
static_assert(sizeof(MimePart) == sizeof(MimePartFields) + sizeof(std::vector<MimePart>),
              "a part's fields go in MimePartFields, which its copy copies whole");

// Everything of a part but its children.
void copy_node(MimePart& to, const MimePart& from) {
    static_cast<MimePartFields&>(to) = static_cast<const MimePartFields&>(from);
}

}  // namespace

MimePart::MimePart(const MimePart& other) {
    copy_node(*this, other);
    std::vector<std::pair<const MimePart*, MimePart*>> pending{{&other, this}};
    while (!pending.empty()) {
        auto [from, to] = pending.back();
        pending.pop_back();
        // Every child is in place before any is descended into, so the
        // addresses kept in `pending` stay valid.
        to->children.resize(from->children.size());
        for (std::size_t i = 0; i < from->children.size(); ++i) {
            copy_node(to->children[i], from->children[i]);
            if (!from->children[i].children.empty()) pending.emplace_back(&from->children[i], &to->children[i]);
        }
    }
}

MimePart& MimePart::operator=(const MimePart& other) {
    if (this != &other) {
        MimePart copy(other);
        *this = std::move(copy);
    }
    return *this;
}

MimePart& MimePart::operator=(MimePart&& other) noexcept = default;

MimePart::~MimePart() {
    bool nested = false;
    for (const MimePart& child : children) {
        if (!child.children.empty()) {
            nested = true;
            break;
        }
    }
    if (!nested) return;
    // Detach grandchildren into a flat list so that no destructor below this
    // one ever sees a non-empty child list.
    std::vector<MimePart> pending = std::move(children);
    while (!pending.empty()) {
        MimePart node = std::move(pending.back());
        pending.pop_back();
        for (MimePart& child : node.children) {
            if (!child.children.empty()) pending.push_back(std::move(child));
        }
        node.children.clear();
    }
}

std::string_view slice_view(const ParsedMessage& message, const ByteSlice& slice) {
    const std::string* storage = nullptr;
    if (slice.storage == 0) {
        storage = &message.raw;
    } else if (slice.storage > 0 && static_cast<std::uint64_t>(slice.storage) <= message.decoded_contents.size()) {
        storage = &message.decoded_contents[static_cast<std::size_t>(slice.storage) - 1];
    } else {
        return {};
    }
    if (slice.offset > storage->size()) return {};
    const std::uint64_t available = storage->size() - slice.offset;
    const std::uint64_t length = slice.length < available ? slice.length : available;
    return std::string_view(*storage).substr(static_cast<std::size_t>(slice.offset), static_cast<std::size_t>(length));
}

std::uint64_t count_mime_parts(const MimePart& part) {
    std::uint64_t count = 0;
    walk_mime_tree(part, [&](const MimePart&, std::size_t, std::size_t) { ++count; });
    return count;
}

std::uint64_t count_attachments(const MimePart& part) {
    std::uint64_t count = 0;
    walk_mime_tree(part, [&](const MimePart& node, std::size_t, std::size_t) {
        if (is_attachment(node)) ++count;
    });
    return count;
}

void flatten_mime_parts(const MimePart& part, std::vector<const MimePart*>& out) {
    walk_mime_tree(part, [&](const MimePart& node, std::size_t, std::size_t) { out.push_back(&node); });
}

const MimePart* find_part_by_id(const MimePart& part, std::string_view id) {
    const MimePart* found = nullptr;
    walk_mime_tree(part, [&](const MimePart& node, std::size_t, std::size_t) {
        if (node.id == id) {
            found = &node;
            return false;
        }
        return true;
    });
    return found;
}

bool is_single_field(std::string_view name) {
    const std::size_t row = named_field_row(name);
    if (row != kNoNamedField) return kNamedFields[row].once;
    return istarts_with(name, "Content-");
}

bool field_is(std::string_view name, FieldName field) { return iequals(name, field.text()); }

const HeaderField* find_header(const std::vector<HeaderField>& headers, SingleFieldName name) {
    for (const HeaderField& field : headers) {
        if (iequals(field.name, name.text())) return &field;
    }
    return nullptr;
}

std::vector<const HeaderField*> find_headers(const std::vector<HeaderField>& headers, FieldName name) {
    std::vector<const HeaderField*> found;
    for (const HeaderField& field : headers) {
        if (iequals(field.name, name.text())) found.push_back(&field);
    }
    return found;
}

std::string first_header_value(const ParsedMessage& message, SingleFieldName name) {
    const HeaderField* field = find_header(message.headers, name);
    return field ? field->value : std::string();
}

bool is_calendar(const MimePart& part) { return iequals(part.content_type.value, "text/calendar"); }
bool is_multipart(const MimePart& part) { return istarts_with(part.content_type.value, "multipart/"); }
bool is_attachment(const MimePart& part) { return iequals(part.disposition, "attachment") || !part.filename.empty(); }
bool is_embedded_message(const MimePart& part) { return iequals(part.content_type.value, "message/rfc822"); }
bool is_inline(const MimePart& part) { return iequals(part.disposition, "inline"); }

}  // namespace tarnwick
