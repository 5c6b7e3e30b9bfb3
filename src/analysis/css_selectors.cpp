// The --css selector language: an optional tag, then any of #id, .class and
// [name] or [name=value], with no combinators, lists or pseudo-classes.
#include <stdexcept>

#include "analysis/detail/css_selectors.h"

namespace tarnwick {
namespace {

// Compiles a selector into separate conditions and tests elements against them. Compilation first
// refuses unsupported bytes anywhere in the text, then reads an optional leading tag and the
// suffixes from left to right, throwing std::invalid_argument on bad syntax. Matching requires
// every condition that is set, while an empty field imposes none. Tag and attribute names are
// lowercased during compilation; ids, classes and attribute values keep their case and are
// compared exactly.
constexpr std::array<bool, 256> kSelectorNameByte = [] {
    std::array<bool, 256> table{};
    for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
    table['-'] = true;
    table['_'] = true;
    return table;
}();

// Bytes that would make the selector a list, a combination or a pseudo-class.
constexpr std::array<bool, 256> kUnsupportedSyntax = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : {' ', '+', ',', ':', '>', '~'}) table[c] = true;
    return table;
}();

// Returns i unchanged when no name byte stands there, which is how the caller detects a missing
// tag or an empty #id or .class name.
std::size_t selector_name_end(std::string_view text, std::size_t i) {
    while (i < text.size() && kSelectorNameByte[static_cast<unsigned char>(text[i])]) ++i;
    return i;
}

std::string_view strip_matching_quotes(std::string_view value) {
    // The minimum of two bytes keeps a lone quote from serving as both opening and closing quote.
    // Mismatched quotes stay part of the value.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

// Class tokens are separated by runs of TAB LF FF CR SP.
bool has_class_token(std::string_view classes, std::string_view wanted) {
    std::size_t i = 0;
    while (i < classes.size()) {
        while (i < classes.size() && is_html_whitespace(classes[i])) ++i;
        std::size_t stop = i;
        while (stop < classes.size() && !is_html_whitespace(classes[stop])) ++stop;
        // Compares whole tokens, so "btn" is found in "a btn" but not in "btn-large". The stop > i
        // test skips the empty token left by trailing whitespace.
        if (stop > i && classes.substr(i, stop - i) == wanted) return true;
        i = stop;
    }
    return false;
}

}  // namespace

CompiledCssSelector compile_css_selector(std::string_view selector) {
    CompiledCssSelector compiled;
    // Stored before the checks because several error messages below quote it.
    compiled.text = std::string(selector);
    if (selector.empty()) throw std::invalid_argument("CSS selector cannot be empty");
    // Covers the whole text, including quoted attribute values, so [title="a b"] is refused for
    // its space.
    for (char c : selector) {
        if (kUnsupportedSyntax[static_cast<unsigned char>(c)]) {
            throw std::invalid_argument(
                "Unsupported CSS selector syntax; M3 supports one simple selector without combinators or "
                "pseudo-classes: " +
                compiled.text);
        }
    }
    // With no leading name, as in ".note", i stays 0 and the tag stays empty, which matches
    // elements of any tag.
    std::size_t i = selector_name_end(selector, 0);
    if (i > 0) compiled.tag = ascii_lower(selector.substr(0, i));
    while (i < selector.size()) {
        const char c = selector[i];
        if (c == '#' || c == '.') {
            const std::size_t stop = selector_name_end(selector, i + 1);
            if (stop == i + 1) throw std::invalid_argument("Invalid CSS selector: " + compiled.text);
            (c == '#' ? compiled.id : compiled.class_name) = std::string(selector.substr(i + 1, stop - i - 1));
            i = stop;
        } else if (c == '[') {
            const std::size_t close = selector.find(']', i + 1);
            if (close == std::string_view::npos) throw std::invalid_argument("Unclosed CSS attribute selector");
            const std::string_view inside = selector.substr(i + 1, close - i - 1);
            // Splits at the first '=', so [data=a=b] gives the name "data" and the value "a=b".
            const std::size_t equals = inside.find('=');
            if (equals == std::string_view::npos) {
                // Leaves attribute_value unset, so the attribute only has to be present. [name=]
                // instead sets an empty value, which the attribute must then equal.
                compiled.attribute_name = ascii_lower(inside);
            } else {
                compiled.attribute_name = ascii_lower(inside.substr(0, equals));
                compiled.attribute_value = std::string(strip_matching_quotes(inside.substr(equals + 1)));
            }
            // Catches both [] and [=x].
            if (compiled.attribute_name.empty()) throw std::invalid_argument("Empty CSS attribute selector");
            // In a[rel=nofollow] the bracket opens at 1 and closes at 14, so i becomes 15, the
            // selector's size, and the loop ends.
            i = close + 1;
        } else {
            throw std::invalid_argument("Unsupported CSS selector: " + compiled.text);
        }
    }
    return compiled;
}

// A compiled selector carries at least one condition, since empty text is refused; a
// default-constructed one would match every element.
bool css_selector_matches(const HtmlElement& element, const CompiledCssSelector& selector) {
    if (!selector.tag.empty() && element.tag != selector.tag) return false;
    if (!selector.id.empty()) {
        const std::string* id = find_attribute_value(element.attributes, "id");
        if (id == nullptr || *id != selector.id) return false;
    }
    if (!selector.class_name.empty()) {
        const std::string* classes = find_attribute_value(element.attributes, "class");
        if (classes == nullptr || !has_class_token(*classes, selector.class_name)) return false;
    }
    if (!selector.attribute_name.empty()) {
        const std::string* value = find_attribute_value(element.attributes, selector.attribute_name);
        if (value == nullptr) return false;
        if (selector.attribute_value && *value != *selector.attribute_value) return false;
    }
    return true;
}

}  // namespace tarnwick
