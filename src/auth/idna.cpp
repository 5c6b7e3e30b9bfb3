// Domain names to the A-label form through libidn2, opened on first use.
#include "auth/detail/idna.h"

#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>

#include "auth/auth.h"
#include "platform/platform.h"
#include "util/util.h"

namespace tarnwick {
namespace {

// Letters, digits, the hyphen and the underscore: the bytes of the labels of
// a name DNS holds. The underscore is no host-name byte, but DNS holds names
// with one, and a policy published under such a name is still a policy.
constexpr ByteSet kHostNameBytes =
    make_byte_set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_");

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

bool is_dns_name(std::string_view name) {
    if (!is_queryable_dns_name(name)) return false;  // its labels' count and lengths
    for (char c : name) {
        if (c != '.' && !kHostNameBytes[static_cast<unsigned char>(c)]) return false;
    }
    return true;
}

IdnaName to_a_labels(std::string_view domain, const LibIdn2* library) {
    if (is_ascii(domain)) return IdnaName{IdnaStatus::ascii, std::string(domain)};
    if (library == nullptr) return IdnaName{IdnaStatus::unavailable, {}};
    // UTS #46 non-transitional processing, as mail programs resolve the names
    // they show: capitals and fullwidth forms are mapped, NFC applied, and
    // the result held to IDNA2008. The mapping may turn a character into a
    // blank (a no-break space), so the result must still be a host name.
    // A NUL would cut the name short for the library.
    if (domain.find('\0') != std::string_view::npos) return IdnaName{IdnaStatus::invalid, {}};
    const std::string input(domain);
    std::uint8_t* output = nullptr;
    const int status =
        library->idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()), &output, IDN2_NONTRANSITIONAL);
    IdnaName result{IdnaStatus::invalid, {}};
    if (status == IDN2_OK && output != nullptr && is_dns_name(reinterpret_cast<const char*>(output))) {
        result = IdnaName{IdnaStatus::converted, reinterpret_cast<const char*>(output)};
    }
    if (output != nullptr) library->idn2_free(output);
    if (status == IDN2_MALLOC) throw std::bad_alloc();
    return result;
}

}  // namespace tarnwick
