// The decoding layer of the message parser: transfer decoders (Base64,
// quoted-printable, percent-encoding), RFC 2047 encoded words, charset
// conversion to UTF-8, and structured header values with RFC 2231 parameters.
//
// StructuredHeaderValue lives here (not in message.h). message.h includes this
// header, so MimePart can hold one and the other rooms (the DKIM verifier's
// decode_base64, the analyses' parameter_value) reach these functions through
// the room's public header.
//
// None of these functions throws for malformed input: they decode what they
// can and report through an optional bool out-flag, written exactly once at
// the end (also for empty input); a null flag pointer is allowed.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "util/util.h"

namespace tarnwick {

// ---- Transfer decoders ----

// Passing this as an allowance means "keep everything".
inline constexpr std::uint64_t kUnlimitedAllowance = std::numeric_limits<std::uint64_t>::max();

// Lenient RFC 4648 Base64. `valid` is true exactly when every non-whitespace
// byte was an alphabet byte or a well-placed '=', nothing but whitespace
// followed a padded quantum, and the input did not end with a lone sextet or
// an unfinished pad.
std::string decode_base64(std::string_view input, bool* valid = nullptr);

// RFC 2045 quoted-printable; in encoded-word mode '_' stands for a space.
// `clean` turns false for every '=' that is neither a soft break nor =HH.
std::string decode_quoted_printable(std::string_view input, bool encoded_word, bool* clean = nullptr);

// %HH decoding for RFC 2231 extended values; a stray '%' stays literal.
std::string percent_decode(std::string_view input);

// 7bit, 8bit, binary or no name at all: the body is its own decoding. Takes
// a name already trimmed and lower-cased.
bool is_identity_encoding(std::string_view name);

// Decodes a MIME body by its Content-Transfer-Encoding name (trimmed and
// lower-cased here). Identity names copy the body with ok = true; an unknown
// name copies it with ok = false.
std::string decode_transfer_encoding(std::string_view body, std::string_view encoding, bool* ok = nullptr);

// The same decoders under a byte allowance: at most `allowance` decoded bytes
// are stored, but the input is still scanned to its end, so the flag is the
// same as for the unlimited call and `truncated` (optional) says whether the
// whole decoded content is longer than `allowance`. An empty result never
// counts as truncated. The stored bytes equal the first `allowance` bytes of
// the unlimited result.
std::string decode_base64(std::string_view input, bool* valid, std::uint64_t allowance, bool* truncated);
std::string decode_quoted_printable(std::string_view input, bool encoded_word, bool* clean,
                                    std::uint64_t allowance, bool* truncated);
std::string decode_transfer_encoding(std::string_view body, std::string_view encoding, bool* ok,
                                     std::uint64_t allowance, bool* truncated);

// ---- Encoded words and charset conversion ----

// Replaces every decodable RFC 2047 encoded word by its UTF-8 text; whitespace
// between two words is dropped after a decoded word. Undecodable candidates
// stay as written.
std::string decode_encoded_words(std::string_view text);
// One encoded word's parts (charset, B or Q, encoded text): appends its UTF-8
// text to `out` and returns true, or returns false with `out` untouched.
bool decode_encoded_word(std::string_view charset, std::string_view encoding, std::string_view payload,
                         std::string& out);

// Converts from the named charset (trimmed, lower-cased) to UTF-8. Only
// ISO-8859-1 ("iso-8859-1", "latin1", "latin-1") and Windows-1252
// ("windows-1252", "cp1252") are converted; every other name, UTF-8 and ASCII
// included, returns the bytes unchanged.
std::string charset_to_utf8(std::string_view bytes, std::string_view charset);
std::string latin1_to_utf8(std::string_view bytes);
std::string windows1252_to_utf8(std::string_view bytes);

// ---- Structured header values and RFC 2231 parameters ----

struct StructuredHeaderValue {
    // Text before the first unquoted ';', trimmed and lower-cased, or the
    // caller's default when that text is empty.
    std::string value = "text/plain";
    // Names trimmed and lower-cased, values decoded; duplicates are kept.
    std::vector<NameValue> parameters;
    bool operator==(const StructuredHeaderValue&) const = default;
};

// The result of split_rfc2231_value: the charset before the first apostrophe
// (the language is dropped) and the percent-decoded bytes.
struct Rfc2231Value {
    std::string charset;
    std::string value;
};

// Parses a Content-Type/Content-Disposition style field body (unfolded, not
// RFC 2047-decoded). Never fails; malformed parameters are skipped.
StructuredHeaderValue parse_structured_value(std::string_view header_text, std::string_view default_value);

// The value of the first parameter whose lower-cased name equals the
// lower-cased `name` (not trimmed); empty when none.
std::string parameter_value(const StructuredHeaderValue& record, std::string_view name);

// Splits at `separator` outside double quotes; inside quotes a backslash
// escapes the next byte. Pieces keep their whitespace and quotes; the result
// has at least one piece.
std::vector<std::string> split_unquoted(std::string_view text, char separator);

Rfc2231Value split_rfc2231_value(std::string_view value);

}  // namespace tarnwick
