// One simple CSS selector (tag, #id, .class, one [attribute] test) compiled
// from a --css value and tested against recorded HTML elements.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "analysis/detail/html_markup.h"

namespace tarnwick {

struct CompiledCssSelector {
    std::string text;  // exactly as the user wrote it
    std::string tag;   // lower-cased; empty when the selector names no tag
    std::string id;
    std::string class_name;
    std::string attribute_name;                  // lower-cased
    std::optional<std::string> attribute_value;  // absent for a presence test
};

// Throws std::invalid_argument with the user's text for a selector outside
// the supported form.
CompiledCssSelector compile_css_selector(std::string_view selector);

bool css_selector_matches(const HtmlElement& element, const CompiledCssSelector& selector);

}  // namespace tarnwick
