// Every encoder must turn any bytes into well-formed UTF-8, and the JSON and
// XML escapers must leave no byte that would break their destination.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "report/detail/records.h"

using namespace tarnwick;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::string clean = sanitize_utf8(input);
    require(is_valid_utf8(clean));
    // Sanitizing may lengthen the text but not shorten it, so bad bytes can't simply be dropped.
    require(clean.size() >= input.size());
    // A second pass must change nothing, so text that goes through two encoders isn't altered
    // twice.
    require(sanitize_utf8(clean) == clean);
    if (is_valid_utf8(input)) require(clean == input);

    const std::string json = escape_json_string(input);
    require(is_valid_utf8(json) && json.size() >= 2 && json.front() == '"' && json.back() == '"');
    // Leaves out the enclosing quotes, which are checked above.
    for (std::size_t i = 1; i + 1 < json.size(); ++i) {
        const auto byte = static_cast<unsigned char>(json[i]);
        require(byte >= 0x20);
        if (byte == '\\') {
            ++i;  // the escaped byte
        } else {
            require(byte != '"');
        }
    }

    const std::string xml = escape_xml(input);
    require(is_valid_utf8(xml));
    // The ampersand isn't listed because the entities themselves begin with it.
    require(xml.find_first_of("<>\"'") == std::string::npos);
    // These are U+FFFE and U+FFFF, which are valid UTF-8 but not allowed in XML 1.0.
    require(xml.find("\xEF\xBF\xBE") == std::string::npos && xml.find("\xEF\xBF\xBF") == std::string::npos);
    for (char c : xml) {
        const auto byte = static_cast<unsigned char>(c);
        require(byte >= 0x20 || byte == '\t' || byte == '\n' || byte == '\r');
    }

    for (bool keep : {false, true}) {
        const std::string safe = terminal_safe_text(input, keep);
        require(is_valid_utf8(safe));
        for (std::size_t i = 0; i < safe.size(); ++i) {
            const auto byte = static_cast<unsigned char>(safe[i]);
            // `keep` admits only the line feed; a CR is refused in both modes.
            require(byte >= 0x20 || byte == '\t' || (keep && byte == '\n'));
            require(byte != 0x7F);
            // U+0080 to U+009F are encoded as C2 80 to C2 9F, so U+009B, a control sequence
            // introducer, would show up as C2 9B.
            if (byte == 0xC2 && i + 1 < safe.size()) require(static_cast<unsigned char>(safe[i + 1]) >= 0xA0);
        if (byte == 0xE2 && i + 2 < safe.size()) {
            // The two bytes after E2 complete a three-byte character, as in E2 80 AE for U+202E.
            require(!tarnwick::is_display_control(static_cast<unsigned char>(safe[i + 1]),
                                                  static_cast<unsigned char>(safe[i + 2])));
        }
        }
    }

    const std::string cell = escape_csv_cell(input);
    require(is_valid_utf8(cell));

    Provenance record;
    // The raw bytes go into the record and the message, so the writer must do the cleaning itself.
    record.source = std::string(input);
    record.key = std::string(input);
    std::ostringstream out;
    write_json_error_record(out, record, input);
    require(is_valid_utf8(out.str()));
    return 0;
}
