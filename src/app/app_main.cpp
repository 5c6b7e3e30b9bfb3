/*
 * Turns a command line into one command and its exit status. Both entry points hand a parser to
 * run_app, which sets up signals, parses, and passes the options to dispatch. Help and version are
 * answered first, then credential commands; what is left probes a server or runs records. Failures
 * arrive either as exceptions caught in run_app or inside a run's outcome, and report_failure
 * gives both their message and status.
 */
#include "app/app.h"

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>

#include "app/detail/record_run.h"
#include "app/detail/standard_streams.h"
#include "credentials/credentials.h"
#include "platform/platform.h"
#include "report/report.h"

namespace tarnwick {

namespace {

// Every failure that ends a command is told to the user here, with its
// status. The failure of a record run is the run's own error, whatever was
// thrown.
int report_failure(const std::exception_ptr& failure, bool record_run) {
    // The pointer must not be null: dispatch tests it first, and run_app calls from inside a
    // handler. Handlers are tried from the top, so the narrower types must stay above
    // std::runtime_error.
    try {
        std::rethrow_exception(failure);
    } catch (const CliError& error) {
        write_stderr("tarnwick: " + terminal_safe_text(error.what(), false) + "\nUse 'tarnwick help' for usage.\n");
        return 2;
    } catch (const StandardOutputError& error) {
        // A reader that has gone away has read all it wanted; as the standard
        // tools do, the run ends without a word. Any other failed write is
        // told.
        if (error.error() != EPIPE) write_stderr(std::string("tarnwick: ") + error.what() + "\n");
    } catch (const std::runtime_error& error) {
        write_stderr("tarnwick: " + terminal_safe_text(error.what(), false) + "\n");
    } catch (const std::exception& error) {
        // Only here does record_run matter: a std::bad_alloc is called unexpected unless a record
        // run produced it.
        write_stderr((record_run ? "tarnwick: " : "tarnwick: unexpected failure: ") +
                     terminal_safe_text(error.what(), false) + "\n");
    }
    // Everything but a usage error ends with 3, the silent EPIPE case included.
    return 3;
}

int run_credential(CliOptions& options) {
    std::ostream& out = standard_output();
    const std::string& target = options.secrets.credential_target;
    int status = 0;
    switch (options.credential_action) {
    case CredentialAction::status:
        status = print_credential_status(out, read_credential(target));
        break;
    case CredentialAction::store:
        // The prompted secret goes into the options, not a local, so it is wiped with them.
        if (options.secret_prompt) options.secret = prompt_secret("Secret: ");
        write_credential(target, options.remote.user, options.secret);
        status = print_credential_stored(out);
        break;
    case CredentialAction::delete_:
        status = print_credential_deleted(out, delete_credential(target));
        break;
    }
    // Finished before the status is returned, so an exception thrown here replaces it with
    // report_failure's 3.
    finish_standard_output();
    return status;
}

int dispatch(CliOptions& options) {
    switch (options.command) {
    case CommandKind::help:
        print_usage(standard_output());
        finish_standard_output();
        return 0;
    case CommandKind::version:
        print_version(standard_output());
        finish_standard_output();
        return 0;
    default:
        break;
    }
    platform::set_binary_stdio();
    if (options.command == CommandKind::credential) return run_credential(options);

    if (is_remote_kind(options.source.kind)) {
        // With TLS off there is no certificate check to disable, so the warning would mislead.
        if (!options.remote.verify_tls && options.remote.tls_mode != TlsMode::off) {
            write_stderr(
                "tarnwick: WARNING: TLS certificate verification is DISABLED (--insecure); the connection is "
                "exposed to man-in-the-middle interception.\n");
        }
        // Comes before the probe and the record run, since both are given these options.
        resolve_remote_secrets(options.secrets,
                               {options.remote.user, options.remote.password, options.remote.oauth_token});
    }
    if (options.command == CommandKind::capabilities) {
        CapabilityReport report = probe_capabilities(options.remote);
        write_capability_report(standard_output(), report, options.format, options.report.pretty_json);
        finish_standard_output();
        return 0;
    }
    const RunOutcome outcome = run_records(options);
    // A failure held in the outcome outranks its status. An exception that leaves run_records
    // instead reaches run_app and is reported with record_run false.
    return outcome.failure ? report_failure(outcome.failure, true) : outcome.status;
}

}  // namespace

int print_credential_status(std::ostream& out, const std::optional<StoredCredential>& found) {
    if (!found) {
        out << "not found\n";
        return 1;
    }
    out << "found\nusername=" << terminal_safe_text(found->user_name, false) << '\n';
    return 0;
}

int print_credential_stored(std::ostream& out) {
    out << "stored\n";
    return 0;
}

// Nothing to delete gives status 1, as a missing credential does in print_credential_status.
int print_credential_deleted(std::ostream& out, bool deleted) {
    out << (deleted ? "deleted\n" : "not found\n");
    return deleted ? 0 : 1;
}

namespace {

template <typename Parse>
int run_app(Parse parse) {
    // With SIGPIPE ignored, writing to a closed pipe fails with EPIPE instead of killing the
    // process, and report_failure depends on that.
    platform::ignore_sigpipe();
    platform::ignore_file_size_signal();
    try {
        // The secrets in the options wipe themselves on every way out: the
        // record is released before any handler below runs.
        CliOptions options = parse();
        return dispatch(options);
    } catch (const std::exception&) {
        return report_failure(std::current_exception(), false);
    }
}

}  // namespace

int app_main(int argc, const char* const* argv) {
    return run_app([&] { return parse_command_line(argc, argv); });
}

// A plain char** argument selects this overload as the exact match; a const one selects the other.
int app_main(int argc, char** argv) {
    return run_app([&] { return parse_process_arguments(argc, argv); });
}

}  // namespace tarnwick
