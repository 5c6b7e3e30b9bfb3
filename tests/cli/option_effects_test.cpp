// Command lines and the record they must produce. Every row compares the
// whole record, so an option that also touches a neighbouring field fails.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli_test_support.h"

namespace tarnwick {
namespace {

using test::describe;
using test::parse;
using Expect = std::function<void(CliOptions&)>;

// Parses accepted command lines and compares the entire CliOptions record each yields with an
// expected one. A row does not write that record out: its function edits a default-constructed
// CliOptions, mostly by way of local_run or remote_run, and both records then go through describe.
// A wrong default would therefore appear on both sides unnoticed, which is why a separate test
// pins the default values. The remaining tests cover what the rows leave out: the recorded
// spellings, the option rule table, empty argument vectors and the overwriting of secrets in the
// process arguments.
struct EffectCase {
    // An empty list is a valid row and stands for a call without any arguments, which yields the
    // default record.
    std::vector<std::string> args;
    // Receives a default record and must set every field that the line changes, including side
    // effects. For example, --max-message-bytes 100 sets three fields, in the parser limits, the
    // source and the remote record.
    Expect expect;
};

// What a local record run looks like with nothing else given.
void local_run(CliOptions& o, CommandKind command = CommandKind::inspect) {
    // The helper sets only what the command word itself implies; each row adds the effects of its
    // options afterwards.
    o.command = command;
    // Without an operand, or with "-", a local run reads standard input. Rows that name a path
    // must switch this off again, and so must the row with an empty operand: "" counts as a path
    // that was given, although input_path stays empty.
    o.source.read_stdin = true;
}

// Builds the arguments that match remote_run, so that a row lists only the options under test. The
// extra options go last, after the source and server are already set; a separate row puts --server
// before --source to show that the order does not matter.
std::vector<std::string> remote(SourceKind kind, std::vector<std::string> more) {
    // Only pop3 is told apart; any other kind produces "imap". A row for smtp therefore has to
    // spell out its own line, as the probe row does.
    std::vector<std::string> args{"inspect", "--source", kind == SourceKind::pop3 ? "pop3" : "imap", "--server", "mx"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The expected counterpart of remote. The server name and the kind must agree with what remote
// puts on the line, so change the two together. Unlike local_run it leaves read_stdin at its
// default, since a remote run takes no local input.
void remote_run(CliOptions& o, SourceKind kind = SourceKind::imap) {
    o.command = CommandKind::inspect;
    o.source.kind = kind;
    // --source writes its kind to both places. The local kinds do so too, which is why rows such
    // as --source mbox also set remote.protocol.
    o.remote.protocol = kind;
    o.remote.server = "mx";
}

// Repeated options are a theme of these rows. A later scalar replaces an earlier one, as with
// --user a --username b, while --css and --regex collect their values in order. Record selections
// are normalised, so "5,1-3,4" becomes the single run 1 to 5, and a later --record-range replaces
// --records. Some effects outlast their option: jsonl turns pretty_json off, and a following
// --format json does not turn it back on.
const std::vector<EffectCase>& effect_cases() {
    // The record functions capture nothing and change only the record passed in, so one table
    // built on first use can serve repeated runs. A new option should get a row here that lists
    // all the fields it touches, because a missing one makes the whole-record comparison fail.
    static const std::vector<EffectCase> cases = {
        // Commands and the input operand.
        {{}, [](CliOptions&) {}},
        {{"help"}, [](CliOptions&) {}},
        {{"-h"}, [](CliOptions&) {}},
        {{"--help"}, [](CliOptions&) {}},
        {{"version"}, [](CliOptions& o) { o.command = CommandKind::version; }},
        {{"--version"}, [](CliOptions& o) { o.command = CommandKind::version; }},
        {{"-V"}, [](CliOptions& o) { o.command = CommandKind::version; }},
        {{"inspect"}, [](CliOptions& o) { local_run(o); }},
        {{"inspect", "a.eml"}, [](CliOptions& o) { local_run(o); o.source.read_stdin = false; o.source.input_path = "a.eml"; }},
        {{"inspect", "-"}, [](CliOptions& o) { local_run(o); }},
        {{"inspect", ""}, [](CliOptions& o) { local_run(o); o.source.read_stdin = false; }},
        {{"inspect", "--input", "a.eml"}, [](CliOptions& o) { local_run(o); o.source.read_stdin = false; o.source.input_path = "a.eml"; }},
        {{"inspect", "-i", "-"}, [](CliOptions& o) { local_run(o); }},
        {{"inspect", "-i", "a", "--input", "b"}, [](CliOptions& o) { local_run(o); o.source.read_stdin = false; o.source.input_path = "b"; }},
        {{"inspect", "a", "--input", "b"}, [](CliOptions& o) { local_run(o); o.source.read_stdin = false; o.source.input_path = "b"; }},
        {{"inspect", "a", "--input", "-"}, [](CliOptions& o) { local_run(o); }},
        {{"inspect", "--source", "stdin"}, [](CliOptions& o) { local_run(o); o.source.kind = o.remote.protocol = SourceKind::stdin_; }},
        {{"inspect", "--source", "stdin", "-"}, [](CliOptions& o) { local_run(o); o.source.kind = o.remote.protocol = SourceKind::stdin_; }},
        {{"inspect", "--source", "mbox", "box"},
         [](CliOptions& o) { local_run(o); o.source.read_stdin = false; o.source.input_path = "box"; o.source.kind = o.remote.protocol = SourceKind::mbox; }},
        {{"save", "--source", "maildir", "--recursive", "md", "--attachments", "out"},
         [](CliOptions& o) {
             // Passing the command replaces the helper's default of inspect; the rest of the local
             // setup is the same for save.
             local_run(o, CommandKind::save);
             // Must follow local_run, which has just set the flag to true.
             o.source.read_stdin = false;
             o.source.input_path = "md";
             // Assigned right to left, so both fields receive maildir.
             o.source.kind = o.remote.protocol = SourceKind::maildir;
             // Accepted because maildir is a local source; the same option with --source imap is
             // refused.
             o.source.recursive = true;
             // A save run is refused without a directory, so every save row has to supply one.
             o.attachments_dir = "out";
         }},
        {{"inspect", "--source", "eml", "-"}, [](CliOptions& o) { local_run(o); o.source.kind = o.remote.protocol = SourceKind::eml; }},
        // Bulk options and their copies in the remote record.
        {{"inspect", "--continue-on-error"}, [](CliOptions& o) { local_run(o); o.continue_on_error = true; }},
        {{"inspect", "--max-messages", "007"}, [](CliOptions& o) { local_run(o); o.source.max_messages = 7; }},
        {{"inspect", "--max-messages", "18446744073709551615"},
         [](CliOptions& o) { local_run(o); o.source.max_messages = 18446744073709551615ULL; }},
        {{"inspect", "--records", "5,1-3,4"},
         [](CliOptions& o) { local_run(o); o.source.records = RecordSelection{{{1, 5}}}; }},
        {{"inspect", "--records", "2", "--record-range", "7-"},
         [](CliOptions& o) { local_run(o); o.source.records = RecordSelection{{{7, std::nullopt}}}; }},
        // Report options.
        {{"inspect", "--format", "json"}, [](CliOptions& o) { local_run(o); o.format = OutputFormat::json; }},
        {{"inspect", "-f", "xml"}, [](CliOptions& o) { local_run(o); o.format = OutputFormat::xml; }},
        {{"inspect", "-f", "csv"}, [](CliOptions& o) { local_run(o); o.format = OutputFormat::csv; }},
        {{"inspect", "--format", "jsonl"}, [](CliOptions& o) { local_run(o); o.format = OutputFormat::jsonl; o.report.pretty_json = false; }},
        {{"inspect", "--format", "jsonl", "--format", "json"},
         [](CliOptions& o) { local_run(o); o.format = OutputFormat::json; o.report.pretty_json = false; }},
        {{"inspect", "--format", "text"}, [](CliOptions& o) { local_run(o); }},
        {{"inspect", "--compact"}, [](CliOptions& o) { local_run(o); o.report.pretty_json = false; }},
        {{"inspect", "--hash", "none"}, [](CliOptions& o) { local_run(o); o.report.include_digests = false; }},
        {{"inspect", "--hash", "none", "--hash", "sha256"}, [](CliOptions& o) { local_run(o); }},
        {{"inspect", "--no-hash"}, [](CliOptions& o) { local_run(o); o.report.include_digests = false; }},
        {{"inspect", "--body-preview"}, [](CliOptions& o) { local_run(o); o.report.body_preview = true; }},
        {{"inspect", "--body"}, [](CliOptions& o) { local_run(o); o.report.body_preview = true; }},
        {{"inspect", "--raw-headers"}, [](CliOptions& o) { local_run(o); o.report.raw_headers = true; }},
        {{"inspect", "--preview-bytes", "0"}, [](CliOptions& o) { local_run(o); o.report.preview_bytes = 0; }},
        {{"inspect", "--output", "r.json", "--overwrite"},
         [](CliOptions& o) { local_run(o); o.output_path = "r.json"; o.overwrite = true; }},
        {{"inspect", "-o", "r.json", "--output", "-"}, [](CliOptions& o) { local_run(o); o.output_stdout = true; }},
        {{"inspect", "-o", "-", "-o", "r.json"}, [](CliOptions& o) { local_run(o); o.output_path = "r.json"; }},
        // Structured analysis.
        {{"inspect", "--analyze", "--html-links"},
         [](CliOptions& o) { local_run(o); o.analysis.html_text = o.analysis.html_inventory = o.analysis.calendar = true; }},
        {{"inspect", "--html-text"}, [](CliOptions& o) { local_run(o); o.analysis.html_text = true; }},
        {{"inspect", "--html-inventory"}, [](CliOptions& o) { local_run(o); o.analysis.html_inventory = true; }},
        {{"inspect", "--html-links"}, [](CliOptions& o) { local_run(o); o.analysis.html_inventory = true; }},
        {{"inspect", "--calendar"}, [](CliOptions& o) { local_run(o); o.analysis.calendar = true; }},
        {{"inspect", "--css", "a.x", "--css", "p"}, [](CliOptions& o) { local_run(o); o.analysis.css = {"a.x", "p"}; }},
        {{"inspect", "--regex", "b+", "--regex", "-a"}, [](CliOptions& o) { local_run(o); o.analysis.regex = {"b+", "-a"}; }},
        {{"inspect", "--regex-ignore-case"}, [](CliOptions& o) { local_run(o); o.analysis.regex_ignore_case = true; }},
        {{"inspect", "--regex-scope", "html"}, [](CliOptions& o) { local_run(o); o.analysis.regex_scope = RegexScope::html; }},
        {{"inspect", "--regex-scope", "headers"}, [](CliOptions& o) { local_run(o); o.analysis.regex_scope = RegexScope::headers; }},
        {{"inspect", "--regex-scope", "all"}, [](CliOptions& o) { local_run(o); o.analysis.regex_scope = RegexScope::all; }},
        {{"inspect", "--max-html-bytes", "1"}, [](CliOptions& o) { local_run(o); o.analysis.max_html_bytes = 1; }},
        {{"inspect", "--max-html-elements", "2"}, [](CliOptions& o) { local_run(o); o.analysis.max_html_elements = 2; }},
        {{"inspect", "--max-calendar-bytes", "3"}, [](CliOptions& o) { local_run(o); o.analysis.max_calendar_bytes = 3; }},
        {{"inspect", "--max-regex-input-bytes", "0"}, [](CliOptions& o) { local_run(o); o.analysis.max_regex_input_bytes = 0; }},
        {{"inspect", "--max-regex-matches", "5"}, [](CliOptions& o) { local_run(o); o.analysis.max_regex_matches = 5; }},
        {{"inspect", "--max-regex-steps", "6"}, [](CliOptions& o) { local_run(o); o.analysis.max_regex_steps = 6; }},
        {{"inspect", "--max-regex-pattern-bytes", "7"}, [](CliOptions& o) { local_run(o); o.analysis.max_regex_pattern_bytes = 7; }},
        // Authentication analysis.
        {{"inspect", "--authentication-analysis"},
         [](CliOptions& o) { local_run(o); o.analysis.auth.authres = o.analysis.auth.secure_mail = true; }},
        {{"inspect", "--auth-analysis"},
         [](CliOptions& o) { local_run(o); o.analysis.auth.authres = o.analysis.auth.secure_mail = true; }},
        {{"inspect", "--verify-dkim"}, [](CliOptions& o) { local_run(o); o.analysis.auth.authres = o.analysis.auth.verify_dkim = true; }},
        {{"inspect", "--evaluate-dmarc"},
         [](CliOptions& o) { local_run(o); o.analysis.auth.authres = o.analysis.auth.evaluate_dmarc = true; }},
        {{"inspect", "--secure-mail"}, [](CliOptions& o) { local_run(o); o.analysis.auth.secure_mail = true; }},
        {{"inspect", "--dns-txt-file", "txt.map"}, [](CliOptions& o) { local_run(o); o.analysis.auth.dns_txt_file = "txt.map"; }},
        {{"inspect", "--no-native-dns"}, [](CliOptions& o) { local_run(o); o.analysis.auth.native_dns = false; }},
        {{"inspect", "--max-auth-headers", "11"}, [](CliOptions& o) { local_run(o); o.analysis.auth.max_auth_headers = 11; }},
        {{"inspect", "--max-auth-methods", "12"}, [](CliOptions& o) { local_run(o); o.analysis.auth.max_auth_methods = 12; }},
        {{"inspect", "--max-dkim-signatures", "13"}, [](CliOptions& o) { local_run(o); o.analysis.auth.max_dkim_signatures = 13; }},
        {{"inspect", "--max-dns-queries", "14"}, [](CliOptions& o) { local_run(o); o.analysis.auth.max_dns_queries = 14; }},
        {{"inspect", "--max-dns-txt-bytes", "15"}, [](CliOptions& o) { local_run(o); o.analysis.auth.max_dns_txt_bytes = 15; }},
        {{"inspect", "--max-secure-parts", "16"}, [](CliOptions& o) { local_run(o); o.analysis.auth.max_secure_parts = 16; }},
        // Parser limits and budgets.
        {{"inspect", "--max-message-bytes", "100"},
         [](CliOptions& o) { local_run(o); o.parser_limits.max_message_bytes = o.source.max_message_bytes = o.remote.max_response_bytes = 100; }},
        {{"inspect", "--max-header-bytes", "21"}, [](CliOptions& o) { local_run(o); o.parser_limits.max_header_bytes = 21; }},
        {{"inspect", "--max-header-count", "22"}, [](CliOptions& o) { local_run(o); o.parser_limits.max_header_count = 22; }},
        {{"extract", "--part", "1", "--max-parts", "0"},
         [](CliOptions& o) { local_run(o, CommandKind::extract); o.part_id = "1"; o.parser_limits.max_parts = 0; }},
        {{"inspect", "--max-depth", "24"}, [](CliOptions& o) { local_run(o); o.parser_limits.max_depth = 24; }},
        {{"inspect", "--max-part-decoded-bytes", "25"}, [](CliOptions& o) { local_run(o); o.parser_limits.max_part_decoded_bytes = 25; }},
        {{"inspect", "--max-total-decoded-bytes", "26"}, [](CliOptions& o) { local_run(o); o.parser_limits.max_total_decoded_bytes = 26; }},
        {{"inspect", "--max-presentation-bytes", "27"}, [](CliOptions& o) { local_run(o); o.parser_limits.max_presentation_bytes = 27; }},
        {{"inspect", "--max-line-bytes", "28"}, [](CliOptions& o) { local_run(o); o.parser_limits.max_line_bytes = 28; }},
        {{"inspect", "--max-total-input-bytes", "31"}, [](CliOptions& o) { local_run(o); o.budgets.max_total_input_bytes = 31; }},
        {{"inspect", "--max-runtime-ms", "32"}, [](CliOptions& o) { local_run(o); o.budgets.max_runtime_ms = 32; }},
        {{"save", "--attachments", "d", "--max-total-saved-bytes", "33"},
         [](CliOptions& o) { local_run(o, CommandKind::save); o.attachments_dir = "d"; o.budgets.max_total_saved_bytes = 33; }},
        // Extract.
        {{"extract", "--part", "1.2", "--raw", "-o", "out"},
         [](CliOptions& o) { local_run(o, CommandKind::extract); o.part_id = "1.2"; o.raw = true; o.output_path = "out"; }},
        {{"extract", "--part", "--raw"}, [](CliOptions& o) { local_run(o, CommandKind::extract); o.part_id = "--raw"; }},
        // Remote connection settings.
        {remote(SourceKind::imap, {}), [](CliOptions& o) { remote_run(o); }},
        {{"inspect", "--server", "mx", "--source", "imap"}, [](CliOptions& o) { remote_run(o); }},
        {remote(SourceKind::imap, {"--port", "993"}), [](CliOptions& o) { remote_run(o); o.remote.port = 993; }},
        {remote(SourceKind::imap, {"--port", "1"}), [](CliOptions& o) { remote_run(o); o.remote.port = 1; }},
        {remote(SourceKind::imap, {"--port", "65535"}), [](CliOptions& o) { remote_run(o); o.remote.port = 65535; }},
        {remote(SourceKind::imap, {"--tls", "starttls"}), [](CliOptions& o) { remote_run(o); o.remote.tls_mode = TlsMode::starttls; }},
        {remote(SourceKind::imap, {"--tls", "required"}), [](CliOptions& o) { remote_run(o); o.remote.tls_mode = TlsMode::required; }},
        {remote(SourceKind::imap, {"--tls", "off"}), [](CliOptions& o) { remote_run(o); o.remote.tls_mode = TlsMode::off; }},
        {remote(SourceKind::imap, {"--auth", "oauth2"}), [](CliOptions& o) { remote_run(o); o.remote.auth_mode = AuthMode::oauth2; o.secrets.stored_secret_is_token = true; }},
        {remote(SourceKind::imap, {"--auth", "password"}), [](CliOptions& o) { remote_run(o); o.remote.auth_mode = AuthMode::password; }},
        {remote(SourceKind::imap, {"--auth", "none", "--credential-target", "t"}),
         [](CliOptions& o) { remote_run(o); o.remote.auth_mode = AuthMode::none; o.secrets.credential_target = "t"; }},
        {remote(SourceKind::imap, {"--insecure"}), [](CliOptions& o) { remote_run(o); o.remote.verify_tls = false; }},
        {remote(SourceKind::imap, {"--allow-insecure-plaintext"}),
         [](CliOptions& o) { remote_run(o); o.remote.allow_insecure_plaintext = true; }},
        {remote(SourceKind::imap, {"--ca-file", "ca.pem"}), [](CliOptions& o) { remote_run(o); o.remote.ca_file = "ca.pem"; }},
        {remote(SourceKind::imap, {"--pinned-public-key", "sha256//x"}),
         [](CliOptions& o) { remote_run(o); o.remote.pinned_public_key = "sha256//x"; }},
        {remote(SourceKind::imap, {"--connect-timeout", "-00"}), [](CliOptions& o) { remote_run(o); o.remote.connect_timeout_seconds = 0; }},
        {remote(SourceKind::imap, {"--timeout", "2147483647"}),
         [](CliOptions& o) { remote_run(o); o.remote.timeout_seconds = 2147483647; }},
        {remote(SourceKind::imap, {"--verbose-protocol"}), [](CliOptions& o) { remote_run(o); o.remote.verbose_protocol = true; }},
        {remote(SourceKind::imap, {"--user", "a", "--username", "b"}), [](CliOptions& o) { remote_run(o); o.remote.user = "b"; }},
        {remote(SourceKind::imap, {"--password-prompt"}), [](CliOptions& o) { remote_run(o); o.secrets.password_prompt = true; }},
        {remote(SourceKind::imap, {"--password-env", "PW"}), [](CliOptions& o) { remote_run(o); o.secrets.password_env = "PW"; }},
        {remote(SourceKind::imap, {"--password-file", "pw.txt"}), [](CliOptions& o) { remote_run(o); o.secrets.password_file = "pw.txt"; }},
        {remote(SourceKind::imap, {"--oauth-token-env", "TOK"}), [](CliOptions& o) { remote_run(o); o.secrets.oauth_token_env = "TOK"; }},
        {remote(SourceKind::imap, {"--oauth-token-file", "t.txt"}), [](CliOptions& o) { remote_run(o); o.secrets.oauth_token_file = "t.txt"; }},
        {remote(SourceKind::imap, {"--oauth-token-command", "helper --x"}),
         [](CliOptions& o) { remote_run(o); o.secrets.oauth_token_command = "helper --x"; }},
        {remote(SourceKind::imap, {"--target", "a", "--credential-target", "b"}),
         [](CliOptions& o) { remote_run(o); o.secrets.credential_target = "b"; }},
        {remote(SourceKind::imap, {"--folder", "Archive"}), [](CliOptions& o) { remote_run(o); o.remote.folder = "Archive"; }},
        {remote(SourceKind::imap, {"--uid", "1:5", "--uids", "7"}), [](CliOptions& o) { remote_run(o); o.remote.uid_set = "7"; }},
        {remote(SourceKind::imap, {"--search", "UNSEEN"}), [](CliOptions& o) { remote_run(o); o.remote.search = "UNSEEN"; }},
        {remote(SourceKind::pop3, {"--message", "x9", "--top-lines", "10"}),
         [](CliOptions& o) { remote_run(o, SourceKind::pop3); o.remote.pop3_message = "x9"; o.remote.top_lines = 10; }},
        // Capabilities and credential.
        {{"probe", "--source", "smtp", "--server", "mx", "--format", "json", "--compact"},
         [](CliOptions& o) {
             // "probe" is a second word for the same command and leaves no trace of its own in the
             // record.
             o.command = CommandKind::capabilities;
             // remote_run does not fit here because it sets the inspect command, so the remote
             // fields are written one by one.
             o.source.kind = o.remote.protocol = SourceKind::smtp;
             o.remote.server = "mx";
             // Choosing json changes the format alone; pretty_json stays on until --compact is
             // met.
             o.format = OutputFormat::json;
             o.report.pretty_json = false;
         }},
        {{"credential", "store", "--target", "t", "--username", "u", "--secret", "s"},
         [](CliOptions& o) {
             o.command = CommandKind::credential;
             // The action comes from the second word of the line, which is read before any
             // options.
             o.credential_action = CredentialAction::store;
             // --target and --credential-target fill this one field, both here and for remote
             // sources.
             o.secrets.credential_target = "t";
             // The user name lands in the remote record although no remote source is selected. The
             // remote-source requirement on --user is not applied to the credential command; there
             // the store action is what permits it.
             o.remote.user = "u";
             // The secret is kept apart from the secrets group, in a type of its own that is
             // filled by assign and read through view.
             o.secret.assign("s");
         }},
        {{"credential", "store", "--secret-prompt", "--credential-target", "t"},
         [](CliOptions& o) {
             o.command = CommandKind::credential;
             o.credential_action = CredentialAction::store;
             o.secrets.credential_target = "t";
             // Only the request to prompt is recorded; parsing succeeds while the secret itself is
             // still empty. This flag is distinct from password_prompt, which belongs to remote
             // sources.
             o.secret_prompt = true;
         }},
        {{"credential", "remove", "--target", "t"},
         [](CliOptions& o) {
             o.command = CommandKind::credential;
             // "remove" gives the same action as "delete". The enumerator needs its underscore
             // because delete is a C++ keyword.
             o.credential_action = CredentialAction::delete_;
             o.secrets.credential_target = "t";
         }},
        // Help met among the options ends parsing with whatever was read so far.
        {{"inspect", "--compact", "--help", "--bogus", "x", "y"}, [](CliOptions& o) { o.report.pretty_json = false; }},
        {{"credential", "status", "-h", "--secret", "s"}, [](CliOptions&) {}},
    };
    return cases;
}

// Checks both directions: a field the row expects but parsing leaves alone fails, and so does a
// field that parsing changes without the row mentioning it.
TEST(OptionEffects, EveryRowProducesExactlyItsFields) {
    for (const EffectCase& row : effect_cases()) {
        std::string line;
        for (const std::string& arg : row.args) line += " '" + arg + "'";
        SCOPED_TRACE("tarnwick" + line);
        // Declared outside the assertion because the assignment happens inside the macro's own
        // block, and the result is needed after it. A fresh record per row keeps effects from
        // carrying over.
        CliOptions actual;
        // A line that throws leaves no record to compare, so this assertion is fatal. It ends the
        // whole test, and the rows after it are not run.
        ASSERT_NO_THROW(actual = parse(row.args));
        // The rows do not list spellings, so the expected record has none. They are emptied here
        // and checked by the OptionSpellings tests instead.
        actual.option_spellings.clear();
        CliOptions expected;
        row.expect(expected);
        // Compares what describe makes of the two records, so the check reaches only as far as
        // describe does. A field added to CliOptions has to be added there too, or no row will
        // notice it.
        EXPECT_EQ(describe(actual), describe(expected));
    }
}

// Supplies the fixed point that the table lacks: its rows start from these same defaults, so a
// changed default would pass there and is caught only here. Changing one on purpose means changing
// the number below as well.
TEST(OptionEffects, DefaultsAreTheDocumentedConfiguration) {
    // Built directly, without parsing, so the values come from the member initialisers and not
    // from the parser.
    const CliOptions o;
    EXPECT_EQ(o.command, CommandKind::help);
    EXPECT_EQ(o.report.preview_bytes, 512u);
    EXPECT_TRUE(o.report.include_digests);
    EXPECT_TRUE(o.report.pretty_json);
    // 268435456 is 256 * 1024 * 1024, that is 256 MiB.
    EXPECT_EQ(o.parser_limits.max_message_bytes, 268435456u);
    EXPECT_EQ(o.parser_limits.max_parts, 10000u);
    EXPECT_EQ(o.parser_limits.max_depth, 64u);
    EXPECT_EQ(o.parser_limits.max_header_bytes, 4194304u);
    EXPECT_EQ(o.parser_limits.max_part_decoded_bytes, 67108864u);
    // 128 MiB, twice the limit for one part, so two parts decoded to their full size of 64 MiB
    // already use up the total.
    EXPECT_EQ(o.parser_limits.max_total_decoded_bytes, 134217728u);
    EXPECT_EQ(o.parser_limits.max_presentation_bytes, 1048576u);
    EXPECT_EQ(o.parser_limits.max_line_bytes, 65536u);
    EXPECT_EQ(o.parser_limits.max_header_count, 1000u);
    EXPECT_EQ(o.analysis.max_html_bytes, 8388608u);
    EXPECT_EQ(o.analysis.max_html_elements, 100000u);
    EXPECT_EQ(o.analysis.max_calendar_bytes, 4194304u);
    EXPECT_EQ(o.analysis.max_regex_input_bytes, 1048576u);
    EXPECT_EQ(o.analysis.max_regex_matches, 1000u);
    EXPECT_EQ(o.analysis.max_regex_steps, 5000000u);
    EXPECT_EQ(o.analysis.max_regex_pattern_bytes, 1024u);
    EXPECT_TRUE(o.analysis.auth.native_dns);
    EXPECT_EQ(o.analysis.auth.max_auth_headers, 64u);
    EXPECT_EQ(o.analysis.auth.max_auth_methods, 256u);
    EXPECT_EQ(o.analysis.auth.max_dkim_signatures, 32u);
    EXPECT_EQ(o.analysis.auth.max_dns_queries, 32u);
    EXPECT_EQ(o.analysis.auth.max_dns_txt_bytes, 65536u);
    EXPECT_EQ(o.analysis.auth.max_secure_parts, 256u);
    // The protocol has a usable value even when no remote source is chosen, so it cannot serve as
    // a sign that a run is remote.
    EXPECT_EQ(o.remote.protocol, SourceKind::imap);
    EXPECT_EQ(o.remote.folder, "INBOX");
    // Verification is on unless --insecure clears it.
    EXPECT_TRUE(o.remote.verify_tls);
    EXPECT_EQ(o.remote.connect_timeout_seconds, 15);
    EXPECT_EQ(o.remote.timeout_seconds, 60);
    // Equal to the message size limit above. --max-message-bytes sets the two together, so they
    // also stay equal after an override.
    EXPECT_EQ(o.remote.max_response_bytes, 268435456u);
}

TEST(OptionSpellings, RecordsEveryOptionMetButNoValue) {
    const CliOptions o = parse({"inspect", "--css", "--compact", "-o", "-", "x.eml", "--regex", "-y", "--records", "1"});
    // Spellings appear in command-line order and as typed: "-o" is not rewritten to "--output".
    EXPECT_EQ(o.option_spellings, (std::vector<std::string>{"--css", "-o", "--regex", "--records"}))
        << "--compact was consumed as the value of --css and is no spelling";
    // Still on, which shows that the swallowed --compact had no effect as an option.
    EXPECT_TRUE(o.report.pretty_json);
    EXPECT_EQ(o.analysis.css, (std::vector<std::string>{"--compact"}));
}

// The last argument would be refused as unknown if it were reached, so a normal return already
// shows that parsing stopped at -h.
TEST(OptionSpellings, HelpIsRecordedBeforeItEndsParsing) {
    const CliOptions o = parse({"extract", "--raw", "-h", "--never-looked-at"});
    // Help replaces the extract command read earlier. The line has no --part either, so the checks
    // on a complete extract line must not run after help.
    EXPECT_EQ(o.command, CommandKind::help);
    EXPECT_EQ(o.option_spellings, (std::vector<std::string>{"--raw", "-h"}));
}

// Pins the size and both ends of the table and then samples ten entries that cover the different
// masks and requirements. A mask outside the sample can still change without failing here.
TEST(OptionTable, HoldsEveryOptionOnceWithItsDocumentedMask) {
    const auto rules = option_rules_table();
    // Adding or removing an option means adjusting this count. The assertion is fatal, so front
    // and back are not called on an empty table.
    ASSERT_EQ(rules.size(), 93u);
    // The first and last entries are fixed as well, so reordering the ends of the table fails even
    // when the count is right.
    EXPECT_EQ(rules.front().spelling, "--input");
    EXPECT_EQ(rules.back().spelling, "--secret-prompt");
    // The help spellings are accepted among the options but have no rule, so code that looks up a
    // recorded spelling must expect a null result for them.
    EXPECT_EQ(find_option_rule("-h"), nullptr);
    EXPECT_EQ(find_option_rule("--help"), nullptr);
    // Lookup is case-sensitive.
    EXPECT_EQ(find_option_rule("--Format"), nullptr);
    struct Spot {
        std::string_view spelling;
        // One bit per command: 1 inspect, 2 extract, 4 save, 8 capabilities, 16 credential.
        // --format has 1 | 8 = 9, so it is refused for save, whose bit 4 is not in the mask.
        std::uint32_t commands;
        // A further condition on the source kind, separate from the mask: --recursive is allowed
        // for inspect, yet still refused there with an imap source.
        OptionRequirement requirement;
    };
    const Spot spots[] = {
        {"--source", 1 | 2 | 4 | 8, OptionRequirement::none},
        {"--recursive", 1 | 2 | 4, OptionRequirement::local_source},
        {"--format", 1 | 8, OptionRequirement::none},
        {"--output", 1 | 2, OptionRequirement::none},
        {"--max-total-saved-bytes", 2 | 4, OptionRequirement::none},
        {"--user", 1 | 2 | 4 | 8 | 16, OptionRequirement::remote_source},
        {"--password-prompt", 1 | 2 | 4 | 8, OptionRequirement::remote_source},
        {"--uids", 1 | 2 | 4, OptionRequirement::imap_source},
        {"--top-lines", 1 | 2 | 4, OptionRequirement::pop3_source},
        {"--secret", 16, OptionRequirement::none},
    };
    for (const Spot& spot : spots) {
        const OptionRule* rule = find_option_rule(spot.spelling);
        // Fatal, because the lines below dereference the rule. The spelling is added to the
        // message since there is no trace in this loop.
        ASSERT_NE(rule, nullptr) << spot.spelling;
        // Compares the complete mask, so an extra command fails just as a missing one does.
        EXPECT_EQ(rule->commands, spot.commands) << spot.spelling;
        EXPECT_EQ(rule->requirement, spot.requirement) << spot.spelling;
    }
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// Both forms of an empty command line must give help: no vector at all, and a vector that holds
// only the program name.
TEST(OptionEffects, AnEmptyArgumentVectorIsHelp) {
    // The entry point passes count 0 and no vector when it has no arguments.
    const CliOptions none = parse_command_line(0, nullptr);
    EXPECT_EQ(none.command, CommandKind::help);
    // Holds no null pointer after the last entry, so the parser has to go by the count and must
    // not look for a terminator.
    const char* const program_only[] = {"tarnwick"};
    EXPECT_EQ(parse_command_line(1, program_only).command, CommandKind::help);
}

// Over the process's own arguments, each value of --secret is overwritten
// with zeros in place once copied, also when a later argument is refused;
// every other argument, a "--secret" that is another option's value
// included, stays as it was.
TEST(OptionEffects, SecretIsWipedInTheProcessArguments) {
    // Needs writable arguments, so each case is copied into storage of its own and parsed through
    // parse_process_arguments instead of the parse helper.
    struct Case {
        std::vector<std::string> args;
        // Entry 0 belongs to the first argument after the program path, and the list must be as
        // long as args because the loop below indexes it for each one.
        std::vector<bool> wiped;  // per argument after the program path
        const char* error;        // the CliError, or nullptr
    };
    // In the second case the first "--secret" is the value of --target and stays, while "a" at
    // index 5 and "bc" at index 7 are both overwritten. The third case is refused at --bogus,
    // after its secret at index 3 has been copied and cleared.
    const Case cases[] = {
        {{"credential", "store", "--target", "t", "--secret", "hunter2"}, {0, 0, 0, 0, 0, 1}, nullptr},
        {{"credential", "store", "--target", "--secret", "--secret", "a", "--secret", "bc"},
         {0, 0, 0, 0, 0, 1, 0, 1}, nullptr},
        {{"credential", "store", "--secret", "hunter2", "--bogus"}, {0, 0, 0, 1, 0}, "Unknown option: --bogus"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> storage = {"tarnwick"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        // Taken before parsing, because the parser writes into storage and the untouched text is
        // needed for the comparison afterwards.
        const std::vector<std::string> original = storage;
        std::vector<char*> argv;
        // The pointers lead straight into the strings, so storage must not grow or be reassigned
        // from here on; moving the strings could leave argv dangling.
        for (std::string& arg : storage) argv.push_back(arg.data());
        std::string error;
        std::string secret;
        try {
            // The options record is a temporary that ends with this statement, so the viewed
            // secret is copied into a string before the record goes away.
            secret = std::string(parse_process_arguments(static_cast<int>(argv.size()), argv.data()).secret.view());
        } catch (const CliError& e) {
            error = e.what();
        }
        // A case without an expected error compares with the empty string, so an unexpected
        // CliError fails here with its message shown.
        EXPECT_EQ(error, c.error != nullptr ? c.error : "");
        // Starts after the program path, which has no entry in wiped; hence the i - 1 below.
        for (std::size_t i = 1; i < storage.size(); ++i) {
            // The parser writes through a char pointer and cannot change a string's length, so
            // "hunter2" must turn into seven zero characters, not into an empty string.
            const std::string expected = c.wiped[i - 1] ? std::string(original[i].size(), '\0') : original[i];
            EXPECT_EQ(storage[i], expected) << "argument " << i;
        }
        // After a refusal no record is returned and secret is still empty, so there is nothing to
        // compare.
        if (c.error == nullptr) {
            // In both accepted cases the last argument is the value of the last --secret. With "a"
            // followed by "bc" the result must be "bc", so the later value replaces the earlier
            // one and is intact although its source was cleared.
            EXPECT_EQ(secret, c.args.back());
        }
    }
}

}  // namespace
}  // namespace tarnwick
