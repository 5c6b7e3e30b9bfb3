// Remote secrets: their sources, the no-echo prompt, and the credential store.
// The room knows nothing of the command line: callers hand it the secret
// options and the fields it fills.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/secret.h"

namespace tarnwick {

// ---- Secret sources ----
// Where the secrets of a remote login come from. A text or path that is empty
// is a source that is not configured.
struct SecretOptions {
    std::string oauth_token_env;
    std::filesystem::path oauth_token_file;
    std::string oauth_token_command;
    std::string password_env;
    std::filesystem::path password_file;
    std::string credential_target;
    // --auth oauth2: a stored secret is a token, not a password.
    bool stored_secret_is_token = false;
    bool password_prompt = false;
};

// The login fields the sources fill, owned by the caller.
struct RemoteLogin {
    std::string& user;
    Secret& password;
    Secret& oauth_token;
};

// The largest secret any source hands over, and the largest secret file or
// helper output read.
inline constexpr std::size_t kMaxSecretBytes = 65536;

// Fills the login from the configured sources, in their fixed order: token
// variable, token file, token helper, password variable, password file, stored
// credential, password prompt. Throws the first source's failure; the fields
// filled before it stay as they are.
void resolve_remote_secrets(const SecretOptions& options, RemoteLogin login);

Secret secret_from_env(std::string_view name);
Secret secret_from_file(const std::filesystem::path& path);
// Runs the user's own command through the shell; its standard output is the
// secret. An empty command runs nothing.
Secret secret_from_helper(std::string_view command);
// Cuts trailing CR and LF bytes, then refuses a NUL, CR or LF byte or more
// than 64 KiB (the refused bytes are wiped first).
Secret finalize_secret(Secret secret);
// Wipes `secret` and throws "Secret source contains a NUL byte" or "Secret
// source contains a CR or LF byte" when it holds one: no login can carry it.
void refuse_unsendable_secret(Secret& secret);

// Writes the prompt to standard error and reads one line from standard input,
// with echo off while standard input is a terminal (restored on every way
// out, a terminating signal included). The line end is not kept; the line is
// refused like any other source's secret when it holds a NUL, CR or LF byte
// or more than 64 KiB.
Secret prompt_secret(std::string_view prompt);

// ---- The credential store ----
struct StoredCredential {
    std::string user_name;  // empty when the entry has none
    Secret secret;          // the stored bytes, unchanged
};

// The largest secret the store keeps.
inline constexpr std::size_t kMaxCredentialSecretBytes = 512;

std::optional<StoredCredential> read_credential(std::string_view target);
// Creates the entry or replaces the one with the same target.
void write_credential(std::string_view target, std::string_view user_name, const Secret& secret);
// True when an entry was deleted, false when there was none.
bool delete_credential(std::string_view target);
bool credential_manager_available();

// Strict checks of the texts the store names entries by (kept with the
// messages of the conversions they stand in for).
void check_credential_text(std::string_view text);
std::int32_t check_conversion_size(std::uint64_t length, std::string_view name);
// Throws `name` + " failed with Windows error " + code.
[[noreturn]] void throw_windows_error(std::string_view name, std::uint32_t code);

}  // namespace tarnwick
