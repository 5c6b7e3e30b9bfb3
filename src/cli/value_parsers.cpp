// Option value parsers. Every comparison is exact and case-sensitive; the
// word tables are the only accepted spellings.
#include <array>
#include <limits>
#include <string>
#include <utility>

#include "cli/cli.h"

namespace tarnwick {
namespace {

// A fifth row fails to compile, but a missing row does not: it leaves an empty word paired with a
// zero value, and an empty option value would then match it.
template <typename T>
using WordTable = std::array<std::pair<std::string_view, T>, 4>;

constexpr WordTable<RegexScope> kRegexScopes{{
    {"text", RegexScope::text},
    {"html", RegexScope::html},
    {"headers", RegexScope::headers},
    {"all", RegexScope::all},
}};

constexpr WordTable<TlsMode> kTlsModes{{
    {"implicit", TlsMode::implicit},
    {"starttls", TlsMode::starttls},
    {"required", TlsMode::required},
    {"off", TlsMode::off},
}};

constexpr WordTable<AuthMode> kAuthModes{{
    {"auto", AuthMode::auto_},
    {"none", AuthMode::none},
    {"password", AuthMode::password},
    {"oauth2", AuthMode::oauth2},
}};

constexpr std::array<std::pair<std::string_view, OutputFormat>, 5> kOutputFormats{{
    {"text", OutputFormat::text},
    {"json", OutputFormat::json},
    {"jsonl", OutputFormat::jsonl},
    {"csv", OutputFormat::csv},
    {"xml", OutputFormat::xml},
}};

// Walks the table in order and returns a copy of the first match's value, so the return type
// follows the table's second column. The message is used as a bare prefix and has to bring its own
// separator, as in "Unsupported TLS mode: ".
template <typename Table>
auto lookup_word(const Table& table, std::string_view value, const char* message) {
    for (const auto& [word, result] : table)
        if (word == value) return result;
    throw CliError(std::string(message) + std::string(value));
}

[[noreturn]] void throw_numeric(std::string_view value, std::string_view spelling) {
    std::string message = "Invalid numeric value for ";
    message += spelling;
    message += ": ";
    message += value;
    throw CliError(message);
}

// Digits only, at least one; false on any other byte or on overflow.
bool parse_digits(std::string_view digits, std::uint64_t& result) {
    if (digits.empty()) return false;
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned arithmetic would wrap silently. At value
        // 1844674407370955161 the digit 5 passes and gives exactly the 64-bit maximum, while the
        // digit 6 lowers the bound to 1844674407370955160 and is refused.
        if (value > (kMax - digit) / 10) return false;
        value = value * 10 + digit;
    }
    // Written only on success, so a refused text leaves the caller's variable untouched.
    result = value;
    return true;
}

}  // namespace

std::string_view take_option_value(int argc, const char* const* argv, int& index, std::string_view spelling) {
    if (index + 1 >= argc) throw CliError("Missing value after " + std::string(spelling));
    // Leaves the index on the value itself, not past it. The word is taken whatever it looks like,
    // so an empty word or one starting with a dash is also a value.
    ++index;
    return argv[index];
}

// Leading zeros are harmless ("007" gives 7), but a sign or a space is refused. The whole 64-bit
// range passes, so a narrower limit is up to the caller.
std::uint64_t parse_u64_option(std::string_view value, std::string_view spelling) {
    std::uint64_t result = 0;
    if (!parse_digits(value, result)) throw_numeric(value, spelling);
    return result;
}

std::int32_t parse_int_option(std::string_view value, std::string_view spelling) {
    // The empty test has to come first, since front() on an empty view is undefined. A lone "-"
    // leaves no digits and is refused by parse_digits.
    const bool negative = !value.empty() && value.front() == '-';
    std::uint64_t magnitude = 0;
    if (!parse_digits(negative ? value.substr(1) : value, magnitude)) throw_numeric(value, spelling);
    // Only "-0", "-00", ... survive the sign: negative values are refused.
    if (negative && magnitude != 0) throw_numeric(value, spelling);
    // Compared while still 64 bits wide, before the narrowing cast: 2147483647 passes and
    // 2147483648 is refused.
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        throw_numeric(value, spelling);
    return static_cast<std::int32_t>(magnitude);
}

SourceKind parse_source_kind(std::string_view value) {
    // The position of a name is cast straight to the enumerator, so kSourceKindNames must keep the
    // order of SourceKind's values.
    for (std::size_t kind = 0; kind < kSourceKindNames.size(); ++kind) {
        if (kSourceKindNames[kind] == value) return static_cast<SourceKind>(kind);
    }
    throw CliError("Unsupported source kind: " + std::string(value));
}

RegexScope parse_regex_scope(std::string_view value) {
    return lookup_word(kRegexScopes, value, "Unsupported regex scope: ");
}

TlsMode parse_tls_mode(std::string_view value) { return lookup_word(kTlsModes, value, "Unsupported TLS mode: "); }

AuthMode parse_auth_mode(std::string_view value) {
    return lookup_word(kAuthModes, value, "Unsupported authentication mode: ");
}

OutputFormat parse_output_format(std::string_view value) {
    return lookup_word(kOutputFormats, value, "Unsupported output format: ");
}

bool parse_hash_option(std::string_view value) {
    constexpr std::array<std::pair<std::string_view, bool>, 2> kHashes{{{"sha256", true}, {"none", false}}};
    return lookup_word(kHashes, value, "Unsupported hash algorithm: ");
}

void set_input_operand(CliOptions& options, std::string_view operand) {
    // Each branch sets both fields, so a later operand fully replaces an earlier one and standard
    // input never stays selected beside a path.
    if (operand == "-") {
        options.source.read_stdin = true;
        options.source.input_path.clear();
        return;
    }
    // Convert first so a refused path leaves the record as it was.
    std::filesystem::path path = path_from_utf8(operand);
    options.source.read_stdin = false;
    options.source.input_path = std::move(path);
}

}  // namespace tarnwick
