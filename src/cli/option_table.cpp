// The option table: one row per option spelling, walked by the parser to
// apply an option and by the applicability check to accept or refuse it.
#include <algorithm>
#include <array>

#include "cli/cli.h"
#include "cli/detail/option_context.h"

namespace tarnwick {
namespace {

using Ctx = OptionContext;
using Req = OptionRequirement;

// Each mask names the commands that accept a row, so one row can serve several commands without
// being repeated. The short names keep the second column of the table narrow.
constexpr std::uint32_t I = kCommandBitInspect;
constexpr std::uint32_t E = kCommandBitExtract;
constexpr std::uint32_t S = kCommandBitSave;
constexpr std::uint32_t C = kCommandBitCapabilities;
constexpr std::uint32_t K = kCommandBitCredential;
// The combined masks are unions of the single bits. A row marked IES is accepted by inspect,
// extract and save; IESC adds capabilities and IESCK adds credential as well. Widening one of
// these changes every row that uses it, so to open a single option to one more command, change
// that row's own mask instead.
constexpr std::uint32_t IES = I | E | S;
constexpr std::uint32_t IESC = I | E | S | C;
constexpr std::uint32_t IESCK = I | E | S | C | K;

constexpr bool V = true;   // takes a value
constexpr bool F = false;  // a flag

// Both input spellings end here. The operand itself is stored by set_input_operand, so this effect
// only adds the note that an input was seen.
void apply_input(Ctx& c) {
    set_input_operand(c.options, c.value);
    // This is set only after set_input_operand has returned, so an operand refused by an exception
    // does not count as given. The flag is a reference in the context, so the change reaches the
    // caller's own variable.
    c.input_given = true;
}

// Serves --records and --record-range. The parsed selection is assigned, not merged, so when both
// are given the later one replaces the earlier.
void apply_records(Ctx& c) {
    try {
        // The parse finishes before the assignment, so a malformed selection leaves the previous
        // one in place.
        c.options.source.records = parse_record_selection(c.value);
    } catch (const std::invalid_argument& error) {
        // The selection parser reports bad text as std::invalid_argument. It is rethrown with the
        // same message as a CliError, the type apply_port also throws for a bad value. Exceptions
        // of other types pass through unchanged.
        throw CliError(error.what());
    }
}

void apply_format(Ctx& c) {
    c.options.format = parse_output_format(c.value);
    // JSON Lines needs each record on a single line, so indented output is switched off along with
    // the format. The other formats leave the switch alone, which means --compact followed by
    // --format json still gives compact output.
    if (c.options.format == OutputFormat::jsonl) c.options.report.pretty_json = false;
}

// Keeps the two output fields exclusive: either output_stdout is true and the path is empty, or it
// is false and the path holds the value. Both branches write both fields because the option may be
// repeated. With "--output a.json --output -" the second call clears a.json and selects stdout; in
// the reverse order the flag is taken back and a.json is used.
void apply_output(Ctx& c) {
    if (c.value == "-") {
        c.options.output_stdout = true;
        c.options.output_path.clear();
    } else {
        // The conversion from UTF-8 comes first, so if it throws, output_stdout still has its
        // former value.
        c.options.output_path = c.path();
        c.options.output_stdout = false;
    }
}

// One parse result goes into both fields, so they agree after this effect whatever they held
// before. That holds for local kinds too: "--source mbox" also stores the mbox kind as the remote
// protocol.
void apply_source(Ctx& c) {
    // The kind of the source is also the protocol a remote one speaks.
    c.options.source.kind = c.options.remote.protocol = parse_source_kind(c.value);
}

// The number is parsed once and then copied to three places, so a value of 1048576 gives the
// source reader, the parser and the remote side the same limit of 1048576 bytes. If parsing
// throws, none of the three has changed. A new stage that holds a whole message needs its own line
// here to follow the option.
void apply_max_message_bytes(Ctx& c) {
    // One message's limit, whether it is read, parsed or a server's answer.
    const std::uint64_t limit = c.u64();
    c.options.source.max_message_bytes = limit;
    c.options.parser_limits.max_message_bytes = limit;
    c.options.remote.max_response_bytes = limit;
}

// The token flag is recomputed on each call instead of only being switched on. With "--auth oauth2
// --auth password" the first call sets it to true and the second sets it back to false, so it
// follows the mode that wins.
void apply_auth(Ctx& c) {
    c.options.remote.auth_mode = parse_auth_mode(c.value);
    // With OAuth 2 a stored secret is a token, not a password.
    c.options.secrets.stored_secret_is_token = c.options.remote.auth_mode == AuthMode::oauth2;
}

void apply_port(Ctx& c) {
    const std::uint64_t port = c.u64();
    // The range is checked on the 64-bit value, before the cast. After narrowing to 16 bits, 65537
    // would have become 1 and passed. Port 0 is refused as well, so leaving the option out is how
    // to get the default port.
    if (port < 1 || port > 65535) throw CliError("--port must be between 1 and 65535");
    c.options.remote.port = static_cast<std::uint16_t>(port);
}

void apply_secret(Ctx& c) {
    // A repeated --secret wipes the earlier value as it is replaced.
    c.options.secret.assign(c.value);
    // The copy has to come first, because the value is a view of the same bytes that are wiped
    // here. After this line c.value no longer shows the secret, so nothing later may read it from
    // there. A null pointer means the parser may not overwrite the argument, and the wipe is
    // skipped.
    if (c.writable_value != nullptr) wipe_bytes(c.writable_value, c.value.size());
}

// A shortcut for three analyses that need no argument. It only switches things on, so it combines
// with --html-text, --html-inventory and --calendar in any order. CSS selectors, regex patterns
// and the authentication checks keep their own options.
void apply_analyze(Ctx& c) {
    c.options.analysis.html_text = true;
    c.options.analysis.html_inventory = true;
    c.options.analysis.calendar = true;
}

// Turns on the header results and the secure-mail listing, but neither DKIM verification nor DMARC
// evaluation. Those have rows of their own, and each of them also sets authres, so asking for one
// alone still includes the header results.
void apply_authentication_analysis(Ctx& c) {
    c.options.analysis.auth.authres = true;
    c.options.analysis.auth.secure_mail = true;
}

// The columns are spelling, accepting commands, required source, whether a value follows, and
// effect. An alias is a full row of its own, so a change to "--output" has to be made to "-o" too.
// An effect on an F row must not use the value, which is empty for flags. --css and --regex
// append, so repeats add up, while a row such as --server keeps the last value given. The lambdas
// capture nothing and reach the options through the context alone. std::to_array takes the row
// count from the list, so adding a row needs no other edit here.
constexpr auto option_rules = std::to_array<OptionRule>({
    {"--input", IES, Req::none, V, apply_input},
    {"-i", IES, Req::none, V, apply_input},
    {"--source", IESC, Req::none, V, apply_source},
    {"--recursive", IES, Req::local_source, F, [](Ctx& c) { c.options.source.recursive = true; }},
    {"--continue-on-error", IES, Req::none, F, [](Ctx& c) { c.options.continue_on_error = true; }},
    {"--max-messages", IES, Req::none, V, [](Ctx& c) { c.options.source.max_messages = c.u64(); }},
    {"--records", IES, Req::none, V, apply_records},
    {"--record-range", IES, Req::none, V, apply_records},
    {"--format", I | C, Req::none, V, apply_format},
    {"-f", I | C, Req::none, V, apply_format},
    {"--compact", I | C, Req::none, F, [](Ctx& c) { c.options.report.pretty_json = false; }},
    {"--hash", I, Req::none, V, [](Ctx& c) { c.options.report.include_digests = parse_hash_option(c.value); }},
    {"--no-hash", I, Req::none, F, [](Ctx& c) { c.options.report.include_digests = false; }},
    {"--body-preview", I, Req::none, F, [](Ctx& c) { c.options.report.body_preview = true; }},
    {"--body", I, Req::none, F, [](Ctx& c) { c.options.report.body_preview = true; }},
    {"--raw-headers", I, Req::none, F, [](Ctx& c) { c.options.report.raw_headers = true; }},
    {"--preview-bytes", I, Req::none, V, [](Ctx& c) { c.options.report.preview_bytes = c.u64(); }},
    {"--part", E, Req::none, V, [](Ctx& c) { c.options.part_id = c.text(); }},
    {"--raw", E, Req::none, F, [](Ctx& c) { c.options.raw = true; }},
    {"--output", I | E, Req::none, V, apply_output},
    {"-o", I | E, Req::none, V, apply_output},
    {"--attachments", S, Req::none, V, [](Ctx& c) { c.options.attachments_dir = c.path(); }},
    {"--overwrite", IES, Req::none, F, [](Ctx& c) { c.options.overwrite = true; }},
    {"--analyze", I, Req::none, F, apply_analyze},
    {"--html-text", I, Req::none, F, [](Ctx& c) { c.options.analysis.html_text = true; }},
    {"--html-inventory", I, Req::none, F, [](Ctx& c) { c.options.analysis.html_inventory = true; }},
    {"--html-links", I, Req::none, F, [](Ctx& c) { c.options.analysis.html_inventory = true; }},
    {"--css", I, Req::none, V, [](Ctx& c) { c.options.analysis.css.push_back(c.text()); }},
    {"--calendar", I, Req::none, F, [](Ctx& c) { c.options.analysis.calendar = true; }},
    {"--regex", I, Req::none, V, [](Ctx& c) { c.options.analysis.regex.push_back(c.text()); }},
    {"--regex-ignore-case", I, Req::none, F, [](Ctx& c) { c.options.analysis.regex_ignore_case = true; }},
    {"--regex-scope", I, Req::none, V, [](Ctx& c) { c.options.analysis.regex_scope = parse_regex_scope(c.value); }},
    {"--authentication-analysis", I, Req::none, F, apply_authentication_analysis},
    {"--auth-analysis", I, Req::none, F, apply_authentication_analysis},
    {"--verify-dkim", I, Req::none, F,
     [](Ctx& c) { c.options.analysis.auth.authres = c.options.analysis.auth.verify_dkim = true; }},
    {"--evaluate-dmarc", I, Req::none, F,
     [](Ctx& c) { c.options.analysis.auth.authres = c.options.analysis.auth.evaluate_dmarc = true; }},
    {"--secure-mail", I, Req::none, F, [](Ctx& c) { c.options.analysis.auth.secure_mail = true; }},
    {"--dns-txt-file", I, Req::none, V, [](Ctx& c) { c.options.analysis.auth.dns_txt_file = c.path(); }},
    {"--no-native-dns", I, Req::none, F, [](Ctx& c) { c.options.analysis.auth.native_dns = false; }},
    {"--max-auth-headers", I, Req::none, V, [](Ctx& c) { c.options.analysis.auth.max_auth_headers = c.u64(); }},
    {"--max-auth-methods", I, Req::none, V, [](Ctx& c) { c.options.analysis.auth.max_auth_methods = c.u64(); }},
    {"--max-dkim-signatures", I, Req::none, V, [](Ctx& c) { c.options.analysis.auth.max_dkim_signatures = c.u64(); }},
    {"--max-dns-queries", I, Req::none, V, [](Ctx& c) { c.options.analysis.auth.max_dns_queries = c.u64(); }},
    {"--max-dns-txt-bytes", I, Req::none, V, [](Ctx& c) { c.options.analysis.auth.max_dns_txt_bytes = c.u64(); }},
    {"--max-secure-parts", I, Req::none, V, [](Ctx& c) { c.options.analysis.auth.max_secure_parts = c.u64(); }},
    {"--max-html-bytes", I, Req::none, V, [](Ctx& c) { c.options.analysis.max_html_bytes = c.u64(); }},
    {"--max-html-elements", I, Req::none, V, [](Ctx& c) { c.options.analysis.max_html_elements = c.u64(); }},
    {"--max-calendar-bytes", I, Req::none, V, [](Ctx& c) { c.options.analysis.max_calendar_bytes = c.u64(); }},
    {"--max-regex-input-bytes", I, Req::none, V, [](Ctx& c) { c.options.analysis.max_regex_input_bytes = c.u64(); }},
    {"--max-regex-matches", I, Req::none, V, [](Ctx& c) { c.options.analysis.max_regex_matches = c.u64(); }},
    {"--max-regex-steps", I, Req::none, V, [](Ctx& c) { c.options.analysis.max_regex_steps = c.u64(); }},
    {"--max-regex-pattern-bytes", I, Req::none, V,
     [](Ctx& c) { c.options.analysis.max_regex_pattern_bytes = c.u64(); }},
    {"--max-message-bytes", IES, Req::none, V, apply_max_message_bytes},
    {"--max-header-bytes", IES, Req::none, V, [](Ctx& c) { c.options.parser_limits.max_header_bytes = c.u64(); }},
    {"--max-header-count", IES, Req::none, V, [](Ctx& c) { c.options.parser_limits.max_header_count = c.u64(); }},
    {"--max-parts", IES, Req::none, V, [](Ctx& c) { c.options.parser_limits.max_parts = c.u64(); }},
    {"--max-depth", IES, Req::none, V, [](Ctx& c) { c.options.parser_limits.max_depth = c.u64(); }},
    {"--max-part-decoded-bytes", IES, Req::none, V,
     [](Ctx& c) { c.options.parser_limits.max_part_decoded_bytes = c.u64(); }},
    {"--max-total-decoded-bytes", IES, Req::none, V,
     [](Ctx& c) { c.options.parser_limits.max_total_decoded_bytes = c.u64(); }},
    {"--max-presentation-bytes", IES, Req::none, V,
     [](Ctx& c) { c.options.parser_limits.max_presentation_bytes = c.u64(); }},
    {"--max-line-bytes", IES, Req::none, V, [](Ctx& c) { c.options.parser_limits.max_line_bytes = c.u64(); }},
    {"--max-total-input-bytes", IES, Req::none, V, [](Ctx& c) { c.options.budgets.max_total_input_bytes = c.u64(); }},
    {"--max-runtime-ms", IES, Req::none, V, [](Ctx& c) { c.options.budgets.max_runtime_ms = c.u64(); }},
    {"--max-total-saved-bytes", E | S, Req::none, V, [](Ctx& c) { c.options.budgets.max_total_saved_bytes = c.u64(); }},
    {"--server", IESC, Req::remote_source, V, [](Ctx& c) { c.options.remote.server = c.text(); }},
    {"--port", IESC, Req::remote_source, V, apply_port},
    {"--tls", IESC, Req::remote_source, V, [](Ctx& c) { c.options.remote.tls_mode = parse_tls_mode(c.value); }},
    {"--auth", IESC, Req::remote_source, V, apply_auth},
    {"--insecure", IESC, Req::remote_source, F, [](Ctx& c) { c.options.remote.verify_tls = false; }},
    {"--allow-insecure-plaintext", IESC, Req::remote_source, F,
     [](Ctx& c) { c.options.remote.allow_insecure_plaintext = true; }},
    {"--ca-file", IESC, Req::remote_source, V, [](Ctx& c) { c.options.remote.ca_file = c.path(); }},
    {"--pinned-public-key", IESC, Req::remote_source, V, [](Ctx& c) { c.options.remote.pinned_public_key = c.text(); }},
    {"--connect-timeout", IESC, Req::remote_source, V, [](Ctx& c) { c.options.remote.connect_timeout_seconds = c.s32(); }},
    {"--timeout", IESC, Req::remote_source, V, [](Ctx& c) { c.options.remote.timeout_seconds = c.s32(); }},
    {"--verbose-protocol", IESC, Req::remote_source, F, [](Ctx& c) { c.options.remote.verbose_protocol = true; }},
    {"--user", IESCK, Req::remote_source, V, [](Ctx& c) { c.options.remote.user = c.text(); }},
    {"--username", IESCK, Req::remote_source, V, [](Ctx& c) { c.options.remote.user = c.text(); }},
    {"--password-prompt", IESC, Req::remote_source, F, [](Ctx& c) { c.options.secrets.password_prompt = true; }},
    {"--password-env", IESC, Req::remote_source, V, [](Ctx& c) { c.options.secrets.password_env = c.text(); }},
    {"--password-file", IESC, Req::remote_source, V, [](Ctx& c) { c.options.secrets.password_file = c.path(); }},
    {"--oauth-token-env", IESC, Req::remote_source, V, [](Ctx& c) { c.options.secrets.oauth_token_env = c.text(); }},
    {"--oauth-token-file", IESC, Req::remote_source, V, [](Ctx& c) { c.options.secrets.oauth_token_file = c.path(); }},
    {"--oauth-token-command", IESC, Req::remote_source, V, [](Ctx& c) { c.options.secrets.oauth_token_command = c.text(); }},
    {"--credential-target", IESCK, Req::remote_source, V, [](Ctx& c) { c.options.secrets.credential_target = c.text(); }},
    {"--target", IESCK, Req::remote_source, V, [](Ctx& c) { c.options.secrets.credential_target = c.text(); }},
    {"--folder", IES, Req::imap_source, V, [](Ctx& c) { c.options.remote.folder = c.text(); }},
    {"--uid", IES, Req::imap_source, V, [](Ctx& c) { c.options.remote.uid_set = c.text(); }},
    {"--uids", IES, Req::imap_source, V, [](Ctx& c) { c.options.remote.uid_set = c.text(); }},
    {"--search", IES, Req::imap_source, V, [](Ctx& c) { c.options.remote.search = c.text(); }},
    {"--message", IES, Req::pop3_source, V, [](Ctx& c) { c.options.remote.pop3_message = c.text(); }},
    {"--top-lines", IES, Req::pop3_source, V, [](Ctx& c) { c.options.remote.top_lines = c.u64(); }},
    {"--secret", K, Req::none, V, apply_secret},
    {"--secret-prompt", K, Req::none, F, [](Ctx& c) { c.options.secret_prompt = true; }},
});

// Evaluated at compile time over the whole table. It also checks the form of each row, not just
// that spellings differ.
constexpr bool spellings_are_unique() {
    for (std::size_t i = 0; i < option_rules.size(); ++i) {
        // The length test stands before the look at the first character, so an empty spelling is
        // never indexed. It also rejects a lone "-", which apply_output takes as a value meaning
        // stdout and which must not become an option name.
        if (option_rules[i].effect == nullptr || option_rules[i].spelling.size() < 2 ||
            option_rules[i].spelling[0] != '-')
            return false;
        // Starting at i + 1 compares each pair once and never a row with itself. For three rows
        // the pairs are 0-1, 0-2 and 1-2.
        for (std::size_t j = i + 1; j < option_rules.size(); ++j)
            if (option_rules[i].spelling == option_rules[j].spelling) return false;
    }
    return true;
}
// A duplicate would otherwise go unnoticed, since find_option_rule stops at the first match and
// the second row would never be reached by name.
static_assert(spellings_are_unique(), "every option row needs its own spelling and an effect");

}  // namespace

// The span points at a constant with static storage, so it stays valid for the whole run and
// callers have nothing to free.
std::span<const OptionRule> option_rules_table() { return option_rules; }

// Scans the table from the top for an exact, case-sensitive match. Neither a shortened "--out" nor
// a joined "--port=25" finds a row. The result points into the table itself, and null means the
// spelling is unknown, so callers must test it before use.
const OptionRule* find_option_rule(std::string_view spelling) {
    const auto row = std::find_if(option_rules.begin(), option_rules.end(),
                                  [spelling](const OptionRule& rule) { return rule.spelling == spelling; });
    // The iterator is dereferenced only when it is not the end. Taking the address of the element
    // gives a plain pointer, whatever type the library uses for array iterators.
    return row == option_rules.end() ? nullptr : &*row;
}

}  // namespace tarnwick
