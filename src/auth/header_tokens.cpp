// The splitters shared by the Authentication-Results, Received-SPF, DKIM and
// DMARC readers. Quoted strings and parenthesised comments are tracked so a
// ';' or a blank inside them never splits, and every byte of the input ends up
// in some piece: nothing is dropped or rewritten except where a value is
// unquoted, and in the domain that mailbox_domain reads out of a mailbox.
#include <cstddef>

#include "auth/auth.h"
#include "util/util.h"

namespace tarnwick {
namespace {

constexpr ByteSet kDomainTail = make_byte_set(" \t\r\n,;>");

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

std::string mailbox_domain(std::string_view text) {
    const std::string trimmed = trim_whitespace(text);
    std::string_view s = trimmed;
    const std::size_t open = s.rfind('<');
    if (open != std::string_view::npos) {
        const std::size_t close = s.find('>', open + 1);
        if (close != std::string_view::npos) s = s.substr(open + 1, close - open - 1);
    }
    const std::size_t at = s.rfind('@');
    if (at == std::string_view::npos) return std::string();
    // Group or angle punctuation after the domain goes with the blanks beside
    // it, and blanks around a dot are folding white space between the atoms
    // (RFC 5322 obs-domain), so neither is part of the name. A blank between
    // two atoms stays, and leaves no valid domain.
    std::string_view rest = s.substr(at + 1);
    while (!rest.empty() && kDomainTail[static_cast<unsigned char>(rest.back())]) rest.remove_suffix(1);
    std::string domain;
    domain.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size();) {
        if (!kWhitespaceBytes[static_cast<unsigned char>(rest[i])]) {
            domain.push_back(rest[i++]);
            continue;
        }
        std::size_t next = i;
        while (next < rest.size() && kWhitespaceBytes[static_cast<unsigned char>(rest[next])]) ++next;
        const bool beside_dot = domain.empty() || domain.back() == '.' || next == rest.size() || rest[next] == '.';
        if (!beside_dot) domain.append(rest.substr(i, next - i));
        i = next;
    }
    domain = ascii_lower(domain);
    while (!domain.empty() && domain.back() == '.') domain.pop_back();
    return domain;
}

}  // namespace tarnwick
