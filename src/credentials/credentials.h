// Remote secrets: their sources, the no-echo prompt, wiping, and the
// credential store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

struct CliOptions;

struct StoredCredential {
    std::string user;
    std::string secret;
};

// Overwrites every byte with zero, then empties the text. Never fails.
void wipe_secret(std::string& secret) noexcept;
std::string prompt_secret(std::string_view prompt);

// Fills the password, OAuth token and user of the remote settings from the
// secret sources of the command line.
void resolve_remote_secrets(CliOptions& options);

std::optional<StoredCredential> read_credential(std::string_view target);
void write_credential(std::string_view target, std::string_view user, std::string_view secret);
bool delete_credential(std::string_view target);

}  // namespace tarnwick
