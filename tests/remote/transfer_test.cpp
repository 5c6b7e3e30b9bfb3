// The transfer's callbacks and the refusals that come before any network
// traffic. Transfers against real servers are in test_transfer.py.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "remote/detail/transfer_sinks.h"
#include "remote/remote.h"

namespace tarnwick {
namespace {

using namespace remote_detail;

// The return value is what libcurl reads: a callback that returns fewer bytes than it was given
// makes libcurl stop the transfer. One sink goes through all the calls up to the refusal, so their
// order matters.
TEST(TransferBody, TakesChunksWholeUpToTheLimit) {
    ResponseBodySink sink;
    sink.max_bytes = 10;
    char data[16] = "0123456789abcde";
    // A chunk's length is the product of the two numbers, here 1 * 4 and then 2 * 3. Both calls
    // read from the start of data, so "0123" and "012345" are stored one after the other and reach
    // the limit of 10.
    EXPECT_EQ(on_response_body(data, 1, 4, &sink), 4u);
    EXPECT_EQ(on_response_body(data, 2, 3, &sink), 6u);  // exactly the limit
    EXPECT_EQ(sink.bytes, "0123012345");
    EXPECT_FALSE(sink.overflow);
    // An empty chunk also returns 0, but that is its whole length and so no refusal, even in a
    // full sink. Only the overflow flag tells this 0 from the one below.
    EXPECT_EQ(on_response_body(data, 1, 0, &sink), 0u);
    EXPECT_FALSE(sink.overflow);
    // The refused chunk leaves the stored bytes as they were.
    EXPECT_EQ(on_response_body(data, 1, 1, &sink), 0u);  // one byte more
    EXPECT_TRUE(sink.overflow);
    EXPECT_EQ(sink.bytes, "0123012345");

    ResponseBodySink none;  // a limit of 0 refuses every non-empty chunk
    EXPECT_EQ(on_response_body(data, 1, 1, &none), 0u);
    EXPECT_TRUE(none.overflow);

    // With a 64-bit size_t the product wraps to 2^64 - 2, which is still below this limit.
    // Comparing the wrapped product with the limit would let the chunk through and read far past
    // the 16 bytes of data, so the multiplication itself has to be checked.
    ResponseBodySink huge;
    huge.max_bytes = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(on_response_body(data, std::numeric_limits<size_t>::max(), 2, &huge), 0u);  // product overflows
    EXPECT_TRUE(huge.overflow);
    EXPECT_TRUE(huge.bytes.empty());
}

// The info type alone decides where a chunk goes. Notes get "# " and incoming headers and data get
// "S: ", while outgoing chunks, which here hold a password, and raw TLS bytes are dropped.
TEST(TransferTranscript, RecordsOnlyWhatTheServerSentAndLibcurlsNotes) {
    TranscriptSink sink;
    sink.server_response_cap = server_response_cap(100);
    std::string greeting = "* OK ready\r\n";
    std::string login = "A001 LOGIN user hunter2\r\n";
    std::string note = "Connected to host\n";
    std::string data = "+OK 12 octets\r\n";
    std::string tls = "\x16\x03\x01";
    on_protocol_debug(nullptr, CURLINFO_TEXT, note.data(), note.size(), &sink);
    on_protocol_debug(nullptr, CURLINFO_HEADER_IN, greeting.data(), greeting.size(), &sink);
    on_protocol_debug(nullptr, CURLINFO_HEADER_OUT, login.data(), login.size(), &sink);
    on_protocol_debug(nullptr, CURLINFO_DATA_OUT, login.data(), login.size(), &sink);
    on_protocol_debug(nullptr, CURLINFO_SSL_DATA_IN, tls.data(), tls.size(), &sink);
    on_protocol_debug(nullptr, CURLINFO_SSL_DATA_OUT, tls.data(), tls.size(), &sink);
    on_protocol_debug(nullptr, CURLINFO_DATA_IN, data.data(), data.size(), &sink);
    EXPECT_EQ(sink.transcript, "# Connected to host\nS: * OK ready\r\nS: +OK 12 octets\r\n");
    // Only the header chunk is kept here. The "+OK" line came as incoming data, so it is in the
    // transcript but not in the server response.
    EXPECT_EQ(sink.server_response, "* OK ready\r\n");
    EXPECT_FALSE(sink.overflow);
    EXPECT_FALSE(sink.line_clipped);

    // The flag is set from the wording of libcurl's note, which is why the text is spelled out.
    // The ordinary "Connected to host" note above left it unset.
    std::string clipped = "Excessive server response line length received, 1600000 bytes. Stripping\n";
    on_protocol_debug(nullptr, CURLINFO_TEXT, clipped.data(), clipped.size(), &sink);
    EXPECT_TRUE(sink.line_clipped);
}

TEST(TransferTranscript, CapsCutSilentlyAndTheServerResponseCapOverflows) {
    TranscriptSink sink;
    // One byte of room is left. A prefix that does not fit is left out whole, while the text is
    // cut to the room there is, so the last byte is the 'l' of "line" and not the 'S' of the
    // prefix.
    sink.transcript.assign(kTranscriptCap - 1, 'x');
    append_transcript(sink, "S: ", "line\r\n");  // the prefix no longer fits; one byte does
    EXPECT_EQ(sink.transcript.size(), kTranscriptCap);
    EXPECT_EQ(sink.transcript.back(), 'l');
    append_transcript(sink, "# ", "more");
    EXPECT_EQ(sink.transcript.size(), kTranscriptCap);

    // The cap is the given limit plus 1048576, held at the largest 64-bit value. The third call
    // lands on that value exactly, and the second would wrap round to a tiny cap if the sum were
    // not held.
    EXPECT_EQ(server_response_cap(0), 1048576u);
    EXPECT_EQ(server_response_cap(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(server_response_cap(std::numeric_limits<std::uint64_t>::max() - 1048576),
              std::numeric_limits<std::uint64_t>::max());

    // The line is 8 bytes long and fills the cap exactly, which is still allowed. The single byte
    // after it is the first one too many.
    TranscriptSink small;
    small.server_response_cap = 8;
    std::string line = "* OK 1\r\n";
    on_protocol_debug(nullptr, CURLINFO_HEADER_IN, line.data(), line.size(), &small);
    EXPECT_FALSE(small.overflow);
    on_protocol_debug(nullptr, CURLINFO_HEADER_IN, line.data(), 1, &small);
    EXPECT_TRUE(small.overflow);
    EXPECT_EQ(small.server_response, line);  // the refused chunk is not added there
    EXPECT_EQ(small.transcript, "S: * OK 1\r\nS: *");  // but the transcript goes on
}

// Gives back the message of the runtime_error that perform_transfer throws, or "(no error)" if it
// returns. An exception of another type passes through and fails the calling test.
std::string transfer_error(const RemoteOptions& options, const std::string& command = "") {
    try {
        perform_transfer(options, "imap://127.0.0.1:1/", command);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no error)";
}

// The plaintext refusal is judged before missing credentials, so its first case has no user and
// still gets the plaintext message. With auto_, a token selects the OAuth checks, and otherwise a
// password selects the password checks.
TEST(TransferCredentials, RefusalsComeBeforeAnyConnection) {
    const std::string plaintext = "Refusing to send credentials over plaintext; use TLS or --allow-insecure-plaintext";
    const std::string password = "Password authentication requires --user and a password";
    const std::string token = "OAuth 2.0 authentication requires --user and an access token";
    struct Case {
        AuthMode mode;
        TlsMode tls;
        bool allow_plaintext;
        const char* user;
        const char* password;
        const char* token;
        std::string message;
    };
    const Case cases[] = {
        {AuthMode::password, TlsMode::off, false, "", "", "", plaintext},  // the refusal before the missing user
        {AuthMode::password, TlsMode::off, false, "u", "p", "", plaintext},
        {AuthMode::oauth2, TlsMode::off, false, "u", "", "t", plaintext},
        {AuthMode::auto_, TlsMode::off, false, "u", "p", "", plaintext},
        {AuthMode::auto_, TlsMode::off, false, "u", "", "t", plaintext},
        {AuthMode::password, TlsMode::implicit, false, "", "p", "", password},
        {AuthMode::password, TlsMode::starttls, false, "u", "", "", password},
        {AuthMode::password, TlsMode::off, true, "u", "", "", password},
        {AuthMode::oauth2, TlsMode::implicit, false, "u", "p", "", token},
        {AuthMode::oauth2, TlsMode::required, false, "", "", "t", token},
        {AuthMode::auto_, TlsMode::implicit, false, "", "p", "", password},
        {AuthMode::auto_, TlsMode::implicit, false, "", "p", "t", token},  // a token wins over a password
    };
    for (const Case& c : cases) {
        // Fresh options for each case, so no credential or mode is left over from the case before.
        RemoteOptions options;
        options.auth_mode = c.mode;
        options.tls_mode = c.tls;
        options.allow_insecure_plaintext = c.allow_plaintext;
        options.user = c.user;
        options.password = Secret(c.password);
        options.oauth_token = Secret(c.token);
        SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + " " + std::to_string(static_cast<int>(c.tls)) + " " +
                     c.user + "/" + c.password + "/" + c.token);
        EXPECT_EQ(transfer_error(options), c.message);
    }
}

// IMAP, POP3 and SMTP commands end at a line break, so a password such as "pw\r\nDELE 1" would end
// the login command early and the server would read the rest as a command of its own. CR, LF and
// NUL are each refused, with a message that names the field.
TEST(TransferCredentials, LineBreaksInWhatALoginSendsAreRefusedBeforeAnyConnection) {
    // The fields are std::string and not const char*, because a C string would stop at the NUL:
    // std::string("pw\0x", 4) keeps all four bytes.
    struct Case {
        AuthMode mode;
        std::string user;
        std::string password;
        std::string token;
        std::string message;
    };
    const std::string user = "Remote user contains a forbidden control character";
    const std::string password = "Remote password contains a forbidden control character";
    const std::string token = "OAuth token contains a forbidden control character";
    const Case cases[] = {
        {AuthMode::auto_, "bob", "pw\r\nDELE 1\r\nQUIT", "", password},
        {AuthMode::password, "bob", "pw\nDELE 1", "", password},
        {AuthMode::password, "bob", "pw\rDELE 1", "", password},
        {AuthMode::password, "bob", std::string("pw\0x", 4), "", password},
        {AuthMode::auto_, "bob\r\nDELE 1", "pw", "", user},
        {AuthMode::password, "bob\n", "pw", "", user},
        {AuthMode::oauth2, std::string("b\0b", 3), "", "tok", user},
        {AuthMode::oauth2, "bob", "", "tok\r\nA1 LOGOUT", token},
        {AuthMode::auto_, "bob", "pw\n", "tok\n", token},  // the token is what goes out
    };
    for (const Case& c : cases) {
        // Over TLS, so no other refusal stands in the way; nothing listens on
        // port 1, so a connection attempt would fail with another text.
        for (const SourceKind protocol : {SourceKind::imap, SourceKind::pop3, SourceKind::smtp}) {
            RemoteOptions options;
            options.protocol = protocol;
            options.auth_mode = c.mode;
            options.user = c.user;
            options.password = Secret(c.password);
            options.oauth_token = Secret(c.token);
            SCOPED_TRACE(c.user + "/" + c.password + "/" + c.token);
            EXPECT_EQ(transfer_error(options), c.message);
        }
    }
}

TEST(TransferCredentials, WithoutSecretsNothingIsRefusedAndTheTransferRuns) {
    RemoteOptions options;
    options.tls_mode = TlsMode::off;
    // Bounds the wait on a host that drops the connection attempt instead of refusing it.
    options.connect_timeout_seconds = 5;
    // Nothing listens on port 1: the refusal would have come first.
    EXPECT_EQ(transfer_error(options).rfind("Remote transfer failed: ", 0), 0u);
    // TLS is still off here. A password that is set but not used for a login does not bring on the
    // plaintext refusal. rfind with position 0 tests only for the prefix, since the rest of the
    // text depends on how the connection failed.
    options.auth_mode = AuthMode::none;
    options.password = Secret("p");
    EXPECT_EQ(transfer_error(options).rfind("Remote transfer failed: ", 0), 0u);
}

// Even a line end that closes the command is refused, so callers pass the bare command.
TEST(TransferCommand, ControlCharactersAreRefusedBeforeTheNetwork) {
    RemoteOptions options;
    EXPECT_EQ(transfer_error(options, "NOOP\r\n"), "Remote command contains a forbidden control character");
    EXPECT_EQ(transfer_error(options, std::string("NO\0OP", 5)), "Remote command contains a forbidden control character");
    // The command is empty this time, so the protocol check is the one that answers. SourceKind
    // also has values that are no transfer protocol, such as maildir.
    options.protocol = SourceKind::maildir;
    EXPECT_EQ(transfer_error(options), "Remote protocol must be imap, pop3, or smtp");
}

}  // namespace
}  // namespace tarnwick
