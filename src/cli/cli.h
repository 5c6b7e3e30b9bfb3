// The command line: CliOptions, CliError, the option table and its parser,
// and the usage and about texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/analysis.h"
#include "credentials/credentials.h"
#include "message/message.h"
#include "remote/remote.h"
#include "report/report.h"
#include "sources/sources.h"
#include "util/secret.h"
#include "util/util.h"

namespace tarnwick {

enum class CommandKind : std::int32_t { help = 0, version = 1, inspect = 2, extract = 3, save = 4, capabilities = 5, credential = 6 };
enum class CredentialAction : std::int32_t { status = 0, store = 1, delete_ = 2 };
enum class OptionRequirement : std::int32_t { none = 0, remote_source = 1, imap_source = 2, pop3_source = 3, local_source = 4 };

class CliError : public std::runtime_error {
public:
    explicit CliError(const std::string& message) : std::runtime_error(message) {}
    explicit CliError(const char* message) : std::runtime_error(message) {}
};

// The command line as each room's own options record, filled directly by the
// option rows; what a run derives from them is worked out once by the run.
struct CliOptions {
    CommandKind command = CommandKind::help;
    CredentialAction credential_action = CredentialAction::status;
    // The local input and its kind, and the record selection of every source.
    SourceRequest source;
    bool continue_on_error = false;
    OutputFormat format = OutputFormat::text;
    ReportOptions report;
    std::string part_id;
    std::filesystem::path output_path;
    bool output_stdout = false;
    bool raw = false;
    std::filesystem::path attachments_dir;
    bool overwrite = false;
    ParserLimits parser_limits;
    AnalysisOptions analysis;
    RunBudgets budgets;
    RemoteOptions remote;
    SecretOptions secrets;
    Secret secret;  // the secret to store
    bool secret_prompt = false;
    std::vector<std::string> option_spellings;
};

// argv[0] is the program path and is ignored. On failure the partly filled
// record is released, its secrets wiped with it, before the CliError leaves.
CliOptions parse_command_line(int argc, const char* const* argv);
// The same over the arguments the process was started with: a secret given
// as an argument (--secret VALUE) is overwritten with zeros in place as soon
// as it has been copied, so the process's command line, which other local
// users can read, no longer shows it.
CliOptions parse_process_arguments(int argc, char** argv);

// ---- The option table ----
// Command bits of OptionRule::commands; help and version have none.
inline constexpr std::uint32_t kCommandBitInspect = 1;
inline constexpr std::uint32_t kCommandBitExtract = 2;
inline constexpr std::uint32_t kCommandBitSave = 4;
inline constexpr std::uint32_t kCommandBitCapabilities = 8;
inline constexpr std::uint32_t kCommandBitCredential = 16;

struct OptionContext;  // what an option's effect may touch (cli-private)
using OptionEffect = void (*)(OptionContext&);

struct OptionRule {
    std::string_view spelling;
    std::uint32_t commands = 0;
    OptionRequirement requirement = OptionRequirement::none;
    bool takes_value = false;
    OptionEffect effect = nullptr;
};

// Every option except -h and --help, each spelling once, in table order.
std::span<const OptionRule> option_rules_table();
const OptionRule* find_option_rule(std::string_view spelling);
// 0 for help and version.
std::uint32_t command_bit(CommandKind command);
// The canonical word: "inspect", ..., "capabilities" (also for "probe").
std::string_view command_word(CommandKind command);

// ---- Value parsers (each throws CliError with the user's message) ----
// Returns the argument after argv[index] and moves index onto it.
std::string_view take_option_value(int argc, const char* const* argv, int& index, std::string_view spelling);
std::uint64_t parse_u64_option(std::string_view value, std::string_view spelling);
std::int32_t parse_int_option(std::string_view value, std::string_view spelling);
SourceKind parse_source_kind(std::string_view value);
RegexScope parse_regex_scope(std::string_view value);
TlsMode parse_tls_mode(std::string_view value);
AuthMode parse_auth_mode(std::string_view value);
OutputFormat parse_output_format(std::string_view value);
// true for "sha256", false for "none".
bool parse_hash_option(std::string_view value);
// "-" selects standard input; anything else (the empty text too) is a path.
void set_input_operand(CliOptions& options, std::string_view operand);

void print_usage(std::ostream& out);
void print_version(std::ostream& out);

}  // namespace tarnwick
