#include <cstring>

#include "credentials/credentials.h"

namespace tarnwick {

void wipe_secret(std::string& secret) noexcept {
    if (!secret.empty()) {
        // A volatile walk keeps the compiler from dropping stores to memory
        // that is about to be released.
        volatile char* bytes = secret.data();
        for (std::size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
    }
    secret.clear();
}

}  // namespace tarnwick
