// The splitters shared by the Authentication-Results, Received-SPF, DKIM and
// DMARC readers. Quoted strings and parenthesised comments are tracked so a
// ';' or a blank inside them never splits, and every byte of the input ends up
// in some piece: nothing is dropped or rewritten except where a value is
// unquoted. The From reader takes its domains from the address grammar.
#include <cstddef>

#include "auth/auth.h"
#include "auth/detail/dmarc.h"
#include "util/util.h"

namespace tarnwick {
namespace {

// The quoted-string and comment state of one left-to-right scan. Inside a
// quoted string a backslash escapes the next byte; a double quote inside a
// comment is plain text, and a ')' with no comment open is plain text too.
class QuoteCommentState {
public:
    // Feeds one byte; true when it lies outside every quoted string and
    // comment and changed no state, so the caller may split on it.
    bool top_level_byte(char c) {
        if (escape_) {
            escape_ = false;
            return false;
        }
        if (in_quotes_ && c == '\\') {
            escape_ = true;
            return false;
        }
        if (depth_ == 0 && c == '"') {
            in_quotes_ = !in_quotes_;
            return false;
        }
        if (in_quotes_) return false;
        if (c == '(') {
            ++depth_;
            return false;
        }
        if (c == ')' && depth_ > 0) {
            --depth_;
            return false;
        }
        return depth_ == 0;
    }

private:
    bool in_quotes_ = false;
    bool escape_ = false;
    std::size_t depth_ = 0;
};

}  // namespace

std::vector<std::string> split_semicolon_items(std::string_view text) {
    std::vector<std::string> items;
    QuoteCommentState state;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (state.top_level_byte(text[i]) && text[i] == ';') {
            items.push_back(trim_whitespace(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    items.push_back(trim_whitespace(text.substr(start)));
    return items;
}

std::vector<std::string> split_whitespace_tokens(std::string_view text) {
    std::vector<std::string> tokens;
    QuoteCommentState state;
    std::size_t start = 0;  // first byte of the current token
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (state.top_level_byte(c) && (c == ' ' || c == '\t')) {
            if (i > start) tokens.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (text.size() > start) tokens.emplace_back(text.substr(start));
    return tokens;
}

NameValue split_name_value(std::string_view text) {
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) return NameValue{ascii_lower(trim_whitespace(text)), std::string()};
    return NameValue{ascii_lower(trim_whitespace(text.substr(0, equals))), unquote(text.substr(equals + 1))};
}

FromMailboxes read_from_mailboxes(std::string_view raw_value) {
    FromMailboxes result;
    const AddressListReading reading = read_address_list(raw_value);
    result.valid = reading.valid;
    result.stopped_at = reading.stopped_at;
    if (reading.valid) {
        for (const AddrSpec& address : reading.addresses) result.domains.push_back(ascii_lower(address.domain));
        return result;
    }
    // Which text is an address is open, so every domain that any at sign
    // names is one a reader may show as the author: in the value as written
    // and in what its encoded words decode to.
    result.domains = domains_named_by_at_signs(raw_value);
    if (raw_value.find("=?") != std::string_view::npos) {
        const std::string decoded = decode_encoded_words(raw_value);
        if (decoded != raw_value) {
            for (std::string& domain : domains_named_by_at_signs(decoded)) result.domains.push_back(std::move(domain));
        }
    }
    // One final dot names the root: "bank.example." is bank.example.
    for (std::string& domain : result.domains) {
        if (domain.size() > 1 && domain.back() == '.') domain.pop_back();
    }
    return result;
}

}  // namespace tarnwick
