// Capped warning lists: the first warnings verbatim, then one count.
#include <charconv>

#include "util/util.h"

namespace tarnwick {
namespace {

constexpr std::string_view kOmittedSuffix = " further warnings were omitted";

void set_omitted(std::string& entry, std::uint64_t count) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, count).ptr;
    entry.assign(digits, end);
    entry.append(kOmittedSuffix);
}

}  // namespace

std::uint64_t omitted_warnings(const std::vector<std::string>& warnings) {
    // Only a list past the cap has more entries than the cap, and its last
    // entry is then always the count.
    if (warnings.size() <= max_stored_warnings) return 0;
    const std::string& entry = warnings.back();
    std::uint64_t count = 0;
    std::from_chars(entry.data(), entry.data() + entry.size(), count);
    return count;
}

void add_omitted_warnings(std::vector<std::string>& warnings, std::uint64_t count) {
    if (count == 0) return;
    // Callers drop warnings only once a list is full; should one not be, the
    // count still closes it rather than being lost.
    if (warnings.size() <= max_stored_warnings) {
        warnings.emplace_back();
        set_omitted(warnings.back(), count);
        return;
    }
    set_omitted(warnings.back(), omitted_warnings(warnings) + count);
}

void add_warning(std::vector<std::string>& warnings, std::string_view text) {
    if (warnings.size() < max_stored_warnings) {
        warnings.emplace_back(text);
    } else {
        add_omitted_warnings(warnings, 1);
    }
}

void prepend_warnings(std::vector<std::string>& warnings, std::vector<std::string> front) {
    if (front.empty()) return;
    std::uint64_t omitted = omitted_warnings(front) + omitted_warnings(warnings);
    if (front.size() > max_stored_warnings) front.resize(max_stored_warnings);
    const std::size_t kept = warnings.size() > max_stored_warnings ? max_stored_warnings : warnings.size();
    for (std::size_t i = 0; i < kept; ++i) {
        if (front.size() < max_stored_warnings) {
            front.push_back(std::move(warnings[i]));
        } else {
            ++omitted;
        }
    }
    warnings = std::move(front);
    // Either list's count means that list was full, so the joined one is.
    if (omitted != 0) {
        warnings.emplace_back();
        set_omitted(warnings.back(), omitted);
    }
}

}  // namespace tarnwick
