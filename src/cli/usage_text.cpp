// The usage and about texts, written by help and version.
#include <array>
#include <string>
#include <string_view>

#include "cli/cli.h"

namespace tarnwick {
namespace {

// Descriptions start at this column; entries without one are written as is.
constexpr std::size_t kDescriptionColumn = 38;

// One output line of the help. An empty description marks a heading, a blank line or an entry that
// stands alone, and such a line gets no padding. Both views refer to string literals, so the table
// needs no allocation and can be checked at compile time.
struct UsageLine {
    std::string_view words;
    std::string_view description;
};

// Rows are printed in this order, one line each, and {"", {}} gives the blank line between
// sections. The text is written by hand and nothing ties it to option_rules, so a new or renamed
// option needs an edit here as well. An entry that joins several options with "|" is usually too
// wide for the description column and leaves its description empty.
constexpr UsageLine kUsage[] = {
    {"Tarnwick - RFC 5322, MIME, local-store, and remote-mail inspection tool", {}},
    {"", {}},
    {"Usage:", {}},
    {"  tarnwick inspect [FILE|DIRECTORY|-] [options]", {}},
    {"  tarnwick inspect --source imap|pop3 --server HOST [remote options]", {}},
    {"  tarnwick inspect ... [--output FILE|-]", {}},
    {"  tarnwick extract ... --part ID [--output FILE|DIRECTORY|-]", {}},
    {"  tarnwick save ... --attachments DIRECTORY [--overwrite]", {}},
    {"  tarnwick capabilities --source imap|pop3|smtp --server HOST [options]", {}},
    {"  tarnwick credential status|store|delete --target NAME [options]", {}},
    {"  tarnwick version", {}},
    {"", {}},
    {"Local input and bulk options:", {}},
    {"  -i, --input PATH", "Input .eml, mbox, Maildir, or '-' for stdin"},
    {"      --source KIND", "auto, stdin, eml, mbox, maildir, imap, pop3, smtp"},
    {"      --recursive", "Also read nested Maildir cur/new folders"},
    {"      --records SPEC", "Select indexes: 1,3-5,10-, or -20"},
    {"      --max-messages N", "Stop after N selected records; 0 means unlimited"},
    {"      --continue-on-error", "Report a failed record and go on"},
    {"", {}},
    {"Remote connection options:", {}},
    {"      --server HOST", "Server host name"},
    {"      --port N", "1 to 65535 (default: the protocol's port)"},
    {"      --tls MODE", "implicit, starttls, required, or off"},
    {"      --auth MODE", "auto, none, password, or oauth2"},
    {"      --user NAME", "Login user name"},
    {"      --password-prompt", "Ask for the password without echo"},
    {"      --password-env N", "Password from environment variable N"},
    {"      --password-file P", "Password from file P"},
    {"      --credential-target N", "Login from Credential Manager target N"},
    {"      --oauth-token-env N | --oauth-token-file P", {}},
    {"      --oauth-token-command COMMAND", "OAuth token from a helper command's output"},
    {"      --ca-file PATH", "CA certificates for TLS verification"},
    {"      --pinned-public-key HASH|FILE", "Require this server public key"},
    {"      --connect-timeout S", "Connect timeout in seconds (default: 15)"},
    {"      --timeout S", "Whole-transfer timeout in seconds (default: 60)"},
    {"      --insecure", "Do not verify the certificate or host name"},
    {"      --allow-insecure-plaintext", "Allow credentials without TLS (--tls off)"},
    {"      --verbose-protocol", "Keep the protocol transcript"},
    {"", {}},
    {"IMAP/POP3 selection:", {}},
    {"      --folder NAME", "IMAP mailbox (default: INBOX)"},
    {"      --uid SET", "IMAP UID set"},
    {"      --search CRITERIA", "IMAP search criteria (default: ALL)"},
    {"      --message N", "POP3 message number"},
    {"      --top-lines N", "POP3 TOP partial retrieval instead of RETR"},
    {"", {}},
    {"Credential Manager:", {}},
    {"      --target NAME", "Generic credential target name"},
    {"      --user NAME", "User name stored with the secret"},
    {"      --secret-prompt", "Ask without echo; keeps it off the command line"},
    {"      --secret VALUE", "Secret to store (prefer --secret-prompt)"},
    {"", {}},
    {"Inspect and report options:", {}},
    {"  -f, --format FORMAT", "text, json, jsonl, csv, or xml"},
    {"      --hash sha256|none", "Include evidence digests (default: sha256)"},
    {"      --body-preview", "Include a preview of each text part"},
    {"      --preview-bytes N", "Preview bytes per text part (default: 512)"},
    {"      --raw-headers", "Also write the undecoded header values"},
    {"      --compact", "Compact JSON output"},
    {"", {}},
    {"Structured analysis options:", {}},
    {"      --analyze | --html-text | --html-inventory | --css SELECTOR", {}},
    {"      --calendar | --regex PATTERN | --regex-scope text|html|headers|all", {}},
    {"      --regex-ignore-case | --max-regex-steps N", {}},
    {"", {}},
    {"Authentication and secure-mail analysis:", {}},
    {"      --authentication-analysis", "Authentication-Results, Received-SPF, secure mail"},
    {"      --verify-dkim", "Verify rsa-sha256 and ed25519-sha256 signatures"},
    {"      --evaluate-dmarc", "Discover the DMARC policy and check alignment"},
    {"      --secure-mail", "List S/MIME and OpenPGP structures"},
    {"      --dns-txt-file PATH", "DNS TXT answers from a map file"},
    {"      --no-native-dns", "Do not ask the system resolver"},
    {"      --max-auth-headers N | --max-dkim-signatures N", {}},
    {"      --max-dns-queries N | --max-dns-txt-bytes N", {}},
    {"", {}},
    {"Extract/save options:", {}},
    {"      --part ID", "MIME part id to extract"},
    {"  -o, --output PATH", "Output file or directory, or '-' for stdout"},
    {"      --raw", "Write the part without transfer decoding"},
    {"      --attachments DIR", "Directory for saved attachments"},
    {"      --overwrite", "Replace existing output files"},
    {"", {}},
    {"Parser and analysis limits:", {}},
    {"      --max-message-bytes N | --max-header-bytes N | --max-parts N", {}},
    {"      --max-depth N | --max-html-bytes N | --max-html-elements N", {}},
    {"      --max-part-decoded-bytes N | --max-total-decoded-bytes N", {}},
    {"      --max-presentation-bytes N | --max-line-bytes N", {}},
    {"      --max-header-count N", {}},
    {"      --max-calendar-bytes N | --max-regex-input-bytes N", {}},
    {"      --max-regex-matches N | --max-regex-pattern-bytes N", {}},
    {"", {}},
    {"Global run budgets (0 means unlimited):", {}},
    {"      --max-total-input-bytes N", "Raw message bytes read over the run"},
    {"      --max-total-saved-bytes N", "Bytes written by extract and save"},
    {"      --max-runtime-ms N", "Wall-clock budget checked between records"},
};

// The limit is strict so that at least one space is left before the description. Words of 37
// characters get one space; at 38 the two texts would touch; at 39 the unsigned subtraction in
// print_usage would wrap to a huge padding count. Lines without a description are exempt, as no
// padding is computed for them.
constexpr bool descriptions_fit() {
    for (const UsageLine& line : kUsage)
        if (!line.description.empty() && line.words.size() >= kDescriptionColumn) return false;
    return true;
}
// Because this is checked while compiling, print_usage can subtract without a test of its own. An
// entry that is too long stops the build and has to be shortened or lose its description.
static_assert(descriptions_fit(), "an entry's words must end before the description column");

constexpr std::string_view kSeparator = "-------------------------------------------";
// Pins the width of the rule, so a dash lost or added by accident is caught when compiling. The
// title below it has 42 characters and so fits within the 43.
static_assert(kSeparator.size() == 43);

constexpr std::string_view kAboutTitle = "Tarnwick - read-only email inspection tool";

// Each element is one finished line. Nothing wraps the text later, so breaks are chosen here, and
// write_lines adds the newline. The comma after each literal matters: without it the compiler
// joins two neighbours into one long line. The same goes for the two notices that follow.
constexpr std::string_view kAboutDescription[] = {
    "Tarnwick is a standalone, read-only email inspection tool: it parses",
    "EML/mbox/Maildir (and fetches over IMAP/POP3/SMTP), walks MIME",
    "structure, verifies DKIM and evaluates DMARC locally, and reports",
    "evidence with exact decoded-byte SHA-256 digests in text, JSON,",
    "JSONL, CSV, or XML. Single static executable; nothing is sent,",
    "nothing is decrypted, nothing phones home.",
};

constexpr std::string_view kReadOnlyNotice[] = {
    "Tarnwick only reads mail. It never changes, moves or deletes a",
    "message, whether it sits in a file, a Maildir tree or on a server.",
    "The only files it writes are the ones you ask for: a report file,",
    "extracted parts and saved attachments, each in the place you name.",
    "Secrets you give it are used for logging in or for storing a",
    "credential, and are overwritten in memory before it exits.",
};

constexpr std::string_view kWarrantyNotice[] = {
    "This program comes without any warranty, express or implied,",
    "including the implied warranties of merchantability and fitness",
    "for a particular purpose. Its findings are evidence to be weighed,",
    "not verdicts: authentication results and classifications can be",
    "wrong. Check anything that matters before you act on it; you use",
    "the program at your own risk.",
};

// Shown by print_version on the "Engine:" line. The about texts above carry no version number, so
// within them there is nothing else to update.
constexpr std::string_view kEngineVersion = "0.6.11";

// Taking the array by reference lets the compiler deduce N, so texts of different lengths can be
// passed without a separate count. Passed as a plain pointer, the array would lose its length and
// the range loop would not compile.
template <std::size_t N>
void write_lines(std::ostream& out, const std::string_view (&lines)[N]) {
    for (const std::string_view line : lines) out << line << '\n';
}

}  // namespace

// Builds the whole help in one string and hands it to the stream in a single insertion. Spaces are
// added directly to the string, so the stream's fill and alignment settings are not needed for the
// columns.
void print_usage(std::ostream& out) {
    std::string text;
    for (const UsageLine& line : kUsage) {
        text += line.words;
        if (!line.description.empty()) {
            // Pads up to the description column. "  -o, --output PATH" has 19 characters, so 38 -
            // 19 gives 19 spaces, while "      --port N" has 14 and gets 24. The difference cannot
            // go below 1, because descriptions_fit has checked each entry that reaches this line.
            text.append(kDescriptionColumn - line.words.size(), ' ');
            text += line.description;
        }
        // Runs for every row, including those with empty words, which is how a blank row becomes
        // an empty line.
        text += '\n';
    }
    out << text;
}

// Writes the fixed text first and the backend line last, because only the backend line depends on
// a call that can fail. Anything new that may throw belongs after the flush.
void print_version(std::ostream& out) {
    out << kSeparator << '\n' << kAboutTitle << '\n' << kSeparator << '\n';
    write_lines(out, kAboutDescription);
    out << kSeparator << '\n';
    write_lines(out, kReadOnlyNotice);
    out << kSeparator << '\n';
    write_lines(out, kWarrantyNotice);
    out << kSeparator << '\n';
    out << "Engine: Tarnwick " << kEngineVersion << '\n';
    // Everything above stays written if the libcurl initialisation fails.
    out.flush();
    // The text is fetched into a local before its label is written. Were the call made inside the
    // output expression, the label would already have gone out when it threw, leaving half a line.
    const std::string backend = remote_backend_text();
    out << "Remote backend: " << backend << '\n';
}

}  // namespace tarnwick
