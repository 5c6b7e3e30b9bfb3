// Shared helpers of every room: byte-string text utilities, strict UTF-8 path
// conversion, whole-file reading, SHA-256, and the run-budget records.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// A name/value pair: parameters, properties, metadata, attributes.
struct NameValue {
    std::string name;
    std::string value;
    bool operator==(const NameValue&) const = default;
};

// ---- Text utilities (bytes; only A-Z fold; whitespace is TAB LF CR SP) ----
std::string trim_whitespace(std::string_view text);
std::string ascii_lower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view text, std::string_view prefix);
std::string unquote(std::string_view text);

// ---- Paths: byte strings on this platform, validated as strict UTF-8 ----
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates, values
// above U+10FFFF or truncated sequences).
bool is_valid_utf8(std::string_view bytes);

// Whether the three-byte UTF-8 sequence E2 `second` `third` is a character
// that reorders or breaks displayed text: the bidirectional formatting
// characters (U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) and the line
// and paragraph separators (U+2028, U+2029). Terminals and file managers act
// on them, so wherever C1 controls are escaped or replaced, so are these.
constexpr bool is_display_control(unsigned char second, unsigned char third) {
    if (second == 0x80) return third == 0x8E || third == 0x8F || (third >= 0xA8 && third <= 0xAE);
    return second == 0x81 && third >= 0xA6 && third <= 0xA9;
}

// Reserves `size` bytes in an empty buffer that is about to be filled; large
// buffers are backed by huge pages where the kernel allows it, which makes the
// first touch of a big message or decoded part several times cheaper.
void reserve_buffer(std::string& buffer, std::size_t size);

// ---- Whole-file reading ----
std::string read_whole_file(const std::filesystem::path& path);
// The size is taken with fstat on the opened file and checked against
// `max_bytes` on that same file: nullopt when it is larger (nothing is read),
// and never more than `max_bytes` bytes are read even if the file grows.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// ---- SHA-256 (FIPS 180-4) ----
using Sha256Digest = std::array<std::uint8_t, 32>;
void sha256_block(std::uint32_t state[8], const std::uint8_t block[64]);
Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string digest_hex(const Sha256Digest& digest);

// ---- Warning lists ----
// A list keeps its first `max_stored_warnings` warnings; later ones are only
// counted, in one closing entry "N further warnings were omitted", so input
// made of millions of bad lines cannot grow a list with its lines. Every
// append to a list goes through these, which keeps that shape.
inline constexpr std::size_t max_stored_warnings = 1000;
void add_warning(std::vector<std::string>& warnings, std::string_view text);
// Counts `count` more warnings as omitted (the list is full, or they were
// dropped before they reached it).
void add_omitted_warnings(std::vector<std::string>& warnings, std::uint64_t count);
// How many warnings the closing entry counts; 0 for a list below the cap.
std::uint64_t omitted_warnings(const std::vector<std::string>& warnings);
// Puts `front` before `warnings`, both capped lists, as one capped list.
void prepend_warnings(std::vector<std::string>& warnings, std::vector<std::string> front);

// ---- Run records and budgets ----
struct RunBudgets {
    std::uint64_t max_total_input_bytes = 0;
    std::uint64_t max_total_saved_bytes = 0;
    std::uint64_t max_runtime_ms = 0;
};

struct RunStatistics {
    std::uint64_t attempted = 0;
    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
    std::uint64_t attachments_saved = 0;
    std::uint64_t parts_extracted = 0;
};

// Reads the steady clock in nanoseconds; injectable so budget edges are testable.
using SteadyClockFn = std::int64_t (*)();
std::int64_t steady_clock_now_ns();

struct RunBudgetState {
    RunBudgets limits;
    std::int64_t start_ns = 0;
    std::uint64_t input_bytes = 0;
    std::uint64_t saved_bytes = 0;
    SteadyClockFn clock = &steady_clock_now_ns;

    std::uint64_t elapsed_ms() const;
    bool runtime_exhausted() const;
    // Throws "Global runtime budget exceeded" when exhausted.
    void check_runtime() const;
    // Byte charges; throw the budget message or the overflow message.
    void charge_input(std::uint64_t bytes);
    void charge_saved(std::uint64_t bytes);
};

}  // namespace tarnwick
