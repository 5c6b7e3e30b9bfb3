// Shared helpers of the command-line tests: argv building and a full dump of
// a CliOptions, so a table row's expectation also catches stray side effects.
#pragma once

#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace tarnwick::test {

// Stands in for the arguments of main: it owns the strings and keeps an array of C pointers to
// them. "tarnwick" fills the place of the program name, so two arguments give an argc of 3. Hand
// it on by reference, because the pointers in a copy would still aim at the strings of the source
// object.
class Argv {
public:
    Argv(std::initializer_list<std::string> args) : storage_{"tarnwick"} {
        storage_.insert(storage_.end(), args.begin(), args.end());
        // Pointers are taken only after the last string is stored. A later insertion could move
        // the strings, and with them the characters of short ones, leaving earlier pointers
        // dangling.
        for (const std::string& arg : storage_) pointers_.push_back(arg.c_str());
    }
    // For lists built at run time, as parse receives them; explicit keeps a vector from turning
    // into an Argv unasked.
    explicit Argv(const std::vector<std::string>& args) : storage_{"tarnwick"} {
        storage_.insert(storage_.end(), args.begin(), args.end());
        for (const std::string& arg : storage_) pointers_.push_back(arg.c_str());
    }
    int argc() const { return static_cast<int>(pointers_.size()); }
    // No null pointer closes the array, unlike the argv of main, so a reader has to stop at
    // argc().
    const char* const* argv() const { return pointers_.data(); }

private:
    std::vector<std::string> storage_;
    // Same order and length as storage_, and valid only while storage_ stays unchanged.
    std::vector<const char*> pointers_;
};

// Takes the arguments without the program name, which Argv adds. The strings live only until this
// returns, so the options must own whatever they keep of them. An exception from the parser passes
// on to the test.
inline CliOptions parse(const std::vector<std::string>& args) {
    Argv argv(args);
    return parse_command_line(argv.argc(), argv.argv());
}

// The brackets keep the borders of items visible: one item "a b" gives [a b], while "a" and "b"
// give [a][b]. An empty list gives no text, but a single empty item gives [].
inline std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += "[" + item + "]";
    return out;
}

// Writes one name=value line per option, so two dumps compare as plain text and a difference names
// its field. A member added to the options needs a line here too, or a stray change to it goes
// unnoticed. Passwords and tokens are written out in full, so tests should use made-up ones.
inline std::string describe(const CliOptions& o) {
    std::ostringstream s;
    // The short names are references into o, so nothing is copied before printing.
    const ParserLimits& l = o.parser_limits;
    const AnalysisOptions& a = o.analysis;
    const AuthAnalysisOptions& au = a.auth;
    const RemoteOptions& r = o.remote;
    const SourceRequest& so = o.source;
    const ReportOptions& re = o.report;
    const SecretOptions& se = o.secrets;
    // Enums are cast to int and appear as their number, so reordering enumerators changes the
    // dump; bools print as 0 or 1. Paths go through native() because streaming a
    // std::filesystem::path would put quotes around it. The message size limit appears twice, once
    // from the parser limits and once from the source request, so a row notices when only one of
    // them was set.
    s << "command=" << static_cast<int>(o.command) << "\ncredential_action=" << static_cast<int>(o.credential_action)
      << "\ninput_path=" << so.input_path.native() << "\nread_stdin=" << so.read_stdin
      << "\nsource_kind=" << static_cast<int>(so.kind) << "\nrecursive=" << so.recursive
      << "\ncontinue_on_error=" << o.continue_on_error << "\nmax_messages=" << so.max_messages
      << "\nrecords=" << format_record_selection(so.records) << "\nformat=" << static_cast<int>(o.format)
      << "\nbody_preview=" << re.body_preview << "\nraw_headers=" << re.raw_headers
      << "\ninclude_digests=" << re.include_digests << "\npretty_json=" << re.pretty_json
      << "\npreview_bytes=" << re.preview_bytes << "\npart_id=" << o.part_id
      << "\noutput_path=" << o.output_path.native() << "\noutput_stdout=" << o.output_stdout << "\nraw=" << o.raw
      << "\nattachments_dir=" << o.attachments_dir.native() << "\noverwrite=" << o.overwrite
      << "\nmax_message_bytes=" << l.max_message_bytes << "\nsource.max_message_bytes=" << so.max_message_bytes << "\nmax_parts=" << l.max_parts
      << "\nmax_depth=" << l.max_depth << "\nmax_header_bytes=" << l.max_header_bytes
      << "\nmax_part_decoded_bytes=" << l.max_part_decoded_bytes
      << "\nmax_total_decoded_bytes=" << l.max_total_decoded_bytes
      << "\nmax_presentation_bytes=" << l.max_presentation_bytes << "\nmax_line_bytes=" << l.max_line_bytes
      << "\nmax_header_count=" << l.max_header_count << "\ncompute_digests=" << l.compute_digests
      << "\nhtml_text=" << a.html_text << "\nhtml_inventory=" << a.html_inventory << "\ncalendar=" << a.calendar
      << "\nregex_ignore_case=" << a.regex_ignore_case << "\nregex_scope=" << static_cast<int>(a.regex_scope)
      << "\ncss=" << join(a.css) << "\nregex=" << join(a.regex) << "\nmax_html_bytes=" << a.max_html_bytes
      << "\nmax_html_elements=" << a.max_html_elements << "\nmax_calendar_bytes=" << a.max_calendar_bytes
      << "\nmax_regex_input_bytes=" << a.max_regex_input_bytes << "\nmax_regex_matches=" << a.max_regex_matches
      << "\nmax_regex_steps=" << a.max_regex_steps << "\nmax_regex_pattern_bytes=" << a.max_regex_pattern_bytes
      << "\nauthres=" << au.authres << "\nverify_dkim=" << au.verify_dkim << "\nevaluate_dmarc=" << au.evaluate_dmarc
      << "\nsecure_mail=" << au.secure_mail << "\nnative_dns=" << au.native_dns
      << "\ndns_txt_file=" << au.dns_txt_file.native() << "\nmax_auth_headers=" << au.max_auth_headers
      << "\nmax_auth_methods=" << au.max_auth_methods << "\nmax_dkim_signatures=" << au.max_dkim_signatures
      << "\nmax_dns_queries=" << au.max_dns_queries << "\nmax_dns_txt_bytes=" << au.max_dns_txt_bytes
      << "\nmax_secure_parts=" << au.max_secure_parts
      << "\nmax_total_input_bytes=" << o.budgets.max_total_input_bytes
      << "\nmax_total_saved_bytes=" << o.budgets.max_total_saved_bytes
      << "\nmax_runtime_ms=" << o.budgets.max_runtime_ms << "\nprotocol=" << static_cast<int>(r.protocol)
      << "\nserver=" << r.server << "\nport=" << r.port << "\nuser=" << r.user << "\npassword=" << r.password.view()
      << "\noauth_token=" << r.oauth_token.view() << "\ncredential_target=" << se.credential_target
      << "\nfolder=" << r.folder << "\nuid_set=" << r.uid_set << "\nsearch=" << r.search
      << "\npop3_message=" << r.pop3_message << "\ntop_lines=" << r.top_lines
      << "\ntls_mode=" << static_cast<int>(r.tls_mode) << "\nauth_mode=" << static_cast<int>(r.auth_mode)
      << "\nverify_tls=" << r.verify_tls << "\nallow_insecure_plaintext=" << r.allow_insecure_plaintext
      << "\nverbose_protocol=" << r.verbose_protocol << "\nca_file=" << r.ca_file.native()
      << "\npinned_public_key=" << r.pinned_public_key << "\nconnect_timeout_seconds=" << r.connect_timeout_seconds
      << "\ntimeout_seconds=" << r.timeout_seconds << "\nmax_response_bytes=" << r.max_response_bytes
      << "\npassword_prompt=" << se.password_prompt << "\npassword_env=" << se.password_env
      << "\npassword_file=" << se.password_file.native() << "\noauth_token_env=" << se.oauth_token_env
      << "\noauth_token_file=" << se.oauth_token_file.native() << "\noauth_token_command=" << se.oauth_token_command
      << "\nstored_secret_is_token=" << se.stored_secret_is_token
      << "\nsecret=" << o.secret.view() << "\nsecret_prompt=" << o.secret_prompt
      << "\noption_spellings=" << join(o.option_spellings) << "\n";
    return s.str();
}

}  // namespace tarnwick::test
