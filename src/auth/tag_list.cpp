// tag=value lists and the pieces of DKIM key records read from them.
#include "auth/detail/tag_list.h"

#include "auth/auth.h"
#include "util/util.h"

namespace tarnwick {

// Cuts tag lists and colon-separated name lists into pieces and looks things up in them.
// parse_tag_list returns the tags together with the errors it met instead of failing, so callers
// decide how strict to be; has_duplicate_tag_error recognises one of those errors by its text.
// select_dkim_key_record works a step earlier, on whole strings, and picks the one that can be
// read as a key record.
TagList parse_tag_list(std::string_view text, TagNames names) {
    TagList list;
    // A tag list has no quoted strings and no comments: every ';' ends a tag,
    // whatever '"' or '(' stands before it, as DKIM signers and other
    // verifiers read it.
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(';', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view item = trim_view(text.substr(start, end - start));
        start = end + 1;
        if (item.empty()) continue;
        NameValue tag = split_name_value(item);
        // split_name_value lower-cases names, so exact mode takes the name again from the item as
        // written. Without a '=' the whole item is the name.
        if (names == TagNames::exact) tag.name = trim_whitespace(item.substr(0, item.find('=')));
        if (tag.name.empty()) {
            list.errors.emplace_back("Empty DKIM tag name");
            continue;
        }
        // try_emplace leaves an existing entry alone, so the first value stands: "a=1; a=2" keeps
        // "1" and records "Duplicate tag: a".
        auto [where, inserted] = list.tags.try_emplace(tag.name, std::move(tag.value));
        if (!inserted) list.errors.push_back("Duplicate tag: " + where->first);
    }
    return list;
}

bool has_duplicate_tag_error(const TagList& list) {
    for (const std::string& error : list.errors) {
        // Must match the wording parse_tag_list uses for a repeated tag; change the two together.
        if (istarts_with(error, "Duplicate tag:")) return true;
    }
    return false;
}

// An absent tag and a tag with an empty value both give the empty string; a caller that must tell
// them apart has to look in list.tags.
std::string dkim_tag_value(const TagList& list, std::string_view name) {
    const auto found = list.tags.find(std::string(name));
    return found == list.tags.end() ? std::string() : found->second;
}

std::vector<std::string> split_header_name_list(std::string_view text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(':', start);
        if (end == std::string_view::npos) end = text.size();
        std::string item = ascii_lower(trim_whitespace(text.substr(start, end - start)));
        // Empty names are skipped, so "From::To" gives "from" and "to".
        if (!item.empty()) items.push_back(std::move(item));
        start = end + 1;
    }
    return items;
}

bool header_name_list_contains(std::string_view list, std::string_view name) {
    for (const std::string& item : split_header_name_list(list)) {
        if (iequals(item, name)) return true;
    }
    return false;
}

std::string select_dkim_key_record(const std::vector<std::string>& strings, std::vector<std::string>& notes) {
    std::string chosen;
    std::size_t candidates = 0;
    for (const std::string& text : strings) {
        std::string trimmed = trim_whitespace(text);
        // The version tag is optional in a key record, so a string without it still counts when it
        // contains "p=".
        const bool candidate =
            istarts_with(trimmed, "v=DKIM1") || (trimmed.size() >= 2 && trimmed.find("p=") != std::string::npos);
        if (!candidate) continue;
        if (++candidates == 1) chosen = std::move(trimmed);
    }
    // Several candidates are ambiguous, so none is used. The result is empty just as when there is
    // no candidate, and only the note tells the two apart.
    if (candidates > 1) {
        notes.emplace_back("Multiple DKIM key records found");
        return {};
    }
    return chosen;
}

}  // namespace tarnwick
