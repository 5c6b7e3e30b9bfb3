// parse_command_line: command word, option loop, applicability of every
// option met, derived fields, then the cross-option checks in fixed order.
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "cli/cli.h"
#include "cli/detail/option_context.h"

namespace tarnwick {
namespace {

// Turns the argument array into a checked CliOptions or throws CliError. parse_into looks up the
// command word, then lets the effect of each option's rule write into the record while the
// spelling is noted in option_spellings. Only after the last argument are those spellings tested
// against the command and the final source kind, followed by the checks of the chosen command.
// Help ends the parse early, without those checks. The two public entry points differ only in
// whether the arguments may be overwritten.
constexpr std::array<std::pair<std::string_view, CommandKind>, 12> kCommandWords{{
    {"help", CommandKind::help},
    {"-h", CommandKind::help},
    {"--help", CommandKind::help},
    {"version", CommandKind::version},
    {"--version", CommandKind::version},
    {"-V", CommandKind::version},
    {"inspect", CommandKind::inspect},
    {"extract", CommandKind::extract},
    {"save", CommandKind::save},
    {"capabilities", CommandKind::capabilities},
    {"probe", CommandKind::capabilities},
    {"credential", CommandKind::credential},
}};

// "delete" and "remove" are two words for one action; the enumerator ends in an underscore because
// delete is a C++ keyword.
constexpr std::array<std::pair<std::string_view, CredentialAction>, 4> kCredentialActions{{
    {"status", CredentialAction::status},
    {"store", CredentialAction::store},
    {"delete", CredentialAction::delete_},
    {"remove", CredentialAction::delete_},
}};

// Options that only make sense when a secret is being stored.
constexpr std::array<std::string_view, 4> kStoreOnlyOptions{"--user", "--username", "--secret", "--secret-prompt"};

// These commands work on records from a source, so they alone may take a positional input operand;
// for capabilities and credential the option loop refuses one.
bool is_run_command(CommandKind command) {
    return command == CommandKind::inspect || command == CommandKind::extract || command == CommandKind::save;
}

// A user name alone counts as a credential, and so does a request to prompt, although no password
// is known yet. The credential target is deliberately not among the tests; check_remote_login
// relies on that.
bool has_credentials(const CliOptions& o) {
    const SecretOptions& s = o.secrets;
    return !o.remote.user.empty() || !s.password_env.empty() || !s.password_file.empty() ||
           !s.oauth_token_env.empty() || !s.oauth_token_file.empty() || !s.oauth_token_command.empty() ||
           s.password_prompt;
}

// No blank is added between the parts, so each tail has to begin with its own.
std::string option_message(std::string_view spelling, std::string_view tail) {
    std::string message = "Option ";
    message += spelling;
    message += tail;
    return message;
}

// Checks the source kind one option row asks for and throws with the spelling the user typed.
// There is no default case, so a new OptionRequirement value goes unchecked until it gets a case
// here.
void check_requirement(const OptionRule& rule, std::string_view spelling, SourceKind kind) {
    switch (rule.requirement) {
    case OptionRequirement::none:
        return;
    case OptionRequirement::remote_source:
        if (!is_remote_kind(kind))
            throw CliError(option_message(spelling, " requires a remote --source (imap, pop3, or smtp)"));
        return;
    case OptionRequirement::imap_source:
        if (kind != SourceKind::imap) throw CliError(option_message(spelling, " requires --source imap"));
        return;
    case OptionRequirement::pop3_source:
        if (kind != SourceKind::pop3) throw CliError(option_message(spelling, " requires --source pop3"));
        return;
    case OptionRequirement::local_source:
        if (is_remote_kind(kind)) throw CliError(option_message(spelling, " requires a local source"));
        return;
    }
}

// Every spelling met is checked against the row's command mask, then (except
// for credential) against the final source kind, so option order is free.
void check_applicability(const CliOptions& o) {
    // Each command has one bit and a row's mask joins the bits of the commands it suits. A row for
    // inspect and save has mask 1 + 4 = 5: for save, 5 & 4 is 4 and the option passes; for
    // extract, 5 & 2 is 0 and it is refused.
    const std::uint32_t bit = command_bit(o.command);
    for (const std::string& spelling : o.option_spellings) {
        const OptionRule* rule = find_option_rule(spelling);
        if (rule == nullptr) continue;  // the loop refuses unknown spellings before we get here
        if ((rule->commands & bit) == 0) {
            std::string tail = " is not valid for the ";
            tail += command_word(o.command);
            tail += " command";
            throw CliError(option_message(spelling, tail));
        }
        if (o.command != CommandKind::credential) check_requirement(*rule, spelling, o.source.kind);
    }
    // The credential actions share a single command bit, so the mask cannot tell store from status
    // and delete. This second pass does, by comparing spellings; an alias of a store-only option
    // must be listed in kStoreOnlyOptions as well.
    if (o.command == CommandKind::credential && o.credential_action != CredentialAction::store) {
        for (const std::string& spelling : o.option_spellings)
            for (const std::string_view store_only : kStoreOnlyOptions)
                if (spelling == store_only)
                    throw CliError(option_message(spelling, " is only valid for the credential store action"));
    }
}

// Shared by the record commands and capabilities. A zero limit is refused here because it would
// leave the analysis nothing to work with: collect_reported_headers, for one, would read no field
// at all when max_auth_headers is 0.
void check_limits(const CliOptions& o) {
    const AnalysisOptions& a = o.analysis;
    if (a.max_regex_steps == 0 || a.max_regex_matches == 0 || a.max_regex_pattern_bytes == 0)
        throw CliError("Regex limits must be greater than zero");
    // Patterns are validated now so that a bad one is reported as a command-line error before any
    // run starts. Whatever standard exception comes out is rewrapped as a CliError that names the
    // option.
    try {
        validate_regex_patterns(a);
    } catch (const std::exception& error) {
        throw CliError(std::string("Invalid --regex pattern: ") + error.what());
    }
    const AuthAnalysisOptions& auth = a.auth;
    if (auth.max_auth_headers == 0 || auth.max_auth_methods == 0 || auth.max_dkim_signatures == 0 ||
        auth.max_dns_queries == 0 || auth.max_dns_txt_bytes == 0 || auth.max_secure_parts == 0)
        throw CliError("Authentication-analysis limits must be greater than zero");
}

// Needs a remote source kind, which both callers establish first.
void check_remote_login(const CliOptions& o) {
    if (o.remote.server.empty()) throw CliError("Remote sources require --server HOST");
    // A credential target alone is allowed: it names where a login would come from.
    if (o.remote.auth_mode == AuthMode::none && has_credentials(o))
        throw CliError("--auth none cannot be combined with credentials");
}

// Takes the record by non-const reference because it also fills in a default: with no operand,
// input comes from standard input. The order of the checks decides which message a user with
// several mistakes sees.
void check_record_run(CliOptions& o, bool input_given) {
    const SourceKind kind = o.source.kind;
    const bool needs_path = kind == SourceKind::mbox || kind == SourceKind::maildir;
    // The login checks run before SMTP is turned away, so an SMTP source without a server is told
    // about the missing server first.
    if (is_remote_kind(kind)) {
        if (input_given) throw CliError("Remote sources cannot be combined with a local input path");
        check_remote_login(o);
        if (kind == SourceKind::smtp) throw CliError("SMTP is diagnostic-only; use the capabilities command");
    } else if (input_given) {
        // read_stdin is set exactly when the operand given last was "-".
        if (kind == SourceKind::stdin_ && !o.source.read_stdin)
            throw CliError("--source stdin cannot be combined with a file path");
        // An mbox or maildir source has to be opened by path, so "-" is no substitute for one.
        if (needs_path && o.source.read_stdin) throw CliError("The selected source kind requires an input path");
    } else {
        // No operand means standard input, except for the kinds that need a path, which are
        // refused on the next line.
        o.source.read_stdin = true;
        if (needs_path) throw CliError("The selected source kind requires an input path");
    }
    if (o.command == CommandKind::extract && o.part_id.empty())
        throw CliError("The extract command requires --part ID");
    if (o.command == CommandKind::save && o.attachments_dir.empty())
        throw CliError("The save command requires --attachments DIRECTORY");
    check_limits(o);
}

// Unlike check_record_run, this accepts SMTP: any remote kind can be asked for its capabilities.
void check_capabilities(const CliOptions& o) {
    if (!is_remote_kind(o.source.kind)) throw CliError("capabilities requires --source imap, pop3, or smtp");
    check_remote_login(o);
    if (o.format != OutputFormat::text && o.format != OutputFormat::json)
        throw CliError("capabilities supports text or JSON output only");
    check_limits(o);
}

// Each credential action needs a target. An empty --secret value looks the same as none given, so
// store then still asks for a prompt or a value.
void check_credential(const CliOptions& o) {
    if (o.secrets.credential_target.empty()) throw CliError("credential requires --target NAME");
    if (o.credential_action == CredentialAction::store && o.secret.empty() && !o.secret_prompt)
        throw CliError("credential store requires --secret-prompt or --secret VALUE");
}

// Returns once the record is complete; help met among the options ends early.
void parse_into(CliOptions& o, int argc, const char* const* argv, bool argv_writable) {
    // The record keeps its default command, which is help.
    if (argc < 2) return;  // no arguments at all: help

    // Words are compared byte for byte, so "Inspect" is an unknown command.
    const std::string_view word = argv[1];
    const auto* command = std::find_if(kCommandWords.begin(), kCommandWords.end(),
                                       [word](const auto& entry) { return entry.first == word; });
    if (command == kCommandWords.end()) throw CliError("Unknown command: " + std::string(word));
    o.command = command->second;

    if (o.command == CommandKind::help) {
        if (argc > 2) throw CliError("The help command takes no arguments");
        return;
    }
    if (o.command == CommandKind::version) {
        if (argc > 2) throw CliError("The version command takes no arguments");
        return;
    }

    // Options start after the command word, or one place later for credential, whose action word
    // takes argv[2].
    int index = 2;
    if (o.command == CommandKind::credential) {
        if (argc < 3) throw CliError("credential requires status, store, or delete");
        const std::string_view action = argv[2];
        const auto* entry = std::find_if(kCredentialActions.begin(), kCredentialActions.end(),
                                         [action](const auto& e) { return e.first == action; });
        if (entry == kCredentialActions.end()) throw CliError("Unknown credential action: " + std::string(action));
        o.credential_action = entry->second;
        index = 3;
    }

    const bool takes_input = is_run_command(o.command);
    bool input_given = false;
    for (; index < argc; ++index) {
        const std::string_view arg = argv[index];
        // Noted before the option is handled, so check_applicability later sees repeats too. A
        // bare "-" is left out because it stands for standard input and is not an option.
        if (arg.size() >= 2 && arg.front() == '-') o.option_spellings.emplace_back(arg);
        // Help stops the loop at once, so what follows is not read, but a mistake before it has
        // already thrown: "inspect --help --bogus" shows help, while "inspect --bogus --help"
        // reports an unknown option.
        if (arg == "-h" || arg == "--help") {
            o.command = CommandKind::help;
            return;
        }
        if (const OptionRule* rule = find_option_rule(arg)) {
            OptionContext context{o, arg, {}, input_given};
            if (rule->takes_value) {
                // This moves index onto the value, so the loop steps past it and does not take the
                // value for an option or an operand.
                context.value = take_option_value(argc, argv, index, arg);
                // The caller handed over arguments it owns and may change.
                if (argv_writable) context.writable_value = const_cast<char*>(context.value.data());
            }
            rule->effect(context);
            continue;
        }
        // Has to come before the test for a leading '-', which would report this operand as an
        // unknown option.
        if (arg == "-" && !input_given && takes_input) {
            set_input_operand(o, arg);
            input_given = true;
            continue;
        }
        // The emptiness test guards front(). An empty argument goes on as an operand and, where
        // the command takes one, is stored as a path.
        if (!arg.empty() && arg.front() == '-') throw CliError("Unknown option: " + std::string(arg));
        if (input_given || !takes_input) throw CliError("Unexpected positional argument: " + std::string(arg));
        set_input_operand(o, arg);
        input_given = true;
    }

    // Waits for the end of the loop because a later --source can still change the kind that
    // earlier options are checked against.
    check_applicability(o);

    // Help and version have returned by now; their cases only make the switch name each command.
    switch (o.command) {
    case CommandKind::inspect:
    case CommandKind::extract:
    case CommandKind::save:
        check_record_run(o, input_given);
        break;
    case CommandKind::capabilities:
        check_capabilities(o);
        break;
    case CommandKind::credential:
        check_credential(o);
        break;
    case CommandKind::help:
    case CommandKind::version:
        break;
    }
}

}  // namespace

// The zero for help and version shares no bit with any mask, so no option row would apply to them.
std::uint32_t command_bit(CommandKind command) {
    switch (command) {
    case CommandKind::inspect: return kCommandBitInspect;
    case CommandKind::extract: return kCommandBitExtract;
    case CommandKind::save: return kCommandBitSave;
    case CommandKind::capabilities: return kCommandBitCapabilities;
    case CommandKind::credential: return kCommandBitCredential;
    case CommandKind::help:
    case CommandKind::version: break;
    }
    return 0;
}

std::string_view command_word(CommandKind command) {
    switch (command) {
    case CommandKind::help: return "help";
    case CommandKind::version: return "version";
    case CommandKind::inspect: return "inspect";
    case CommandKind::extract: return "extract";
    case CommandKind::save: return "save";
    case CommandKind::capabilities: return "capabilities";
    case CommandKind::credential: return "credential";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "unknown";
}

CliOptions parse_command_line(int argc, const char* const* argv) {
    // A record abandoned by a CliError wipes the secrets it holds as it goes.
    CliOptions options;
    // With false, no writable pointer is handed to the option effects, so the caller's array is
    // left untouched.
    parse_into(options, argc, argv, false);
    return options;
}

CliOptions parse_process_arguments(int argc, char** argv) {
    CliOptions options;
    // With true, an effect receives a pointer into argv itself and can overwrite a secret there.
    // The strings must therefore be writable, as those passed to main are; string literals would
    // not do.
    parse_into(options, argc, argv, true);
    return options;
}

}  // namespace tarnwick
