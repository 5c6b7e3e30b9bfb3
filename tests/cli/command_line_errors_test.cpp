// Command lines the parser refuses, each with the exact message the user sees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/detail/option_context.h"
#include "cli_test_support.h"

namespace tarnwick {
namespace {

using test::parse;

// Runs command lines through parse and holds each refusal to its exact text. The first test walks
// a table of argument lists with the message expected for each, so rows that break several rules
// at once also fix which check is reported. The second covers paths that are not valid UTF-8,
// which have to surface as a std::runtime_error that is not a CliError. The last one bypasses
// command lines and calls the value parsers directly at the edges of what they accept. The table
// is read-only, so the tests do not depend on the order they run in.
struct ErrorCase {
    // Starts at the command word; the program name is not part of a row, and the trace in the test
    // adds it for display only.
    std::vector<std::string> args;
    // The complete text, including any trailing space: an empty command word gives "Unknown
    // command: " with nothing after the blank, and " 5" leaves two blanks after the colon.
    std::string message;
};

// Many rows carry a second mistake to pin precedence, so adding or dropping an argument can change
// what a row proves. Applicability goes option by option in line order: "--user u --part 1" on
// inspect reports --user, whose source requirement fails, before reaching --part, whose command
// mask fails. Cross-option checks precede the limit checks, so "--source mbox --max-dns-queries 0"
// reports the missing input path. Regex limits come before authentication limits, as the row with
// both set to zero shows.
const std::vector<ErrorCase>& error_cases() {
    // Built on the first call and kept until the program ends, which is what lets the function
    // return a reference. In each row the inner braces are the argument list and the string after
    // them is the message.
    static const std::vector<ErrorCase> cases = {
        // Command and action words.
        {{"Inspect"}, "Unknown command: Inspect"},
        {{"--verbose"}, "Unknown command: --verbose"},
        {{""}, "Unknown command: "},
        {{"help", "inspect"}, "The help command takes no arguments"},
        {{"-h", "-h"}, "The help command takes no arguments"},
        {{"version", "--help"}, "The version command takes no arguments"},
        {{"-V", "x"}, "The version command takes no arguments"},
        {{"inspect", "--version"}, "Unknown option: --version"},
        {{"credential"}, "credential requires status, store, or delete"},
        {{"credential", "-h"}, "Unknown credential action: -h"},
        {{"credential", "--target", "t"}, "Unknown credential action: --target"},
        {{"credential", "Status"}, "Unknown credential action: Status"},
        // The option loop, in command-line order.
        {{"inspect", "--bogus", "-h"}, "Unknown option: --bogus"},
        {{"inspect", "-fjson"}, "Unknown option: -fjson"},
        {{"inspect", "--format=json"}, "Unknown option: --format=json"},
        {{"inspect", "a.eml", "b.eml"}, "Unexpected positional argument: b.eml"},
        {{"inspect", "-", "-"}, "Unknown option: -"},
        {{"inspect", "--input", "a", "b"}, "Unexpected positional argument: b"},
        {{"capabilities", "-"}, "Unknown option: -"},
        {{"capabilities", "host"}, "Unexpected positional argument: host"},
        {{"credential", "status", "x"}, "Unexpected positional argument: x"},
        {{"inspect", "--format"}, "Missing value after --format"},
        {{"inspect", "-o"}, "Missing value after -o"},
        {{"extract", "--part"}, "Missing value after --part"},
        {{"inspect", "--format", "JSON"}, "Unsupported output format: JSON"},
        {{"inspect", "--format", ""}, "Unsupported output format: "},
        {{"inspect", "--hash", "md5"}, "Unsupported hash algorithm: md5"},
        {{"inspect", "--source", "Mbox"}, "Unsupported source kind: Mbox"},
        {{"inspect", "--regex-scope", "header"}, "Unsupported regex scope: header"},
        {{"inspect", "--source", "imap", "--tls", "STARTTLS"}, "Unsupported TLS mode: STARTTLS"},
        {{"inspect", "--source", "imap", "--auth", "plain"}, "Unsupported authentication mode: plain"},
        {{"inspect", "--max-parts", ""}, "Invalid numeric value for --max-parts: "},
        {{"inspect", "--max-parts", "+5"}, "Invalid numeric value for --max-parts: +5"},
        {{"inspect", "--max-parts", "-5"}, "Invalid numeric value for --max-parts: -5"},
        {{"inspect", "--max-parts", " 5"}, "Invalid numeric value for --max-parts:  5"},
        {{"inspect", "--max-parts", "5k"}, "Invalid numeric value for --max-parts: 5k"},
        {{"inspect", "--max-messages", "18446744073709551616"},
         "Invalid numeric value for --max-messages: 18446744073709551616"},
        {{"inspect", "--max-messages", "99999999999999999999"},
         "Invalid numeric value for --max-messages: 99999999999999999999"},
        {{"inspect", "--source", "imap", "--timeout", "-1"}, "Invalid numeric value for --timeout: -1"},
        {{"inspect", "--source", "imap", "--timeout", "-"}, "Invalid numeric value for --timeout: -"},
        {{"inspect", "--source", "imap", "--timeout", "+1"}, "Invalid numeric value for --timeout: +1"},
        {{"inspect", "--source", "imap", "--timeout", "2147483648"}, "Invalid numeric value for --timeout: 2147483648"},
        {{"inspect", "--source", "imap", "--connect-timeout", "-2147483648"},
         "Invalid numeric value for --connect-timeout: -2147483648"},
        {{"inspect", "--port", "0"}, "--port must be between 1 and 65535"},
        {{"inspect", "--port", "65536"}, "--port must be between 1 and 65535"},
        {{"inspect", "--port", "18446744073709551615"}, "--port must be between 1 and 65535"},
        {{"inspect", "--port", "99a"}, "Invalid numeric value for --port: 99a"},
        // The port is checked when met, before the whole-line checks.
        {{"inspect", "--port", "0", "--bogus"}, "--port must be between 1 and 65535"},
        {{"inspect", "--records", ""}, "Record selection cannot be empty"},
        {{"inspect", "--records", "1,,2"}, "Record selection contains an empty item"},
        {{"inspect", "--record-range", "5-3"}, "Record range ends before it starts: 5-3"},
        {{"inspect", "--records", "3-x"}, "Invalid record index: x"},
        // Applicability: command mask first, then the requirement on the final source kind.
        {{"probe", "--part", "1"}, "Option --part is not valid for the capabilities command"},
        {{"capabilities", "--source", "imap", "--server", "mx", "--input", "a"},
         "Option --input is not valid for the capabilities command"},
        {{"save", "--format", "json", "--attachments", "d"}, "Option --format is not valid for the save command"},
        {{"extract", "--hash", "none", "--part", "1"}, "Option --hash is not valid for the extract command"},
        {{"inspect", "--part", "1"}, "Option --part is not valid for the inspect command"},
        {{"inspect", "--max-total-saved-bytes", "1"}, "Option --max-total-saved-bytes is not valid for the inspect command"},
        {{"credential", "store", "--source", "imap"}, "Option --source is not valid for the credential command"},
        {{"credential", "status", "a", "--target"}, "Unexpected positional argument: a"},
        {{"inspect", "--server", "mx"}, "Option --server requires a remote --source (imap, pop3, or smtp)"},
        {{"inspect", "--server", "mx", "--source", "mbox", "box"},
         "Option --server requires a remote --source (imap, pop3, or smtp)"},
        {{"inspect", "--source", "pop3", "--server", "mx", "--folder", "X"}, "Option --folder requires --source imap"},
        {{"inspect", "--source", "imap", "--server", "mx", "--top-lines", "1"}, "Option --top-lines requires --source pop3"},
        {{"inspect", "--source", "imap", "--server", "mx", "--recursive"}, "Option --recursive requires a local source"},
        {{"inspect", "--user", "u", "--part", "1"}, "Option --user requires a remote --source (imap, pop3, or smtp)"},
        {{"credential", "status", "--target", "t", "--user", "u"},
         "Option --user is only valid for the credential store action"},
        {{"credential", "delete", "--username", "u", "--target", "t"},
         "Option --username is only valid for the credential store action"},
        {{"credential", "remove", "--secret", "s"}, "Option --secret is only valid for the credential store action"},
        {{"credential", "status", "--secret-prompt"}, "Option --secret-prompt is only valid for the credential store action"},
        // Cross-option checks of record runs, in their order.
        {{"inspect", "--source", "imap", "a.eml"}, "Remote sources cannot be combined with a local input path"},
        {{"inspect", "--source", "imap", "-"}, "Remote sources cannot be combined with a local input path"},
        {{"inspect", "--source", "imap"}, "Remote sources require --server HOST"},
        {{"inspect", "--source", "imap", "--server", ""}, "Remote sources require --server HOST"},
        {{"inspect", "--source", "imap", "--server", "mx", "--auth", "none", "--user", "u"},
         "--auth none cannot be combined with credentials"},
        {{"inspect", "--source", "pop3", "--server", "mx", "--auth", "none", "--password-prompt"},
         "--auth none cannot be combined with credentials"},
        {{"save", "--source", "imap", "--server", "mx", "--auth", "none", "--oauth-token-command", "c"},
         "--auth none cannot be combined with credentials"},
        {{"inspect", "--source", "smtp", "--server", "mx"}, "SMTP is diagnostic-only; use the capabilities command"},
        {{"inspect", "--source", "smtp", "--server", "mx", "--auth", "none", "--password-env", "P"},
         "--auth none cannot be combined with credentials"},
        {{"inspect", "--source", "stdin", "a.eml"}, "--source stdin cannot be combined with a file path"},
        {{"inspect", "--source", "stdin", ""}, "--source stdin cannot be combined with a file path"},
        {{"inspect", "--source", "maildir", "-"}, "The selected source kind requires an input path"},
        {{"inspect", "--source", "mbox"}, "The selected source kind requires an input path"},
        {{"extract", "--source", "maildir"}, "The selected source kind requires an input path"},
        {{"extract", "a.eml"}, "The extract command requires --part ID"},
        {{"extract", "--part", ""}, "The extract command requires --part ID"},
        {{"save"}, "The save command requires --attachments DIRECTORY"},
        {{"save", "--attachments", ""}, "The save command requires --attachments DIRECTORY"},
        {{"extract", "--source", "mbox", "box"}, "The extract command requires --part ID"},
        // The limit checks.
        {{"inspect", "--max-regex-steps", "0"}, "Regex limits must be greater than zero"},
        {{"inspect", "--max-regex-matches", "0"}, "Regex limits must be greater than zero"},
        {{"inspect", "--max-regex-pattern-bytes", "0", "--max-dns-queries", "0"}, "Regex limits must be greater than zero"},
        // Patterns are compiled with the run's case and length settings; the
        // first bad one decides, and the limits come before them.
        {{"inspect", "--regex", "a{2}"},
         "Invalid --regex pattern: Unsupported bounded-regex syntax; grouping, alternation, and counted repetition are "
         "not available in M3"},
        {{"inspect", "--regex", "ok", "--regex", "[b", "--regex", "("}, "Invalid --regex pattern: Unclosed regex character class"},
        {{"inspect", "--regex", "", "--max-regex-steps", "0"}, "Regex limits must be greater than zero"},
        {{"inspect", "--regex", "abc", "--max-regex-pattern-bytes", "2"},
         "Invalid --regex pattern: Regex pattern exceeds configured byte limit"},
        {{"inspect", "--regex-ignore-case", "--regex", "[Z-a]"},
         "Invalid --regex pattern: Descending range in regex character class"},
        {{"inspect", "--max-dns-queries", "0"}, "Authentication-analysis limits must be greater than zero"},
        {{"inspect", "--max-auth-headers", "0"}, "Authentication-analysis limits must be greater than zero"},
        {{"inspect", "--max-auth-methods", "0"}, "Authentication-analysis limits must be greater than zero"},
        {{"inspect", "--max-dkim-signatures", "0"}, "Authentication-analysis limits must be greater than zero"},
        {{"inspect", "--max-dns-txt-bytes", "0"}, "Authentication-analysis limits must be greater than zero"},
        {{"inspect", "--max-secure-parts", "0"}, "Authentication-analysis limits must be greater than zero"},
        {{"inspect", "--source", "mbox", "--max-dns-queries", "0"}, "The selected source kind requires an input path"},
        // Capabilities.
        {{"capabilities"}, "capabilities requires --source imap, pop3, or smtp"},
        {{"probe", "--source", "auto"}, "capabilities requires --source imap, pop3, or smtp"},
        {{"capabilities", "--source", "mbox"}, "capabilities requires --source imap, pop3, or smtp"},
        {{"capabilities", "--source", "smtp"}, "Remote sources require --server HOST"},
        {{"capabilities", "--source", "smtp", "--server", "mx", "--auth", "none", "--oauth-token-env", "T"},
         "--auth none cannot be combined with credentials"},
        {{"capabilities", "--source", "imap", "--server", "mx", "--format", "csv"},
         "capabilities supports text or JSON output only"},
        {{"capabilities", "--source", "imap", "--server", "mx", "-f", "jsonl"},
         "capabilities supports text or JSON output only"},
        // Credential.
        {{"credential", "status"}, "credential requires --target NAME"},
        {{"credential", "store", "--secret", "s"}, "credential requires --target NAME"},
        {{"credential", "store", "--target", "t"}, "credential store requires --secret-prompt or --secret VALUE"},
        {{"credential", "store", "--target", "t", "--secret", ""}, "credential store requires --secret-prompt or --secret VALUE"},
    };
    return cases;
}

// A row passes only if parse throws a CliError with the listed text. Acceptance, another exception
// type and a different text each give their own non-fatal failure, so one bad row does not hide
// the rows after it.
TEST(CommandLineErrors, EveryRefusalCarriesItsExactMessage) {
    for (const ErrorCase& row : error_cases()) {
        std::string line;
        // The quotes keep empty and blank-padded arguments visible: the row with an empty --format
        // value prints as 'inspect' '--format' ''.
        for (const std::string& arg : row.args) line += " '" + arg + "'";
        // Lives until the end of this iteration, so a failure reported below names its own command
        // line and not that of an earlier row.
        SCOPED_TRACE("tarnwick" + line);
        try {
            parse(row.args);
            // Reached only when parse returns normally. The failure is recorded without throwing,
            // so the handlers below are not entered by it.
            ADD_FAILURE() << "accepted; expected: " << row.message;
        } catch (const CliError& error) {
            // Compares the whole text, not a prefix, so a message that gains or loses even a
            // trailing blank fails.
            EXPECT_EQ(std::string(error.what()), row.message);
        } catch (const std::exception& error) {
            // Has to stay after the CliError handler: handlers are tried in order, and this broad
            // one could otherwise take the expected refusals as well.
            ADD_FAILURE() << "not a CliError: " << error.what();
        }
    }
}

// Separates two kinds of failure: a badly encoded path must not be reported as a CliError. Each
// row puts the bad bytes into a different path argument, so every one of the six routes has to
// perform the conversion check.
TEST(CommandLineErrors, InvalidUtf8PathIsARuntimeErrorNotACliError) {
    // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte; 0xC0 0xAF is an overlong
    // form of "/"; 0xFF occurs nowhere in UTF-8. The last row names no --server, which would be a
    // CliError in the whole-line checks, so it also requires the path to be converted while the
    // options are still being read.
    const std::vector<std::vector<std::string>> lines = {
        {"inspect", "\xC3\x28"},
        {"inspect", "--input", "\xC0\xAF"},
        {"inspect", "-o", "\xFF"},
        {"save", "--attachments", "\xC3\x28"},
        {"inspect", "--dns-txt-file", "\xC3\x28"},
        {"inspect", "--source", "imap", "--password-file", "\xC3\x28"},
    };
    for (const auto& args : lines) {
        try {
            parse(args);
            // The bad path is the last argument in every row, so back() identifies the row that
            // was accepted. A new row should keep that order.
            ADD_FAILURE() << "accepted " << args.back();
        } catch (const CliError& error) {
            // Caught ahead of std::runtime_error, so that a CliError cannot count as the expected
            // error even if it derives from that type.
            ADD_FAILURE() << "a CliError: " << error.what();
        } catch (const std::runtime_error& error) {
            // The conversion to std::string makes this a comparison of text; two plain C strings
            // would be compared by address.
            EXPECT_EQ(std::string(error.what()), "Invalid UTF-8 path argument");
        }
    }
}

// Covers limits that the table cannot show because these values are accepted. The EXPECT_THROW
// lines check only the exception type; the message texts are left to the table.
TEST(CommandLineErrors, ValueParsersAreExactAndWholeValue) {
    // Leading zeros are allowed and do not switch to another base.
    EXPECT_EQ(parse_u64_option("0000", "--x"), 0u);
    // The largest 64-bit value, 2^64 - 1. One more, 18446744073709551616, is refused in the table,
    // so the overflow limit is pinned from both sides.
    EXPECT_EQ(parse_u64_option("18446744073709551615", "--x"), 18446744073709551615ULL);
    // A minus sign alone is not the reason for refusal: "-0" has the value zero and passes, while
    // the table has "-1" refused.
    EXPECT_EQ(parse_int_option("-0", "--x"), 0);
    // The range applies to the value and not to the digit count: thirteen digits pass here because
    // they amount to 2^31 - 1, while 2147483648 is refused in the table.
    EXPECT_EQ(parse_int_option("0002147483647", "--x"), 2147483647);
    // At most one sign is consumed; the second minus is then not a digit.
    EXPECT_THROW(parse_int_option("--1", "--x"), CliError);
    // An empty value must be refused, not read as zero.
    EXPECT_THROW(parse_int_option("", "--x"), CliError);
    EXPECT_EQ(parse_source_kind("maildir"), SourceKind::maildir);
    EXPECT_EQ(parse_source_kind("smtp"), SourceKind::smtp);
    // Names are matched whole, without trimming, so one trailing blank is enough to refuse the
    // value.
    EXPECT_THROW(parse_source_kind("imap "), CliError);
    EXPECT_EQ(parse_tls_mode("implicit"), TlsMode::implicit);
    // The enumerator ends in an underscore because auto is a C++ keyword; the word on the command
    // line has none.
    EXPECT_EQ(parse_auth_mode("auto"), AuthMode::auto_);
    EXPECT_EQ(parse_regex_scope("text"), RegexScope::text);
}

}  // namespace
}  // namespace tarnwick
