// The splitters shared by the Authentication-Results, Received-SPF, DKIM and
// DMARC readers. Quoted strings and parenthesised comments are tracked so a
// ';' or a blank inside them never splits, and every byte of the input ends up
// in some piece: nothing is dropped or rewritten except where a value is
// unquoted, and in the domain that mailbox_domain reads out of a mailbox.
// The From reader shares that domain rule and says whether a From field
// parsed to its end.
#include <cstddef>

#include "auth/auth.h"
#include "auth/detail/dmarc.h"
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

namespace {

enum class TrailingDots { all, root };

// The domain after the last at sign of one address: group or angle
// punctuation after it goes with the blanks beside it, and blanks around a
// dot are folding white space between the atoms (RFC 5322 obs-domain), so
// neither is part of the name. A blank between two atoms stays, and leaves no
// valid domain. `root` removes only the one final dot that names the root,
// so that a second one is the empty label it is.
std::string address_domain(std::string_view s, TrailingDots dots) {
    const std::size_t at = s.rfind('@');
    if (at == std::string_view::npos) return std::string();
    std::string_view rest = s.substr(at + 1);
    while (!rest.empty() && kDomainTail[static_cast<unsigned char>(rest.back())]) rest.remove_suffix(1);
    std::string domain;
    domain.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size();) {
        if (!is_whitespace_byte(rest[i])) {
            domain.push_back(rest[i++]);
            continue;
        }
        std::size_t next = i;
        while (next < rest.size() && is_whitespace_byte(rest[next])) ++next;
        const bool beside_dot = domain.empty() || domain.back() == '.' || next == rest.size() || rest[next] == '.';
        if (!beside_dot) domain.append(rest.substr(i, next - i));
        i = next;
    }
    domain = ascii_lower(domain);
    if (dots == TrailingDots::root) {
        if (!domain.empty() && domain.back() == '.') domain.pop_back();
    } else {
        while (!domain.empty() && domain.back() == '.') domain.pop_back();
    }
    return domain;
}

// The angle address of a mailbox text: between its last '<' and the first
// '>' after it, or the whole text.
std::string_view angle_address(std::string_view s) {
    const std::size_t open = s.rfind('<');
    if (open == std::string_view::npos) return s;
    const std::size_t close = s.find('>', open + 1);
    return close == std::string_view::npos ? s : s.substr(open + 1, close - open - 1);
}

// One element of an address list as the lexer leaves it: comments and quoted
// strings each stand as one blank, so a display name or a comment can never
// supply an address.
struct ListElement {
    std::string bare;
    bool null_member = true;  // only blanks, comments and empty quoted strings
};

// The domain of every address in one list element: each angle address, and
// each address outside one (a reader takes "a@x b@y" or "a@x <b@y>" for a
// mailbox too, and may show either). Outside angle brackets a domain runs
// from its at sign (blanks after it skipped) to a blank that no dot stands
// beside, or to an angle bracket, an at sign or a group's ';'.
void append_element_domains(std::string_view bare, std::vector<std::string>& domains) {
    bool found = false;
    std::size_t i = 0;
    while (i < bare.size()) {
        if (bare[i] == '<') {
            const std::size_t close = bare.find('>', i + 1);
            const std::size_t stop = close == std::string_view::npos ? bare.size() : close;
            domains.push_back(address_domain(angle_address(bare.substr(i + 1, stop - i - 1)), TrailingDots::root));
            found = true;
            i = stop + 1;
            continue;
        }
        if (bare[i] != '@') {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < bare.size() && is_whitespace_byte(bare[end])) ++end;
        while (end < bare.size()) {
            const char c = bare[end];
            if (c == '<' || c == '>' || c == '@' || c == ';') break;
            if (!is_whitespace_byte(c)) {
                ++end;
                continue;
            }
            std::size_t next = end;
            while (next < bare.size() && is_whitespace_byte(bare[next])) ++next;
            if (bare[end - 1] != '.' && (next == bare.size() || bare[next] != '.')) break;
            end = next;
        }
        domains.push_back(address_domain(bare.substr(i, end - i), TrailingDots::root));
        found = true;
        i = end;
    }
    if (!found) domains.emplace_back();  // a display name without an address
}

}  // namespace

std::string mailbox_domain(std::string_view text) {
    const std::string trimmed = trim_whitespace(text);
    return address_domain(angle_address(trimmed), TrailingDots::all);
}

FromMailboxes read_from_mailboxes(std::string_view raw_value) {
    // One pass over the raw value (encoded words belong to display names and
    // comments, never to an address, and a comma an encoded name decodes to
    // separates nothing). Inside a comment, a quoted string or a domain
    // literal a backslash quotes the next byte (RFC 5322 quoted-pair, and
    // obs-dtext in a literal); elements are cut at commas outside all of them
    // and outside angle brackets. Whatever is still open at the end means the
    // field did not parse to its end.
    enum class Open { none, comment, quoted, literal };
    FromMailboxes result;
    ListElement element;
    const auto end_element = [&] {
        if (!element.null_member) append_element_domains(element.bare, result.domains);
        element.bare.clear();
        element.null_member = true;
    };
    Open open = Open::none;
    bool escape = false;
    bool in_angle = false;
    bool quoted_empty = true;
    std::size_t depth = 0;
    for (const char c : raw_value) {
        if (open != Open::none) {
            const Open was = open;
            if (was == Open::literal) element.bare.push_back(c);
            if (escape) {
                escape = false;
                quoted_empty = false;
            } else if (c == '\\') {
                escape = true;
            } else if (open == Open::comment && c == '(') {
                ++depth;
            } else if (open == Open::comment && c == ')') {
                if (--depth == 0) open = Open::none;
            } else if (open == Open::quoted && c == '"') {
                open = Open::none;
                if (!quoted_empty) element.null_member = false;
            } else if (open == Open::literal && c == ']') {
                open = Open::none;
            } else {
                quoted_empty = false;
            }
            if (open == Open::none && was != Open::literal) element.bare.push_back(' ');
            continue;
        }
        switch (c) {
        case '(':
            open = Open::comment;
            depth = 1;
            continue;
        case '"':
            open = Open::quoted;
            quoted_empty = true;
            continue;
        case '[':
            open = Open::literal;
            break;
        case '<':
            in_angle = true;
            break;
        case '>':
            in_angle = false;
            break;
        case ',':
            if (!in_angle) {
                end_element();
                continue;
            }
            break;
        default:
            break;
        }
        element.bare.push_back(c);
        if (!is_whitespace_byte(c)) element.null_member = false;
    }
    switch (open) {
    case Open::comment: result.unclosed = "comment"; break;
    case Open::quoted: result.unclosed = "quoted string"; break;
    case Open::literal: result.unclosed = "domain literal"; break;
    case Open::none:
        if (in_angle) result.unclosed = "angle address";
        break;
    }
    end_element();
    if (result.domains.empty()) result.domains.emplace_back();
    return result;
}

}  // namespace tarnwick
