// Logs in to a server with the secrets a tarnwick command line names, for the
// tests in tests/credentials/test_secret_logins.py:
//   login_driver OUT_DIR inspect --source imap|pop3 --server HOST ... [secret options]
// The command line is read by the program's own parser and the secrets are
// resolved exactly as a run resolves them; then one transfer logs in and
// lists the mailbox (UID SEARCH ALL, or UIDL). On success the listing and the
// transcript go to OUT_DIR/{body,transcript}; a failure's message goes to
// standard error with status 3.
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app.h"
#include "cli/cli.h"
#include "credentials/credentials.h"
#include "remote/remote.h"

namespace {

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

int run(int argc, char** argv) {
    if (argc < 3) throw std::runtime_error("usage: login_driver OUT_DIR COMMAND [options...]");
    const std::string out_dir = argv[1];
    std::vector<const char*> args{"tarnwick"};
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    tarnwick::CliOptions options = tarnwick::parse_command_line(static_cast<int>(args.size()), args.data());
    tarnwick::resolve_remote_secrets(options.secrets,
                                     {options.remote.user, options.remote.password, options.remote.oauth_token});
    const bool imap = options.remote.protocol == tarnwick::SourceKind::imap;
    const std::string url = tarnwick::build_remote_url(options.remote, imap);
    const tarnwick::RemoteResponse response =
        tarnwick::perform_transfer(options.remote, url, imap ? "UID SEARCH ALL" : "UIDL");
    write_file(out_dir + "/body", response.body);
    write_file(out_dir + "/transcript", response.transcript);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "login_driver: " << error.what() << '\n';
        return 3;
    }
}
