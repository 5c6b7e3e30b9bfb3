// tag=value lists (RFC 6376 section 3.2): DKIM signatures, DKIM key records
// and DMARC records all use them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

struct TagList {
    std::map<std::string, std::string> tags;  // name -> unquoted value; the first value wins
    std::vector<std::string> errors;          // in the order found
};

// How a list's grammar spells its tag names. DKIM's are case-sensitive
// (RFC 6376 section 3.2): "D=" is an unknown tag, never a second d=. DMARC's
// grammar writes each name as a literal, which matches in either case, so
// its names are read lower-cased.
enum class TagNames { exact, any_case };

TagList parse_tag_list(std::string_view text, TagNames names);
bool has_duplicate_tag_error(const TagList& list);
// The tag's value, or empty when absent (an empty tag reads the same).
std::string dkim_tag_value(const TagList& list, std::string_view name);
// A ':'-separated list: items trimmed and lower-cased, empty items left out.
std::vector<std::string> split_header_name_list(std::string_view text);
bool header_name_list_contains(std::string_view list, std::string_view name);
// The one DKIM key record among a selector's TXT strings, or empty when there
// is none or more than one (then "Multiple DKIM key records found" is noted).
std::string select_dkim_key_record(const std::vector<std::string>& strings, std::vector<std::string>& notes);

}  // namespace tarnwick
