// The command line: CliOptions, CliError, the option table and its parser,
// and the usage and about texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/analysis.h"
#include "message/message.h"
#include "remote/remote.h"
#include "report/report.h"
#include "sources/sources.h"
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

struct CliOptions {
    CommandKind command = CommandKind::help;
    CredentialAction credential_action = CredentialAction::status;
    std::filesystem::path input_path;
    bool read_stdin = false;
    SourceKind source_kind = SourceKind::auto_;
    bool recursive = false;
    bool continue_on_error = false;
    std::uint64_t max_messages = 0;
    RecordSelection records;
    OutputFormat format = OutputFormat::text;
    bool body_preview = false;
    bool raw_headers = false;
    bool include_digests = true;
    bool pretty_json = true;
    std::uint64_t preview_bytes = 512;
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
    bool password_prompt = false;
    std::string password_env;
    std::filesystem::path password_file;
    std::string oauth_token_env;
    std::filesystem::path oauth_token_file;
    std::string oauth_token_command;
    std::string secret;
    bool secret_prompt = false;
    std::vector<std::string> option_spellings;
};

// argv[0] is the program path and is ignored.
CliOptions parse_command_line(int argc, const char* const* argv);

void print_usage(std::ostream& out);
void print_version(std::ostream& out);

}  // namespace tarnwick
