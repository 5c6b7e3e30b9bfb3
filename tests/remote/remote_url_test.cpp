// Remote URLs: what the server and folder checks refuse, and what libcurl's
// URL interface composes from the accepted parts.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "remote/remote.h"

namespace tarnwick {
namespace {

// The defaults let a test name only what it varies: port 0 asks for the protocol's default port,
// and INBOX is a folder name that passes the checks.
RemoteOptions options_for(SourceKind protocol, TlsMode mode, std::string server, std::uint16_t port = 0,
                          std::string folder = "INBOX") {
    RemoteOptions options;
    options.protocol = protocol;
    options.tls_mode = mode;
    options.server = std::move(server);
    options.port = port;
    options.folder = std::move(folder);
    return options;
}

// Gives the refusal as text so that a table can compare it. Only std::runtime_error and what
// derives from it is caught; any other exception escapes and fails the test. A URL that is built
// without complaint yields "(no error)", which matches none of the expected messages.
std::string error_of(const RemoteOptions& options, bool with_folder) {
    try {
        build_remote_url(options, with_folder);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(RemoteUrl, BuildsSchemeHostPortAndFolder) {
    struct Case {
        SourceKind protocol;
        TlsMode mode;
        const char* server;
        std::uint16_t port;
        const char* folder;
        bool with_folder;
        const char* url;
    };
    // With port 0 the default follows from protocol and TLS mode together: imap takes 993 for
    // implicit TLS and 143 otherwise, pop3 995 or 110, smtp 465 or 587. The port is written out
    // even when it is the default. Without a folder the URL still ends in "/", and an IPv6 address
    // keeps its brackets.
    const Case cases[] = {
        {SourceKind::imap, TlsMode::implicit, "mail.example.org", 0, "INBOX", true, "imaps://mail.example.org:993/INBOX"},
        {SourceKind::imap, TlsMode::implicit, "[::1]", 0, "INBOX", true, "imaps://[::1]:993/INBOX"},
        {SourceKind::imap, TlsMode::starttls, "[2001:db8::5]", 1143, "INBOX", false, "imap://[2001:db8::5]:1143/"},
        {SourceKind::imap, TlsMode::off, "127.0.0.1", 0, "INBOX", true, "imap://127.0.0.1:143/INBOX"},
        {SourceKind::imap, TlsMode::required, "host", 0, "INBOX", false, "imap://host:143/"},
        {SourceKind::pop3, TlsMode::starttls, "host", 0, "INBOX", false, "pop3://host:110/"},
        {SourceKind::pop3, TlsMode::implicit, "host", 0, "INBOX", false, "pop3s://host:995/"},
        {SourceKind::smtp, TlsMode::off, "host", 0, "INBOX", false, "smtp://host:587/"},
        {SourceKind::smtp, TlsMode::implicit, "host", 0, "INBOX", false, "smtps://host:465/"},
        // An explicit port replaces the default whatever the TLS mode.
        {SourceKind::imap, TlsMode::implicit, "host", 24100, "INBOX", true, "imaps://host:24100/INBOX"},
        // Folder names: a space and non-ASCII bytes are percent-encoded, '/'
        // stays a hierarchy separator.
        {SourceKind::imap, TlsMode::implicit, "host", 0, "Sent Items", true, "imaps://host:993/Sent%20Items"},
        {SourceKind::imap, TlsMode::implicit, "host", 0, "Archive/2024", true, "imaps://host:993/Archive/2024"},
        {SourceKind::imap, TlsMode::implicit, "host", 0, "Entw\xc3\xbcrfe", true, "imaps://host:993/Entw%c3%bcrfe"},
        {SourceKind::imap, TlsMode::implicit, "host", 0, "100%", true, "imaps://host:993/100%25"},
        // The folder flag means nothing for POP3: the folder is not even looked at.
        {SourceKind::pop3, TlsMode::implicit, "host", 0, "bad#folder", true, "pop3s://host:995/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " " + c.folder);
        EXPECT_EQ(build_remote_url(options_for(c.protocol, c.mode, c.server, c.port, c.folder), c.with_folder), c.url);
    }
}

// The checks run in a fixed order and the first failure gives the message: empty server, control
// characters, hostname characters, brackets, then the folder. Rows that break two rules at once
// pin that order, so moving a check changes the expected text.
TEST(RemoteUrl, RefusesServersAndFoldersThatWouldChangeTheUrl) {
    const std::string hostname =
        "Remote server must be a hostname or IP address without userinfo, path, query, or fragment";
    const std::string brackets = "Remote server contains malformed IPv6 brackets";
    const std::string folder_chars = "IMAP folder must not contain '?', '#', or '@' (URL-structural characters)";
    // The server is a std::string, not a char pointer, because one row holds a NUL byte that would
    // otherwise cut the name to "host" and let it pass.
    struct Case {
        std::string server;
        std::string folder;
        std::string message;
    };
    // CR, LF and NUL count as control characters, but a tab does not: "host\t" gets past that
    // check and is refused as a hostname, like the space in "ho st". Brackets must be a single
    // pair around a non-empty address, so "[]", "[[a]" and "a[b" all fail.
    const Case cases[] = {
        {"", "INBOX", "Remote server cannot be empty"},
        {"", "bad#", "Remote server cannot be empty"},  // the server is checked first
        {std::string("host\0x", 6), "INBOX", "Remote server contains a forbidden control character"},
        {"host\r\n", "INBOX", "Remote server contains a forbidden control character"},
        {"user@host", "INBOX", hostname},
        {"host/path", "INBOX", hostname},
        {"host?q", "INBOX", hostname},
        {"host#f", "INBOX", hostname},
        {"host\\x", "INBOX", hostname},
        {"ho st", "INBOX", hostname},
        {"host\t", "INBOX", hostname},
        {"[::1]@x", "INBOX", hostname},  // the hostname test comes before the brackets
        {"[]", "INBOX", brackets},
        {"[::1", "INBOX", brackets},
        {"::1]", "INBOX", brackets},
        {"[a]b]", "INBOX", brackets},
        {"[[a]", "INBOX", brackets},
        {"a[b", "INBOX", brackets},
        {"host", "", "IMAP folder cannot be empty"},
        {"host", "IN\nBOX", "IMAP folder contains a forbidden control character"},
        {"host", "a?b", folder_chars},
        {"host", "a#b", folder_chars},
        {"host", "a@b", folder_chars},
    };
    // The folder flag is set for the whole table, since the folder rows depend on the folder being
    // checked.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server + " / " + c.folder);
        EXPECT_EQ(error_of(options_for(SourceKind::imap, TlsMode::implicit, c.server, 0, c.folder), true), c.message);
    }
    // A port libcurl itself refuses would be caught by the option parser
    // first; a protocol that is not remote is refused by the scheme.
    EXPECT_EQ(error_of(options_for(SourceKind::mbox, TlsMode::implicit, "host"), false),
              "Remote protocol must be imap, pop3, or smtp");
}

// Exactly one slash separates the base from the message number, whether the base ends in a slash,
// has no path or has a directory. The number is passed as text, so the largest 64-bit value
// reaches the URL digit for digit.
TEST(RemoteUrl, Pop3MessageUrlsGoBelowTheBasePath) {
    EXPECT_EQ(build_pop3_message_url("pop3s://host:995/", "7"), "pop3s://host:995/7");
    EXPECT_EQ(build_pop3_message_url("pop3s://host:995", "7"), "pop3s://host:995/7");
    EXPECT_EQ(build_pop3_message_url("pop3://[::1]:110/dir", "3"), "pop3://[::1]:110/dir/3");
    EXPECT_EQ(build_pop3_message_url("pop3://host:110/dir/", "18446744073709551615"),
              "pop3://host:110/dir/18446744073709551615");
    // FAIL() records the failure and returns from the test, so a base that is wrongly accepted
    // does not end up in the handler below.
    try {
        build_pop3_message_url("not a url", "1");
        FAIL() << "a base that is no URL was accepted";
    } catch (const std::runtime_error& error) {
        // rfind with position 0 can match only at the start, which makes this a prefix test. What
        // follows the parenthesis is left unchecked, so the test does not depend on its wording.
        EXPECT_EQ(std::string(error.what()).rfind("Cannot set URL base component (", 0), 0u) << error.what();
    }
}

// Only implicit TLS adds the "s" to the scheme. The starttls and required modes keep the plain
// scheme, just as off does, so the scheme alone does not tell whether TLS will be used. A source
// kind that is not a remote protocol throws.
TEST(RemoteUrl, SchemesAndParameterChecks) {
    EXPECT_EQ(remote_scheme(SourceKind::pop3, TlsMode::starttls), "pop3");
    EXPECT_EQ(remote_scheme(SourceKind::smtp, TlsMode::implicit), "smtps");
    EXPECT_EQ(remote_scheme(SourceKind::imap, TlsMode::required), "imap");
    EXPECT_EQ(remote_scheme(SourceKind::imap, TlsMode::off), "imap");
    EXPECT_THROW(remote_scheme(SourceKind::eml, TlsMode::implicit), std::runtime_error);
    EXPECT_NO_THROW(check_remote_parameter("UID SEARCH ALL", "Remote command"));
    // The second argument opens the error message, so the same check can name whichever parameter
    // was refused. A trailing CRLF is refused, not trimmed.
    try {
        check_remote_parameter("NOOP\r\n", "Remote command");
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Remote command contains a forbidden control character");
    }
}

}  // namespace
}  // namespace tarnwick
