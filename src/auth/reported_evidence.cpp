// The verdicts a message reports about itself: Authentication-Results and
// Received-SPF fields, read as untrusted evidence and never acted on.
#include <cstddef>

#include "auth/auth.h"

namespace tarnwick {
namespace {

// Turns the two kinds of reported-verdict fields into records for the report.
// collect_reported_headers finds the fields and hands each value to its parser, up to a configured
// number of each kind. Both parsers keep the raw value, cut it with the shared splitters and read
// the pieces through split_name_value, which lower-cases names and unquotes values. What is cut
// off by a limit or cannot be read is noted as a warning or a reason text in the result.
bool is_blank_text(std::string_view text) {
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
}

// Copies the bytes outside comments. Backslash escapes hold outside quotes
// too here, so an escaped parenthesis never opens or closes a comment.
std::string without_comments(std::string_view text) {
    // For example, "a(b\)c)d" gives "ad": the escaped parenthesis leaves depth at 1, and the next
    // one closes the comment. A comment that is never closed swallows the rest of the text.
    std::string out;
    out.reserve(text.size());
    bool in_quotes = false;
    bool escape = false;
    std::size_t depth = 0;
    for (char c : text) {
        if (escape) {
            escape = false;
            if (depth == 0) out.push_back(c);
        } else if (c == '\\') {
            escape = true;
            if (depth == 0) out.push_back(c);
        } else if (depth == 0 && c == '"') {
            // The quote marks are copied too, because the splitters that run on this output need
            // them to keep a quoted ';' or blank from splitting, and split_name_value removes them
            // at the end.
            in_quotes = !in_quotes;
            out.push_back(c);
        } else if (!in_quotes && c == '(') {
            ++depth;
        } else if (!in_quotes && c == ')' && depth > 0) {
            --depth;
        } else if (depth == 0) {
            out.push_back(c);
        }
    }
    return out;
}

// Maps a key to the field of the record it fills, or null when the key has no field of its own.
// The comparison is exact, so the key must already be lower case, as split_name_value delivers it.
// The pointer is good only as long as the record.
std::string* spf_member(ReceivedSpfRecord& record, std::string_view key) {
    if (key == "receiver") return &record.receiver;
    if (key == "client-ip") return &record.client_ip;
    if (key == "envelope-from") return &record.envelope_from;
    if (key == "helo") return &record.helo;
    if (key == "mechanism") return &record.mechanism;
    if (key == "problem") return &record.problem;
    return nullptr;
}

}  // namespace

// The first item names the reporting server and an optional version; each later one is a method
// result followed by its properties. "mx.example 1; spf=pass smtp.mailfrom=a.example" gives
// authserv_id "mx.example", version "1" and one method "spf" with result "pass" and one property.
AuthResultsHeader parse_authentication_results(std::string_view value, std::uint64_t max_methods) {
    AuthResultsHeader header;
    header.raw = std::string(value);
    if (is_blank_text(value)) {
        header.warnings.emplace_back("Empty Authentication-Results header");
        return header;
    }
    const std::vector<std::string> items = split_semicolon_items(value);
    // items[0] exists for any input, because the splitter pushes the last piece even when it is
    // empty. The id tokens can be missing, as in "; spf=pass", and then authserv_id stays empty.
    const std::vector<std::string> id_tokens = split_whitespace_tokens(items[0]);
    if (!id_tokens.empty()) header.authserv_id = id_tokens[0];
    if (id_tokens.size() > 1) header.version = id_tokens[1];

    for (std::size_t i = 1; i < items.size() && header.methods.size() < max_methods; ++i) {
        const std::string& item = items[i];
        // A doubled or trailing ';' leaves an empty item. Skipping it also keeps tokens[0] below
        // valid: a trimmed item that is not empty yields at least one token.
        if (item.empty()) continue;
        const std::vector<std::string> tokens = split_whitespace_tokens(item);
        NameValue method = split_name_value(tokens[0]);

        AuthMethodResult result;
        result.raw = item;
        result.result = ascii_lower(method.value);
        // A method may carry a version after a slash: "dkim/1=pass" becomes method "dkim" with
        // version "1".
        if (const std::size_t slash = method.name.find('/'); slash != std::string::npos) {
            result.method = method.name.substr(0, slash);
            result.version = method.name.substr(slash + 1);
        } else {
            result.method = std::move(method.name);
        }
        // Set before the properties are read, so a reason= given in the item replaces this text. A
        // first token with no '=' or with nothing after it ends up here.
        if (result.result.empty()) result.reason = "Malformed method result";
        for (std::size_t t = 1; t < tokens.size(); ++t) {
            NameValue property = split_name_value(tokens[t]);
            if (property.name == "reason") {
                result.reason = std::move(property.value);
            } else if (!property.name.empty()) {
                result.properties.push_back(std::move(property));
            }
        }
        header.methods.push_back(std::move(result));
    }
    // Empty items count here as well: they are items the limit cut off.
    if (items.size() - 1 > max_methods) {
        header.warnings.emplace_back("Authentication method results truncated by configured limit");
    }
    return header;
}

// Reads the result word, then the first comment, then the key=value pairs. "pass (ok)
// helo=a.example" gives result "pass", comment "ok" and helo "a.example".
ReceivedSpfRecord parse_received_spf(std::string_view value) {
    ReceivedSpfRecord record;
    record.raw = std::string(value);

    const std::size_t delimiter = value.find_first_of(" \t;");
    record.result = ascii_lower(trim_whitespace(value.substr(0, delimiter)));
    std::string rest = delimiter == std::string_view::npos ? std::string() : std::string(value.substr(delimiter));

    // The first comment, nested parentheses included, is the comment of the
    // verdict; quotes and escapes play no part in finding it.
    if (const std::size_t open = rest.find('('); open != std::string::npos) {
        // The scan starts on the opening parenthesis, so depth is at least 1 before a ')' is met
        // and the decrement cannot wrap below zero. "(a (b) c)" closes at its last byte.
        std::size_t depth = 0;
        std::size_t close = std::string::npos;
        for (std::size_t i = open; i < rest.size(); ++i) {
            if (rest[i] == '(') {
                ++depth;
            } else if (rest[i] == ')' && --depth == 0) {
                close = i;
                break;
            }
        }
        if (close == std::string::npos) {
            record.warnings.emplace_back("Unterminated Received-SPF comment");
        } else {
            // The comment is kept without its parentheses but erased with them. In " (ok) helo=a",
            // open is 1 and close is 4: two bytes are copied and four are erased.
            record.comment = rest.substr(open + 1, close - open - 1);
            rest.erase(open, close - open + 1);
        }
    }

    for (const std::string& item : split_semicolon_items(without_comments(rest))) {
        for (const std::string& token : split_whitespace_tokens(item)) {
            NameValue pair = split_name_value(token);
            // A word without '=' has an empty value and is dropped here, as is a pair that lacks
            // its name.
            if (pair.name.empty() || pair.value.empty()) continue;
            // Copied rather than moved, since the pair itself goes into properties next. For a
            // repeated key the field holds the last value, while properties keeps each pair in
            // order.
            if (std::string* member = spf_member(record, pair.name)) *member = pair.value;
            record.properties.push_back(std::move(pair));
        }
    }
    return record;
}

void collect_reported_headers(const ParsedMessage& message, const AuthAnalysisOptions& options,
                              AuthenticationReport& report) {
    const std::vector<const HeaderField*> results = find_headers(message.headers, "Authentication-Results");
    // The limit applies to each kind of field by itself: with a limit of 2 and three fields of
    // each kind, two of each are parsed and both warnings are added.
    for (std::size_t i = 0; i < results.size() && i < options.max_auth_headers; ++i) {
        report.authentication_results.push_back(
            parse_authentication_results(results[i]->value, options.max_auth_methods));
    }
    if (results.size() > options.max_auth_headers) {
        report.warnings.emplace_back("Authentication-Results headers truncated by configured limit");
    }

    const std::vector<const HeaderField*> spf = find_headers(message.headers, "Received-SPF");
    for (std::size_t i = 0; i < spf.size() && i < options.max_auth_headers; ++i) {
        report.received_spf.push_back(parse_received_spf(spf[i]->value));
    }
    if (spf.size() > options.max_auth_headers) {
        report.warnings.emplace_back("Received-SPF headers truncated by configured limit");
    }
}

}  // namespace tarnwick
