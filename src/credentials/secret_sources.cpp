// Where remote passwords and tokens come from: variables, files, the user's
// token helper, the credential store and the prompt. Every secret is held in
// a Secret from the moment it is read, and read through fixed buffers that
// are wiped, so no stale copy is left in freed memory.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "credentials/credentials.h"
#include "platform/platform.h"
#include "util/util.h"

namespace tarnwick {

namespace {

constexpr std::size_t kChunkBytes = 4096;

// A stack buffer that wipes itself on every way out.
struct ChunkBuffer {
    char bytes[kChunkBytes];
    ~ChunkBuffer() { wipe_bytes(bytes, sizeof bytes); }
};

[[noreturn]] void refuse(Secret& secret, const char* message) {
    secret.clear();
    throw std::runtime_error(message);
}

}  // namespace

void refuse_unsendable_secret(Secret& secret) {
    const std::string_view bytes = secret.view();
    if (bytes.find('\0') != std::string_view::npos) refuse(secret, "Secret source contains a NUL byte");
    // A line break inside would end the login's command line early, and what
    // follows it would reach the server as a command of its own.
    if (bytes.find_first_of("\r\n") != std::string_view::npos) refuse(secret, "Secret source contains a CR or LF byte");
}

Secret finalize_secret(Secret secret) {
    std::size_t size = secret.size();
    while (size > 0 && (secret.view()[size - 1] == '\n' || secret.view()[size - 1] == '\r')) --size;
    secret.truncate(size);
    refuse_unsendable_secret(secret);
    if (secret.size() > kMaxSecretBytes) refuse(secret, "Secret source exceeds 64 KiB");
    return secret;
}

Secret secret_from_env(std::string_view name) {
    if (name.empty()) return {};
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) throw std::runtime_error("Environment variable is not set: " + key);
    return finalize_secret(Secret(value));
}

Secret secret_from_file(const std::filesystem::path& path) {
    const auto cannot_size = [&path] {
        return std::runtime_error("Cannot determine secret file size: " + path_to_utf8(path));
    };
    platform::PathStatus status;
    if (platform::path_status(path, true, status) != 0 || status.type != platform::EntryType::regular) {
        throw cannot_size();
    }
    if (status.size > kMaxSecretBytes) throw std::runtime_error("Secret file exceeds 64 KiB");

    // The size is taken again on the file that is open, and never more than
    // the limit is read, whatever happened to the name in between.
    platform::UniqueFd file;
    if (platform::open_read_only(path, file) != 0)
        throw std::runtime_error("Cannot open input file: " + path_to_utf8(path));
    platform::FileStatus opened;
    if (platform::file_status(file.get(), opened) != 0)
        throw std::runtime_error("Cannot determine input file size: " + path_to_utf8(path));
    if (!opened.regular) throw cannot_size();
    if (opened.size > kMaxSecretBytes) throw std::runtime_error("Secret file exceeds 64 KiB");

    Secret secret;
    secret.reserve(static_cast<std::size_t>(opened.size));
    ChunkBuffer chunk;
    while (secret.size() < opened.size) {
        const std::size_t want = std::min<std::size_t>(kChunkBytes, opened.size - secret.size());
        std::size_t got = 0;
        if (platform::read_full(file.get(), chunk.bytes, want, got) != 0) {
            secret.clear();
            throw std::runtime_error("Failed while reading input file: " + path_to_utf8(path));
        }
        secret.append(std::string_view(chunk.bytes, got));
        if (got < want) break;  // the file shrank: what is there is the secret
    }
    return finalize_secret(std::move(secret));
}

Secret secret_from_helper(std::string_view command) {
    if (command.empty()) return {};
    // Running the user's own command is what the option is for; it is started
    // exactly as typed, through the shell.
    const std::string text(command);
    platform::CommandOutput helper;
    if (helper.start(text.c_str()) != 0) throw std::runtime_error("Unable to start OAuth token helper");

    Secret output;
    output.reserve(kMaxSecretBytes);
    ChunkBuffer chunk;
    for (;;) {
        const std::size_t got = helper.read(chunk.bytes, kChunkBytes);
        if (got > 0) {
            if (output.size() + got > kMaxSecretBytes) {
                helper.finish();
                refuse(output, "OAuth token helper output exceeds 64 KiB");
            }
            output.append(std::string_view(chunk.bytes, got));
        }
        if (got < kChunkBytes) break;
    }
    if (helper.failed()) {
        helper.finish();
        refuse(output, "Failed while reading OAuth token helper output");
    }
    if (helper.finish() != 0) refuse(output, "OAuth token helper returned a nonzero status");
    return finalize_secret(std::move(output));
}

void resolve_remote_secrets(const SecretOptions& options, RemoteLogin login) {
    if (!options.oauth_token_env.empty()) login.oauth_token = secret_from_env(options.oauth_token_env);
    if (!options.oauth_token_file.empty()) login.oauth_token = secret_from_file(options.oauth_token_file);
    if (!options.oauth_token_command.empty()) login.oauth_token = secret_from_helper(options.oauth_token_command);
    if (!options.password_env.empty()) login.password = secret_from_env(options.password_env);
    if (!options.password_file.empty()) login.password = secret_from_file(options.password_file);
    if (!options.credential_target.empty()) {
        std::optional<StoredCredential> stored = read_credential(options.credential_target);
        if (!stored) throw std::runtime_error("Credential target was not found: " + options.credential_target);
        if (login.user.empty()) login.user = stored->user_name;
        // The store keeps any bytes; only those a login can carry are taken.
        refuse_unsendable_secret(stored->secret);
        // A stored secret never overrides one given by an earlier source.
        if (options.stored_secret_is_token) {
            if (login.oauth_token.empty()) login.oauth_token = std::move(stored->secret);
        } else if (login.password.empty() && login.oauth_token.empty()) {
            login.password = std::move(stored->secret);
        }
    }
    if (options.password_prompt) login.password = prompt_secret("Password: ");
}

}  // namespace tarnwick
