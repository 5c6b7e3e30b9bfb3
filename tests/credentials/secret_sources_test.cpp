/*
 * Runs secrets through each way they can arrive: a file, an environment variable, a helper command
 * and a prompt, plus the resolver that ranks the first three. The cases pin the shared rules: no
 * NUL, no line break inside, a 64 KiB limit, and line ends cut from the end. They compare exact
 * messages, which also show which check fired first. File cases work in a temporary directory, and
 * the prompt cases swap the process's own standard input and error for files there.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "credentials/credentials.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// The runtime error's text of `call`, or "" when it returns.
std::string error_of(const std::function<void()>& call) {
    // filesystem_error is a runtime_error too, so one that leaks out of the tested call shows up
    // as a wrong message. Other exception types pass through.
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
        // real name is known only afterwards.
        std::string pattern = (fs::temp_directory_path() / "tw-secrets-XXXXXX").native();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDir() { fs::remove_all(path_); }
    fs::path write(const std::string& name, const std::string& bytes) const {
        const fs::path file = path_ / name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned. Bytes after a NUL are written too.
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(FinalizeSecret, CutsTrailingLineEndsAndRefusesNulAndOversize) {
    struct Case {
        std::string in;
        std::string out;
        std::string error;
    };
    const std::string big(kMaxSecretBytes, 'b');
    // The cases fix an order. NUL is looked for first, and trailing line ends are cut before the
    // size is measured, so a full-size secret plus CR LF passes while one more real byte fails.
    // Input made only of line ends becomes an empty secret without an error.
    const Case cases[] = {
        {"tok\r\n\r\n", "tok", ""},
        // A line break inside would end a login's command line early.
        {"a\rb\nc\n", "", "Secret source contains a CR or LF byte"},
        {"pw\r\nDELE 1\r\nQUIT", "", "Secret source contains a CR or LF byte"},
        {"\npw", "", "Secret source contains a CR or LF byte"},
        {"\r\n\n\r", "", ""},
        {"", "", ""},
        {big + "\r\n", big, ""},
        {big + "x", "", "Secret source exceeds 64 KiB"},
        {std::string("a\0b\n", 4), "", "Secret source contains a NUL byte"},
        // The NUL test comes first, also for an oversized secret.
        {big + std::string("\0", 1), "", "Secret source contains a NUL byte"},
    };
    for (const Case& c : cases) {
        // Fresh for each case: when finalize_secret throws, the assignment never happens and the
        // view stays empty, which is why failing cases expect "".
        Secret result;
        EXPECT_EQ(error_of([&] { result = finalize_secret(Secret(c.in)); }), c.error) << c.in.size();
        EXPECT_EQ(result.view(), c.out);
    }
}

TEST(SecretFromFile, SizeIsCheckedBeforeReadingAndLineEndsAreCut) {
    TempDir dir;
    const std::string exact(kMaxSecretBytes, 'e');
    Secret secret;
    EXPECT_EQ(error_of([&] { secret = secret_from_file(dir.write("exact", exact)); }), "");
    EXPECT_EQ(secret.view(), exact);
    EXPECT_EQ(error_of([&] { secret = secret_from_file(dir.write("crlf", "pw\r\n\r\n")); }), "");
    EXPECT_EQ(secret.view(), "pw");

    // Refused by its size, although cutting its line ends would bring it under.
    const fs::path over = dir.write("over", std::string(kMaxSecretBytes - 1, 'o') + "\r\n");
    // The file holds kMaxSecretBytes - 1 + 2 bytes, one over the limit. The message says "file",
    // not "source" as finalize_secret does, which shows that the check came before any cutting.
    EXPECT_EQ(error_of([&] { secret_from_file(over); }), "Secret file exceeds 64 KiB");
    EXPECT_EQ(error_of([&] { secret_from_file(dir.write("nul", std::string("p\0w", 3))); }),
              "Secret source contains a NUL byte");
    // Only the line ends at the end are cut.
    EXPECT_EQ(error_of([&] { secret_from_file(dir.write("two", "pw\r\nDELE 1\r\nQUIT\r\n")); }),
              "Secret source contains a CR or LF byte");
    // A missing file and a directory both fail while the size is being determined, so they share
    // one message.
    EXPECT_EQ(error_of([&] { secret_from_file(dir.path() / "missing"); }),
              "Cannot determine secret file size: " + (dir.path() / "missing").native());
    EXPECT_EQ(error_of([&] { secret_from_file(dir.path()); }),
              "Cannot determine secret file size: " + dir.path().native());
}

TEST(SecretFromEnv, UnsetIsAnErrorAndEmptyIsAValue) {
    setenv("TW_TEST_SECRET", "from-env\n", 1);
    setenv("TW_TEST_EMPTY", "", 1);
    unsetenv("TW_TEST_UNSET");
    Secret secret;
    EXPECT_EQ(error_of([&] { secret = secret_from_env("TW_TEST_SECRET"); }), "");
    EXPECT_EQ(secret.view(), "from-env");
    EXPECT_EQ(error_of([&] { secret = secret_from_env("TW_TEST_EMPTY"); }), "");
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(error_of([&] { secret_from_env("TW_TEST_UNSET"); }), "Environment variable is not set: TW_TEST_UNSET");
    setenv("TW_TEST_TWO_LINES", "pw\nDELE 1\n", 1);
    EXPECT_EQ(error_of([&] { secret_from_env("TW_TEST_TWO_LINES"); }), "Secret source contains a CR or LF byte");
    // An empty name is not looked up: it gives an empty secret instead of the "not set" error.
    EXPECT_TRUE(secret_from_env("").empty());
}

TEST(SecretFromHelper, OutputIsBoundedAndTheExitStatusChecked) {
    struct Case {
        std::string command;
        std::string out;
        std::string error;
    };
    // The commands use shell syntax such as pipes, `exit` and `$$`. Output followed by a nonzero
    // status is discarded, and death by a signal counts as nonzero. The limit is inclusive: 65536
    // bytes pass and 65537 do not.
    const Case cases[] = {
        {"printf 'tok\\r\\n'", "tok", ""},
        {"printf 'tok'; exit 1", "", "OAuth token helper returned a nonzero status"},
        {"kill -9 $$", "", "OAuth token helper returned a nonzero status"},
        // Exactly one chunk: the reader asks once more, sees the end, accepts it.
        {"head -c 4096 /dev/zero | tr '\\0' t", std::string(4096, 't'), ""},
        {"head -c 65536 /dev/zero | tr '\\0' t", std::string(65536, 't'), ""},
        {"head -c 65537 /dev/zero | tr '\\0' t", "", "OAuth token helper output exceeds 64 KiB"},
        // A helper that never stops is cut off at the limit, not read to its end.
        {"yes", "", "OAuth token helper output exceeds 64 KiB"},
        {"printf 'a\\000b'", "", "Secret source contains a NUL byte"},
        {"printf 'tok\\nA1 LOGOUT\\n'", "", "Secret source contains a CR or LF byte"},
        {"true", "", ""},
    };
    for (const Case& c : cases) {
        Secret secret;
        EXPECT_EQ(error_of([&] { secret = secret_from_helper(c.command); }), c.error) << c.command;
        EXPECT_EQ(secret.view(), c.out) << c.command;
    }
    EXPECT_TRUE(secret_from_helper("").empty());
}

TEST(ResolveRemoteSecrets, LaterSourcesWinInTheirFixedOrder) {
    TempDir dir;
    setenv("TW_TEST_TOKEN", "env-token", 1);
    setenv("TW_TEST_PASSWORD", "env-password", 1);
    std::string user = "given";
    Secret password, token;

    // Sources are added to the same options step by step, so the earlier ones stay set and must be
    // outranked. For the token a command beats a file, which beats the environment; for the
    // password a file beats the environment.
    SecretOptions options;
    options.oauth_token_env = "TW_TEST_TOKEN";
    options.oauth_token_file = dir.write("token", "file-token\n");
    options.password_env = "TW_TEST_PASSWORD";
    resolve_remote_secrets(options, {user, password, token});
    EXPECT_EQ(token.view(), "file-token");
    EXPECT_EQ(password.view(), "env-password");
    EXPECT_EQ(user, "given");

    options.oauth_token_command = "printf helper-token";
    options.password_file = dir.write("password", "file-password\r\n");
    resolve_remote_secrets(options, {user, password, token});
    EXPECT_EQ(token.view(), "helper-token");
    EXPECT_EQ(password.view(), "file-password");

    // A failing source stops the resolution; what earlier sources gave stays.
    password.clear();
    // Cleared so that the values checked below can only come from the next call, not from the one
    // before.
    token.clear();
    options.password_file = dir.path() / "missing";
    EXPECT_EQ(error_of([&] { resolve_remote_secrets(options, {user, password, token}); }),
              "Cannot determine secret file size: " + (dir.path() / "missing").native());
    // The token and the environment password are both filled in, so those sources ran before the
    // password file failed. A caller that catches the error still holds these partial results.
    EXPECT_EQ(token.view(), "helper-token");
    EXPECT_EQ(password.view(), "env-password");
}

// Standard input and standard error swapped for files while `call` runs.
struct Redirected {
    std::string stderr_text;
    std::string error;
    Secret line;
};

Redirected prompt_with_input(const std::string& input) {
    TempDir dir;
    const fs::path in = dir.write("in", input);
    const fs::path err = dir.path() / "err";
    const int in_fd = open(in.c_str(), O_RDONLY);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The originals must be duplicated before dup2 overwrites descriptors 0 and 2, or there would
    // be nothing to restore.
    const int saved_in = dup(0), saved_err = dup(2);
    dup2(in_fd, 0);
    dup2(err_fd, 2);
    Redirected result;
    // error_of turns a refusal into text, so the restoring calls below run on that path as well.
    result.error = error_of([&] { result.line = prompt_secret("Password: "); });
    dup2(saved_in, 0);
    dup2(saved_err, 2);
    for (int fd : {in_fd, err_fd, saved_in, saved_err}) close(fd);
    // Read while `dir` is still in scope, since its destructor deletes the file.
    std::ifstream text(err, std::ios::binary);
    result.stderr_text.assign(std::istreambuf_iterator<char>(text), {});
    return result;
}

TEST(PromptSecret, RedirectedInputGivesOneLineWithinTheLimits) {
    struct Case {
        std::string input;
        std::string line;
        std::string error;
    };
    const std::string big(kMaxSecretBytes, 'p');
    // An empty line is an empty secret, but end of input before any byte is a read failure. A last
    // line without a line feed is accepted. Unlike finalize_secret, which cuts every trailing CR,
    // the prompt drops only the one before the line feed, so "two\r\r\n" keeps a CR and is
    // refused.
    const Case cases[] = {
        {"hunter2\r\nnext line\n", "hunter2", ""},
        {"last", "last", ""},
        {"\n", "", ""},
        {"two\r\r\n", "", "Secret source contains a CR or LF byte"},  // one CR goes, with the line end
        {"pw\rDELE 1\n", "", "Secret source contains a CR or LF byte"},
        {big + "\r\n", big, ""},
        {"", "", "Failed to read secret input"},
        {std::string("a\0b\n", 4), "", "Secret source contains a NUL byte"},
        {big + "p\n", "", "Secret source exceeds 64 KiB"},
        {big + big + "\n", "", "Secret source exceeds 64 KiB"},
    };
    for (const Case& c : cases) {
        const Redirected result = prompt_with_input(c.input);
        EXPECT_EQ(result.error, c.error) << c.input.size();
        EXPECT_EQ(result.line.view(), c.line) << c.input.size();
        // The prompt, and the line end the user's Enter did not echo, on every way out.
        EXPECT_EQ(result.stderr_text, "Password: \n");
    }
}

}  // namespace
}  // namespace tarnwick
