/*
 * Checks which secret settings secret_options takes from a parsed command line. The argument lists
 * go through parse_command_line first, so the option names and their way into SecretOptions are
 * tested together.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app/app.h"

namespace tarnwick {
namespace {

// Puts a program name in front, since argv[0] is no option; the vector holds only pointers, so the
// strings must outlive the call, as literals do.
CliOptions parse(std::vector<const char*> args) {
    args.insert(args.begin(), "tarnwick");
    return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(SecretOptions, CarryEverySourceAndWhereAStoredSecretGoes) {
    const CliOptions all = parse({"inspect", "--source", "imap", "--server", "h", "--password-env", "PW",
                                  "--password-file", "pw.txt", "--oauth-token-env", "TOK", "--oauth-token-file",
                                  "t.txt", "--oauth-token-command", "helper --x", "--credential-target", "mail",
                                  "--password-prompt", "--auth", "oauth2"});
    const SecretOptions s = secret_options(all);
    EXPECT_EQ(s.password_env, "PW");
    EXPECT_EQ(s.password_file, "pw.txt");
    EXPECT_EQ(s.oauth_token_env, "TOK");
    EXPECT_EQ(s.oauth_token_file, "t.txt");
    EXPECT_EQ(s.oauth_token_command, "helper --x");
    EXPECT_EQ(s.credential_target, "mail");
    EXPECT_TRUE(s.password_prompt);
    // Set by --auth oauth2: the loop below shows that auto and password leave it false.
    EXPECT_TRUE(s.stored_secret_is_token);

    for (const char* mode : {"auto", "password"}) {
        const SecretOptions none = secret_options(parse({"inspect", "--source", "imap", "--server", "h", "--auth", mode}));
        EXPECT_FALSE(none.stored_secret_is_token) << mode;
        EXPECT_FALSE(none.password_prompt);
        EXPECT_TRUE(none.credential_target.empty() && none.password_env.empty() && none.oauth_token_command.empty());
    }
}

}  // namespace
}  // namespace tarnwick
