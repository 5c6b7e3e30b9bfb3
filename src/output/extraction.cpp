// Names and layout of extracted parts and saved attachments, and the save
// walk. Every file goes through write_contained_file and every name taken
// from a message through safe_output_file_name.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "output/output.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

struct ExtensionRow {
    std::string_view media_type;
    std::string_view extension;
};

constexpr ExtensionRow kExtensions[] = {
    {"text/plain", ".txt"},       {"text/html", ".html"},       {"text/calendar", ".ics"},
    {"application/pdf", ".pdf"},  {"application/json", ".json"}, {"application/zip", ".zip"},
    {"image/jpeg", ".jpg"},       {"image/png", ".png"},        {"image/gif", ".gif"},
    {"message/rfc822", ".eml"},
};

// The same rule names a part's file in bulk extraction and in saving; the
// prefix goes in front of the fallback as well, so a nameless part is never
// written under the bare fallback.
std::string part_file_name(const MimePart& part) {
    const std::string fallback = "part-" + part.id + extension_for_media_type(part.content_type.value);
    const std::string inner = safe_output_file_name(part.filename, fallback);
    return safe_output_file_name("part-" + part.id + "-" + inner, fallback);
}

std::string zero_padded(std::uint64_t value, std::size_t width) {
    std::string digits = std::to_string(value);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return digits;
}

}  // namespace

std::string extension_for_media_type(std::string_view media_type) {
    for (const ExtensionRow& row : kExtensions) {
        if (iequals(media_type, row.media_type)) return std::string(row.extension);
    }
    return ".bin";
}

fs::path record_output_directory(const fs::path& root, const ParsedMessage& message) {
    const std::string index = std::to_string(message.provenance.index);
    const std::string digest = sha256_hex(message.provenance.source + "\n" + message.provenance.key + "\n" + index);
    return root / path_from_utf8("record-" + zero_padded(message.provenance.index, 6) + "-" + digest.substr(0, 12));
}

fs::path bulk_extract_path(const fs::path& root, const ParsedMessage& message, const MimePart& part) {
    return record_output_directory(root, message) / path_from_utf8(part_file_name(part));
}

std::vector<StagedContent> stage_attachments(const ParsedMessage& message, const MimePart& part,
                                             const fs::path& folder, const ContainedWriteOptions& options) {
    std::vector<StagedContent> staged;
    std::optional<StagingFolder> opened;
    walk_mime_tree(part, [&](const MimePart& node, std::size_t, std::size_t) {
        if (!is_attachment(node)) return;
        if (!opened) opened.emplace(folder, options);
        staged.push_back(node.decode_truncated ? StagedContent() : opened->stage(slice_view(message, node.decoded)));
    });
    return staged;
}

std::uint64_t save_attachments(const ParsedMessage& message, const MimePart& part, const fs::path& directory,
                               const fs::path& root, bool overwrite, RunBudgetState& budgets, std::ostream& out,
                               std::span<StagedContent> staged, std::uint64_t* written) {
    std::uint64_t saved = 0;
    std::size_t index = 0;  // of the attachment, in walk order
    // The walk goes in pre-order, so files come out in part order.
    walk_mime_tree(part, [&](const MimePart& node, std::size_t, std::size_t) {
        if (!is_attachment(node)) return;
        const std::size_t slot = index++;

        const fs::path path = directory / path_from_utf8(part_file_name(node));
        budgets.check_runtime();
        if (node.decode_truncated) {
            throw std::runtime_error("MIME part " + node.id +
                                     " exceeded the decode budget; refusing to save truncated content (raise "
                                     "--max-part-decoded-bytes / --max-total-decoded-bytes)");
        }
        const std::string_view bytes = slice_view(message, node.decoded);
        budgets.charge_saved(bytes.size());
        if (slot < staged.size()) {
            write_contained_file(path, bytes, overwrite, root, staged[slot]);
        } else {
            write_contained_file(path, bytes, overwrite, root);
        }
        out << path_to_utf8(path) << '\n';
        ++saved;
        if (written != nullptr) ++*written;
    });
    return saved;
}

}  // namespace tarnwick
