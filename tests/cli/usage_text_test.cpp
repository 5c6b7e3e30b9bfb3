// The usage and about texts: the fixed lines, block layout and alignment.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace tarnwick {
namespace {

// Splits at line feeds without adding an empty line after a final one: "a\n\nb\n" gives "a", ""
// and "b". An unterminated last line gets a marker appended, so that comparing it with the
// expected text fails. Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no line feed>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string usage_text() {
    std::ostringstream out;
    print_usage(out);
    return out.str();
}

// The line whose option words are exactly `words`, or "" when none is.
std::string entry_line(const std::vector<std::string>& lines, const std::string& words) {
    // The space-or-end test keeps `words` from matching the start of a longer word: "N" at its end
    // does not match "NUM". When several lines match, the first is returned.
    for (const std::string& line : lines)
        if (line.compare(0, words.size(), words) == 0 &&
            (line.size() == words.size() || line[words.size()] == ' '))
            return line;
    return "";
}

// The last expected line is empty, which fixes the blank line at index 11. The block test below
// starts at index 12 for that reason, so a new synopsis line means moving that index too.
TEST(UsageText, StartsWithTitleAndSynopsis) {
    const std::vector<std::string> lines = lines_of(usage_text());
    const std::vector<std::string> head = {
        "Tarnwick - RFC 5322, MIME, local-store, and remote-mail inspection tool",
        "",
        "Usage:",
        "  tarnwick inspect [FILE|DIRECTORY|-] [options]",
        "  tarnwick inspect --source imap|pop3 --server HOST [remote options]",
        "  tarnwick inspect ... [--output FILE|-]",
        "  tarnwick extract ... --part ID [--output FILE|DIRECTORY|-]",
        "  tarnwick save ... --attachments DIRECTORY [--overwrite]",
        "  tarnwick capabilities --source imap|pop3|smtp --server HOST [options]",
        "  tarnwick credential status|store|delete --target NAME [options]",
        "  tarnwick version",
        "",
    };
    ASSERT_GE(lines.size(), head.size());
    for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(lines[i], head[i]) << "line " << i;
}

TEST(UsageText, HasTheTenBlocksInOrderSeparatedByBlankLines) {
    const std::vector<std::string> lines = lines_of(usage_text());
    const std::vector<std::string> headings = {
        "Local input and bulk options:",
        "Remote connection options:",
        "IMAP/POP3 selection:",
        "Credential Manager:",
        "Inspect and report options:",
        "Structured analysis options:",
        "Authentication and secure-mail analysis:",
        "Extract/save options:",
        "Parser and analysis limits:",
        "Global run budgets (0 means unlimited):",
    };
    // Looking back from index 12 finds the blank line at 11, so the first heading is treated like
    // the others. A non-blank line after another non-blank line is an entry and needs its
    // two-space indent.
    for (std::size_t i = 12; i < lines.size(); ++i) {
        if (lines[i].empty()) {
            // Two blank lines in a row pass here, but they put an empty string into `heads` below,
            // and the comparison with `headings` fails.
            ASSERT_LT(i + 1, lines.size()) << "blank last line";
            continue;
        }
        EXPECT_NE(lines[i].back(), ' ') << "trailing space: " << lines[i];
        const bool heading = lines[i - 1].empty();
        if (!heading) {
            EXPECT_EQ(lines[i].compare(0, 2, "  "), 0) << "entry not indented: " << lines[i];
        }
    }
    // Headings are the lines right after each blank line (plus the first block).
    std::vector<std::string> heads;
    heads.push_back(lines[12]);
    for (std::size_t i = 12; i + 1 < lines.size(); ++i)
        if (lines[i].empty()) heads.push_back(lines[i + 1]);
    EXPECT_EQ(heads, headings);
    // entry_line gives "" for a missing entry, and the loop above has already refused a blank last
    // line, so the two can be equal only when that entry closes the text.
    EXPECT_EQ(lines.back(), entry_line(lines, "      --max-runtime-ms N"));
}

TEST(UsageText, CarriesTheFixedDescriptionsOnTheirEntriesInOneColumn) {
    const std::vector<std::string> lines = lines_of(usage_text());
    struct Entry {
        std::string words;
        std::string description;
    };
    const std::vector<Entry> entries = {
        {"  -i, --input PATH", "Input .eml, mbox, Maildir, or '-' for stdin"},
        {"      --source KIND", "auto, stdin, eml, mbox, maildir, imap, pop3, smtp"},
        {"      --records SPEC", "Select indexes: 1,3-5,10-, or -20"},
        {"      --max-messages N", "Stop after N selected records; 0 means unlimited"},
        {"      --tls MODE", "implicit, starttls, required, or off"},
        {"      --auth MODE", "auto, none, password, or oauth2"},
        {"      --folder NAME", "IMAP mailbox (default: INBOX)"},
        {"      --search CRITERIA", "IMAP search criteria (default: ALL)"},
        {"      --top-lines N", "POP3 TOP partial retrieval instead of RETR"},
        {"  -f, --format FORMAT", "text, json, jsonl, csv, or xml"},
        {"      --hash sha256|none", "Include evidence digests (default: sha256)"},
        {"      --preview-bytes N", "Preview bytes per text part (default: 512)"},
        {"      --verify-dkim", "Verify rsa-sha256 and ed25519-sha256 signatures"},
        {"      --max-runtime-ms N", "Wall-clock budget checked between records"},
    };
    std::set<std::size_t> columns;
    for (const Entry& entry : entries) {
        const std::string line = entry_line(lines, entry.words);
        ASSERT_FALSE(line.empty()) << "missing entry " << entry.words;
        const std::size_t at = line.find(entry.description);
        ASSERT_NE(at, std::string::npos) << line;
        // Extra words after the description fail here. For --max-runtime-ms, the last line of the
        // text, this also catches a missing final line feed, through the marker lines_of appends.
        EXPECT_EQ(at + entry.description.size(), line.size()) << line;
        // Only spaces may stand between the option words and the description. For "  -i, --input
        // PATH" the scan starts at index 18, just past the words, and must stop at the
        // description's first character.
        EXPECT_EQ(line.find_first_not_of(' ', entry.words.size()), at) << line;
        columns.insert(at);
    }
    EXPECT_EQ(columns.size(), 1u) << "descriptions are not in one column";
}

TEST(UsageText, NamesNoAlternativeSpelling) {
    // Whole words are compared, because a substring search would find "-h" inside "--hash". A set
    // counts a word as 0 or 1, so the checks below test presence, not how often it occurs.
    std::set<std::string> words;
    std::string word;
    // The added line feed flushes the last word. Brackets are not separators, so the synopsis
    // yields "[--overwrite]" as one word, distinct from "--overwrite".
    for (const char c : usage_text() + "\n") {
        if (c == ' ' || c == '\n' || c == ',' || c == '|') {
            if (!word.empty()) words.insert(word);
            word.clear();
        } else {
            word += c;
        }
    }
    for (const char* alias : {"--record-range", "--body", "--no-hash", "--html-links", "--auth-analysis", "--username",
                              "--uids", "--max-auth-methods", "--max-secure-parts", "probe", "-h", "--help",
                              "--version", "-V", "remove"})
        EXPECT_EQ(words.count(alias), 0u) << alias;
    // Every option the table knows under its main name is documented.
    for (const char* option : {"--continue-on-error", "--pinned-public-key", "--oauth-token-file", "--css",
                               "--regex-scope", "--max-dns-txt-bytes", "--max-header-count", "--max-total-saved-bytes"})
        EXPECT_EQ(words.count(option), 1u) << option;
}

// Built from the libcurl the test itself runs with, so no version is fixed here. A libcurl without
// TLS support reports a null ssl_version, and the text then ends after the version number with no
// trailing space.
std::string expected_backend() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || info->version == nullptr) return "libcurl (unknown version)";
    std::string text = std::string("libcurl/") + info->version;
    if (info->ssl_version != nullptr && *info->ssl_version != '\0') text += std::string(" ") + info->ssl_version;
    return text;
}

TEST(AboutText, HasItsFixedLinesAroundTheFreeOnes) {
    std::ostringstream out;
    print_version(out);
    const std::string text = out.str();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = lines_of(text);
    const std::string separator(43, '-');
    std::vector<std::size_t> separators;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == separator) separators.push_back(i);
    // Fatal, because the lines below index all five separators.
    ASSERT_EQ(separators.size(), 5u);
    EXPECT_EQ(separators[0], 0u);
    EXPECT_EQ(separators[1], 2u) << "one title line between the first two separators";
    EXPECT_FALSE(lines[1].empty());
    const std::vector<std::string> description = {
        "Tarnwick is a standalone, read-only email inspection tool: it parses",
        "EML/mbox/Maildir (and fetches over IMAP/POP3/SMTP), walks MIME",
        "structure, verifies DKIM and evaluates DMARC locally, and reports",
        "evidence with exact decoded-byte SHA-256 digests in text, JSON,",
        "JSONL, CSV, or XML. Single static executable; nothing is sent,",
        "nothing is decrypted, nothing phones home.",
    };
    ASSERT_EQ(separators[2], 3 + description.size());
    for (std::size_t i = 0; i < description.size(); ++i) EXPECT_EQ(lines[3 + i], description[i]);
    // Where the fourth separator splits the twelve lines is left open, only their sum is fixed.
    // The last separator thus falls at 9 + 12 + 2 = 23, and the whole text has 26 lines.
    EXPECT_EQ((separators[3] - separators[2] - 1) + (separators[4] - separators[3] - 1), 12u)
        << "twelve disclaimer lines";
    for (std::size_t i = separators[2] + 1; i < separators[4]; ++i)
        if (i != separators[3]) {
            EXPECT_FALSE(lines[i].empty()) << "line " << i;
        }
    ASSERT_EQ(lines.size(), separators[4] + 3);
    // The version number is spelled out, so it has to change together with the one print_version
    // writes.
    EXPECT_EQ(lines[separators[4] + 1], "Engine: Tarnwick 0.6.11");
    EXPECT_EQ(lines[separators[4] + 2], "Remote backend: " + expected_backend());
}

}  // namespace
}  // namespace tarnwick
