// IDNA2008 lookup conversion through libidn2, opened on first use.
#include "auth/detail/idna.h"

#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>

#include "platform/platform.h"

namespace tarnwick {
namespace {

constexpr platform::LibraryRequirement kLibIdn2{"libidn2.so.0", "An internationalised domain name", "libidn2",
                                                "libidn2-0"};

std::optional<LibIdn2> load_libidn2() {
    try {
        const platform::SharedLibrary library(kLibIdn2);
        LibIdn2 table{};
        table.idn2_lookup_u8 = library.function<decltype(table.idn2_lookup_u8)>("idn2_lookup_u8");
        table.idn2_free = library.function<decltype(table.idn2_free)>("idn2_free");
        return table;  // the library stays loaded for the life of the process
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

}  // namespace

const LibIdn2* libidn2() {
    static const std::optional<LibIdn2> table = load_libidn2();
    return table ? &*table : nullptr;
}

const std::string& libidn2_missing_text() {
    static const std::string text = platform::library_missing_text(kLibIdn2);
    return text;
}

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

IdnaName to_a_labels(std::string_view domain, const LibIdn2* library) {
    if (is_ascii(domain)) return IdnaName{IdnaStatus::ascii, std::string(domain)};
    if (library == nullptr) return IdnaName{IdnaStatus::unavailable, {}};
    // IDNA2008 as RFC 5891 has it, with NFC applied to the input, and no
    // UTS #46 mapping: that mapping turns some characters into blanks or
    // drops them, so that the name looked up would not be the name written.
    // A NUL would cut the name short for the library.
    if (domain.find('\0') != std::string_view::npos) return IdnaName{IdnaStatus::invalid, {}};
    const std::string input(domain);
    std::uint8_t* output = nullptr;
    const int status = library->idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()), &output,
                                               IDN2_NFC_INPUT | IDN2_NO_TR46);
    IdnaName result{IdnaStatus::invalid, {}};
    if (status == IDN2_OK && output != nullptr) {
        result = IdnaName{IdnaStatus::converted, reinterpret_cast<const char*>(output)};
    }
    if (output != nullptr) library->idn2_free(output);
    if (status == IDN2_MALLOC) throw std::bad_alloc();
    return result;
}

}  // namespace tarnwick
