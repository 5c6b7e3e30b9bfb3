// The credential store and the secret sources are not part of this build yet;
// every operation says so instead of pretending to succeed.
#include <stdexcept>

#include "credentials/credentials.h"

namespace tarnwick {

namespace {
[[noreturn]] void lacks(const char* what) {
    throw std::runtime_error(std::string("This build lacks ") + what);
}
}  // namespace

std::optional<StoredCredential> read_credential(std::string_view) { lacks("a credential store"); }
void write_credential(std::string_view, std::string_view, const Secret&) { lacks("a credential store"); }
bool delete_credential(std::string_view) { lacks("a credential store"); }

}  // namespace tarnwick
