// Runs one transfer the way the remote source will, for the server tests in
// tests/remote/test_transfer.py:
//   transfer_driver OUT_DIR [--protocol imap|pop3|smtp] [--tls MODE] [--auth MODE]
//     --server HOST [--port N] [--folder NAME] [--url-folder] [--pop3-message N]
//     [--user NAME] [--password-env VAR] [--token-env VAR] [--insecure]
//     [--allow-insecure-plaintext] [--ca-file PATH] [--pinned-public-key KEY]
//     [--max-bytes N] [--timeout S] [--command TEXT] [--literal]
// Secrets come from the environment, never the command line. On success it
// writes OUT_DIR/{url,body,transcript,server_response,info} (and literal);
// on failure the message goes to standard error and the status is 3.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>

#include "remote/remote.h"

namespace {

using tarnwick::AuthMode;
using tarnwick::RemoteOptions;
using tarnwick::SourceKind;
using tarnwick::TlsMode;

// Replaces the file's content with exactly these bytes; binary mode leaves CR LF as it came. A
// stream that failed to open stays failed, so the check after the write also catches a missing
// directory.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// An unset variable is an error, while one set to nothing gives an empty secret. The message names
// the variable and never its value.
std::string env_secret(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) throw std::runtime_error("variable not set: " + name);
    return value;
}

// Reads the options, builds the URL, runs the transfer and writes the results, in that order.
// Errors leave as exceptions for main to report, so the files written before one stay in the
// output directory.
int run(int argc, char** argv) {
    if (argc < 2) throw std::runtime_error("usage: transfer_driver OUT_DIR options...");
    const std::string out_dir = argv[1];
    RemoteOptions options;
    std::string command;
    std::string pop3_message;
    bool url_folder = false;
    bool literal = false;
    // The three tables are read with at(), so an unknown word throws std::out_of_range instead of
    // falling back to a default.
    const std::map<std::string, TlsMode> tls_modes{
        {"implicit", TlsMode::implicit}, {"starttls", TlsMode::starttls}, {"required", TlsMode::required}, {"off", TlsMode::off}};
    const std::map<std::string, AuthMode> auth_modes{
        {"auto", AuthMode::auto_}, {"none", AuthMode::none}, {"password", AuthMode::password}, {"oauth2", AuthMode::oauth2}};
    const std::map<std::string, SourceKind> protocols{
        {"imap", SourceKind::imap}, {"pop3", SourceKind::pop3}, {"smtp", SourceKind::smtp}};
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        // Takes the next argument and moves i onto it, so the loop's own step goes on to the next
        // option: with "--port 143", i goes from "--port" to "143" and then past it. The argument
        // is taken whatever it looks like, so "--user --insecure" sets the user to "--insecure".
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error("missing value for " + option);
            return argv[++i];
        };
        // Only options that carry a value call value(); calling it for a plain switch would
        // swallow the option after it. A repeated option overwrites the earlier one, and an
        // unknown one ends the run before a transfer starts.
        if (option == "--protocol") options.protocol = protocols.at(value());
        else if (option == "--tls") options.tls_mode = tls_modes.at(value());
        else if (option == "--auth") options.auth_mode = auth_modes.at(value());
        else if (option == "--server") options.server = value();
        else if (option == "--port") options.port = static_cast<std::uint16_t>(std::stoul(value()));
        else if (option == "--folder") options.folder = value();
        else if (option == "--url-folder") url_folder = true;
        else if (option == "--pop3-message") pop3_message = value();
        else if (option == "--user") options.user = value();
        else if (option == "--password-env") options.password = decltype(options.password)(env_secret(value()));
        else if (option == "--token-env") options.oauth_token = decltype(options.oauth_token)(env_secret(value()));
        else if (option == "--insecure") options.verify_tls = false;
        else if (option == "--allow-insecure-plaintext") options.allow_insecure_plaintext = true;
        else if (option == "--ca-file") options.ca_file = value();
        else if (option == "--pinned-public-key") options.pinned_public_key = value();
        else if (option == "--max-bytes") options.max_response_bytes = std::stoull(value());
        else if (option == "--timeout") options.timeout_seconds = std::stoi(value());
        else if (option == "--command") command = value();
        else if (option == "--literal") literal = true;
        else throw std::runtime_error("unknown option " + option);
    }
    std::string url = tarnwick::build_remote_url(options, url_folder);
    // The POP3 message goes onto the finished server URL, and only when one was given; an empty
    // string means none.
    if (!pop3_message.empty()) url = tarnwick::build_pop3_message_url(url, pop3_message);
    // Written before the transfer, so the URL can be checked even when the transfer throws; the
    // body, transcript, server_response and info files then are not written by this run.
    write_file(out_dir + "/url", url);
    const tarnwick::RemoteResponse response = tarnwick::perform_transfer(options, url, command);
    write_file(out_dir + "/body", response.body);
    write_file(out_dir + "/transcript", response.transcript);
    write_file(out_dir + "/server_response", response.server_response);
    write_file(out_dir + "/info", "response_code=" + std::to_string(response.response_code) +
                                      "\nprimary_ip=" + response.primary_ip + "\nlocal_ip=" + response.local_ip + "\n");
    // Comes last because the extraction throws when the answer holds no complete literal or one
    // over the size limit; the other files are on disk by then, though the status is still 3.
    if (literal) {
        write_file(out_dir + "/literal",
                   tarnwick::extract_imap_literal(response.server_response, options.max_response_bytes));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Conversion errors from std::stoul and its kin and failed table lookups derive from
    // std::exception too, so a bad option value ends with the same status as a failed transfer,
    // and its message is the library's own.
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "transfer_driver: " << error.what() << '\n';
        return 3;
    }
}
