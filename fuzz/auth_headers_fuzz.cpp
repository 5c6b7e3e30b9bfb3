// The header tokenisers and the Authentication-Results and Received-SPF
// readers on arbitrary bytes: nothing may crash, and the splitters may never
// drop or invent a byte other than the separators they split on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/auth.h"

namespace {

// Keeps the remaining bytes in order, so two results match only when nothing else was lost, added
// or moved.
std::string without(std::string_view text, std::string_view removed) {
    std::string out;
    for (char c : text) {
        if (removed.find(c) == std::string_view::npos) out.push_back(c);
    }
    return out;
}

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    using namespace tarnwick;

    const std::string_view blanks_and_semicolons(" \t\r\n;", 5);
    const auto items = split_semicolon_items(input);
    // Even an empty input must yield one item, which may itself be empty.
    require(!items.empty());
    std::string joined;
    for (const std::string& item : items) joined += item;
    // Blanks are removed from both sides along with semicolons, so an item may come back trimmed
    // without failing here.
    require(without(joined, blanks_and_semicolons) == without(input, blanks_and_semicolons));

    const auto tokens = split_whitespace_tokens(input);
    joined.clear();
    for (const std::string& token : tokens) {
        require(!token.empty());
        joined += token;
    }
    // CR and LF stay in this comparison, so a tokeniser that dropped either would fail.
    require(without(joined, " \t") == without(input, " \t"));

    const NameValue pair = split_name_value(input);
    // The sum may fall short of the input, since a separator can belong to neither half.
    require(pair.name.size() + pair.value.size() <= input.size());

    // The cap runs from 0 to 4 with the input length: 7 bytes allow 2 methods, 10 bytes allow
    // none.
    const std::uint64_t max_methods = size % 5;
    const AuthResultsHeader header = parse_authentication_results(input, max_methods);
    require(header.methods.size() <= max_methods);
    require(header.raw == input);

    const ReceivedSpfRecord spf = parse_received_spf(input);
    require(spf.raw == input);
    for (const NameValue& property : spf.properties) require(!property.name.empty() && !property.value.empty());
    return 0;
}
