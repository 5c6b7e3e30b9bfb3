// The checks every text that names a stored credential passes, and the error
// of a failed store operation, with the messages users already know.
#include <stdexcept>
#include <string>

#include "credentials/credentials.h"
#include "util/util.h"

namespace tarnwick {

std::int32_t check_conversion_size(std::uint64_t length, std::string_view name) {
    if (length > 2147483647u) throw std::runtime_error(std::string(name) + " is too large for a Windows conversion API");
    return static_cast<std::int32_t>(length);
}

void check_credential_text(std::string_view text) {
    if (text.empty()) return;
    check_conversion_size(text.size(), "Credential text");
    // The store keeps C strings: a NUL byte would silently name another entry.
    if (!is_valid_utf8(text) || text.find('\0') != std::string_view::npos)
        throw std::runtime_error("Credential text is not valid UTF-8");
}

void throw_windows_error(std::string_view name, std::uint32_t code) {
    throw std::runtime_error(std::string(name) + " failed with Windows error " + std::to_string(code));
}

bool credential_manager_available() { return true; }

}  // namespace tarnwick
