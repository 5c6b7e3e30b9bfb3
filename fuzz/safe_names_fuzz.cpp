// Arbitrary bytes as a suggested file name. Besides crashes it checks what
// the writer and the printed paths rely on: one element (no separator, not
// "." or ".."), well-formed UTF-8 without C0, DEL or C1 controls or the
// characters that reorder displayed text, no trailing
// space or dot, no Windows device stem, and within the name limit; and that
// truncation ends on a character boundary.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "output/output.h"
#include "util/util.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string name = tarnwick::safe_output_file_name(input, "part-1.bin");
    require(!name.empty() && name.size() <= 180);
    require(name != "." && name != "..");
    require(name.back() != ' ' && name.back() != '.');
    require(tarnwick::is_valid_utf8(name));
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        require(c >= 0x20 && c != 0x7F);
        require(std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) == std::string_view::npos);
        if (c == 0xC2 && i + 1 < name.size()) require(static_cast<unsigned char>(name[i + 1]) >= 0xA0);
        if (c == 0xE2 && i + 2 < name.size()) {
            require(!tarnwick::is_display_control(static_cast<unsigned char>(name[i + 1]),
                                                  static_cast<unsigned char>(name[i + 2])));
        }
    }
    const std::string stem = tarnwick::ascii_lower(name.substr(0, name.rfind('.') == 0 ? name.size() : name.rfind('.')));
    require(stem != "con" && stem != "prn" && stem != "aux" && stem != "nul");
    const bool device_number = stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9';
    require(!(device_number && (stem.starts_with("com") || stem.starts_with("lpt"))));

    const std::string valid = name;
    for (std::uint64_t limit = 0; limit <= valid.size(); limit += 7) {
        const std::string cut = tarnwick::truncate_utf8(valid, limit);
        require(cut.size() <= limit && valid.starts_with(cut) && tarnwick::is_valid_utf8(cut));
        require(limit - cut.size() <= 3);
    }
    return 0;
}
