// Temporary declarations of output pieces still being written.
#pragma once
#include <filesystem>
#include <ostream>
#include "message/message.h"
namespace tarnwick {
// For extract over many records: extract_part writes to the returned path, with the same root
// passed along to write_contained_file.
std::filesystem::path bulk_extract_path(const std::filesystem::path& root, const ParsedMessage& message, const MimePart& part);
// save_parts asks for this only in a multi-record run; a single message's attachments go straight
// into the attachments directory.
std::filesystem::path record_output_directory(const std::filesystem::path& root, const ParsedMessage& message);
std::uint64_t save_attachments(const ParsedMessage& message, const MimePart& part, const std::filesystem::path& directory,
                               bool overwrite, RunBudgetState& budgets, std::ostream& out);
}  // namespace tarnwick
