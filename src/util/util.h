// Shared helpers of every room: byte-string text utilities, strict UTF-8 path
// conversion, whole-file reading, SHA-256, and the run-budget records.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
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

// ---- Where a record came from ----
enum class SourceKind : std::int32_t { auto_ = 0, stdin_ = 1, eml = 2, mbox = 3, maildir = 4, imap = 5, pop3 = 6, smtp = 7 };
// The kinds' names, as the command line spells them and the reports show
// them, in the order of the enumeration.
inline constexpr std::array<std::string_view, 8> kSourceKindNames = {"auto", "stdin", "eml",  "mbox",
                                                                    "maildir", "imap",  "pop3", "smtp"};
inline bool is_remote_kind(SourceKind kind) {
    return kind == SourceKind::imap || kind == SourceKind::pop3 || kind == SourceKind::smtp;
}
// "unknown" for a value outside the enumeration.
std::string_view source_kind_name(SourceKind kind);

// A record's provenance: the source fills it, SourceRecord carries it, the
// parsed message takes it by move, and an error record reads it.
struct Provenance {
    // The defaults describe a single message file.
    std::uint64_t index = 1;     // 1-based position in the source
    std::string kind = "eml";    // a source kind's name
    std::string source{};        // the input path, or "stdin"
    std::string key{};           // the record's key within the source
    std::vector<std::string> flags{};
    std::string envelope{};      // an mbox separator line's envelope
    std::vector<NameValue> metadata{};
    std::vector<std::string> warnings{};  // the source's, ahead of the parser's
};

// ---- Byte classes: fixed 256-entry tables, never the machine's locale ----
using ByteSet = std::array<bool, 256>;
constexpr ByteSet make_byte_set(std::string_view members) {
    ByteSet table{};
    for (char c : members) table[static_cast<unsigned char>(c)] = true;
    return table;
}
// The whitespace of every trim in the tool: TAB LF CR SP.
inline constexpr ByteSet kWhitespaceBytes = make_byte_set("\t\n\r ");
inline bool is_whitespace_byte(char c) { return kWhitespaceBytes[static_cast<unsigned char>(c)]; }
// Only A-Z fold; bytes from 0x80 up stay as they are.
constexpr unsigned char ascii_lower_byte(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 0x20) : c;
}

// ---- Text utilities (bytes; only A-Z fold; whitespace is TAB LF CR SP) ----
std::string_view trim_view(std::string_view text);
std::string trim_whitespace(std::string_view text);
std::string ascii_lower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view text, std::string_view prefix);
std::string unquote(std::string_view text);

// ---- Paths: byte strings on this platform, validated as strict UTF-8 ----
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

// ---- UTF-8 sequences and terminal-safe text ----
// Eight bytes at a time: the scanners skip stretches that hold no byte of
// interest with these word tests.
inline constexpr std::uint64_t kEveryByteOne = 0x0101010101010101ULL;
inline constexpr std::uint64_t kEveryByteHigh = 0x8080808080808080ULL;
inline std::uint64_t load_word(const unsigned char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}
// Exact "any byte below n" test for n <= 0x80.
inline bool word_has_byte_below(std::uint64_t word, unsigned char n) {
    return ((word - kEveryByteOne * n) & ~word & kEveryByteHigh) != 0;
}
inline bool word_has_byte(std::uint64_t word, unsigned char value) {
    return word_has_byte_below(word ^ (kEveryByteOne * value), 1);
}

// Length of the well-formed sequence led by *p (1 for ASCII), or 0 when *p
// leads none. The second-byte ranges reject overlong forms, surrogates and
// values above U+10FFFF exactly as assembling the code point would; a cut
// sequence is not well-formed.
inline std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
    const unsigned char lead = p[0];
    if (lead < 0x80) return 1;
    const auto left = static_cast<std::size_t>(end - p);
    const auto continuation = [](unsigned char byte) { return (byte & 0xC0) == 0x80; };
    if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && continuation(p[1]) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !continuation(p[1]) || !continuation(p[2])) return 0;
        if (lead == 0xE0 && p[1] < 0xA0) return 0;  // overlong
        if (lead == 0xED && p[1] >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3])) return 0;
        if (lead == 0xF0 && p[1] < 0x90) return 0;  // overlong
        if (lead == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}
// End of the well-formed stretch that starts at p. Inline: every encoder
// calls it once per value, and most values are short.
inline const unsigned char* utf8_valid_run_end(const unsigned char* p, const unsigned char* end) {
    while (p < end) {
        // Mail and paths are mostly ASCII: skip eight bytes at a time.
        while (end - p >= 8 && (load_word(p) & kEveryByteHigh) == 0) p += 8;
        if (p == end) break;
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const std::size_t n = utf8_sequence_length(p, end);
        if (n == 0) break;
        p += n;
    }
    return p;
}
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

// The replacement character every repair writes, one per byte that cannot stay.
inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";
// Calls escape(run_begin, run_end) for each well-formed stretch of `text` and
// appends one U+FFFD to `out` for each byte between them.
template <class Escape>
void for_each_valid_utf8_run(std::string& out, std::string_view text, Escape&& escape) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char* run_end = utf8_valid_run_end(p, end);
        if (run_end != p) escape(p, run_end);
        p = run_end;
        if (p < end) {
            out.append(kUtf8Replacement);
            ++p;
        }
    }
}

// Text for a terminal: repaired to UTF-8, and control bytes (C0, DEL and the
// C1 controls U+0080..U+009F) and the characters that reorder or break
// displayed text (U+200E, U+200F, U+202A..U+202E, U+2066..U+2069, U+2028,
// U+2029) become \xHH text. TAB stays; LF stays only with `keep_line_feeds`.
std::string terminal_safe_text(std::string_view text, bool keep_line_feeds);
void append_terminal_safe_text(std::string& out, std::string_view text, bool keep_line_feeds);
// A file name in a warning line: the same, except that a TAB shows as \x09
// too, so a name's blanks can be told apart.
void append_terminal_safe_name(std::string& out, std::string_view name);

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
// The `size` bytes of a regular file already open on `fd` (its size as fstat
// gave it), from the current position; `path` names it in the messages.
std::string read_open_file(int fd, std::uint64_t size, const std::filesystem::path& path);

// ---- SHA-256 (FIPS 180-4) ----
using Sha256Digest = std::array<std::uint8_t, 32>;
void sha256_block(std::uint32_t state[8], const std::uint8_t block[64]);
// Whether this CPU runs AVX2 code (asked once), for the byte scans and
// decoders that have an AVX2 path beside their portable one.
bool cpu_has_avx2();
Sha256Digest sha256(std::string_view bytes);
// digests[i] = sha256(slices[i]) for every slice (digests is at least as
// long). Independent slices are hashed several at a time where the
// processor can overlap them, which one long slice cannot.
// `sha256_lanes` slices at most are hashed together; more gain nothing.
inline constexpr std::size_t sha256_lanes = 4;
void sha256_many(std::span<const std::string_view> slices, std::span<Sha256Digest> digests);
std::string sha256_hex(std::string_view bytes);
// Lower-case hex, two letters a byte: the form every digest is shown in.
std::string lower_hex(std::span<const std::uint8_t> bytes);
inline std::string digest_hex(const Sha256Digest& digest) { return lower_hex(digest); }

// ---- MD5 (RFC 1321) and HMAC-MD5 (RFC 2104) ----
// Only for the login mechanisms built on them (CRAM-MD5, POP3 APOP).
using Md5Digest = std::array<std::uint8_t, 16>;
Md5Digest md5(std::string_view bytes);
Md5Digest hmac_md5(std::string_view key, std::string_view message);
inline std::string md5_hex(const Md5Digest& digest) { return lower_hex(digest); }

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

    static constexpr const char* runtime_exceeded = "Global runtime budget exceeded";

    std::uint64_t elapsed_ms() const;
    bool runtime_exhausted() const;
    // Throws "Global runtime budget exceeded" when exhausted.
    void check_runtime() const;
    // The clock's first reading at which the run time is exhausted; 0 with
    // no run-time limit.
    std::int64_t runtime_deadline_ns() const;
    // Byte charges; throw the budget message or the overflow message.
    void charge_input(std::uint64_t bytes);
    void charge_saved(std::uint64_t bytes);
};

}  // namespace tarnwick
