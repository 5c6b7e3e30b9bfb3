// Arbitrary HTML through the part analysis, checked against a plain model of
// the scan that appends every text run to every open element and searches
// the open-element stack for each end tag. Within their allowances (one for
// link texts, one for match texts) the bounded scan must give exactly the
// model's result; beyond them, prefixes of it, with one warning for the cut.
// The reference decoder is checked against an unbounded ';' search.
//
// Input: byte 0 picks the switches and limits, then selectors separated by
// '|' up to the first LF, then the HTML.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/detail/html_analysis.h"

namespace tarnwick {
namespace {

// Feeds one HTML text to analyze_html_part and to model_scan, then compares text, links, images,
// selector matches, warnings and the truncated flag. The mode byte and the selector list are read
// first, since they set the options and selectors for the run. model_scan returns its elements
// with their whole text, and the harness derives the expected inventory and matches from them in
// document order, counting the text they would need. Those totals decide whether the result must
// be complete or cut.
[[noreturn]] void fail(int line) {
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
}
#define require(condition) ((condition) ? void(0) : fail(__LINE__))

std::string model_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out.push_back(text[i]);
            continue;
        }
        const std::size_t semi = text.find(';', i + 1);
        // A ';' more than 16 bytes on does not close a reference; the '&' is then copied and the
        // scan goes on right behind it.
        if (semi == std::string_view::npos || semi - i > 16) {
            out.push_back('&');
            continue;
        }
        // Decoding the reference alone must give the same as in context.
        out += decode_html_references(text.substr(i, semi - i + 1));
        i = semi;
    }
    return out;
}

struct ModelElement {
    HtmlElement element;
    std::string text;
};

struct Model {
    std::string text;
    std::vector<ModelElement> elements;
    bool truncated = false;
    std::vector<std::string> warnings;
};

void trim_back(std::string& s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
}

Model model_scan(std::string_view input, const AnalysisOptions& options) {
    Model m;
    if (input.size() > options.max_html_bytes) {
        m.truncated = true;
        m.warnings.emplace_back("HTML input was truncated at the configured byte limit");
        input = input.substr(0, options.max_html_bytes);
    }
    // Indexes rather than pointers, because elements grows and may move while entries are open.
    std::vector<std::size_t> stack;
    std::uint64_t skip = 0;
    std::size_t pos = 0;
    while (pos < input.size()) {
        if (input[pos] != '<') {
            std::size_t lt = input.find('<', pos);
            if (skip > 0) {
                // Text inside script or style is passed over; with no further '<' nothing is left
                // that could end it.
                if (lt == std::string_view::npos) break;
                pos = lt;
                continue;
            }
            if (lt == std::string_view::npos) lt = input.size();
            const std::string run = decode_html_references(input.substr(pos, lt - pos));
            append_visible_text(m.text, run, false);
            // With b nested in a, "x" before b and "y" inside it, the run "y" reaches both, so a
            // ends with "xy" and b with "y".
            for (std::size_t index : stack) append_visible_text(m.elements[index].text, run, false);
            pos = lt;
            continue;
        }
        if (input.substr(pos, 4) == "<!--") {
            // The search starts behind the four opening characters, so the dashes of the opening
            // cannot also serve the close; an open comment ends the scan without a warning.
            const std::size_t close = input.find("-->", pos + 4);
            if (close == std::string_view::npos) break;
            pos = close + 3;
            continue;
        }
        std::size_t i = pos + 1;
        char quote = 0;
        for (; i < input.size(); ++i) {
            // A '>' inside quotes belongs to the tag, as in title="x>y"; a quote that is never
            // closed therefore runs to the end of the input and leads to the warning below.
            if (quote != 0) {
                if (input[i] == quote) quote = 0;
            } else if (input[i] == '"' || input[i] == '\'') {
                quote = input[i];
            } else if (input[i] == '>') {
                break;
            }
        }
        if (i >= input.size()) {
            m.warnings.emplace_back("Unterminated HTML tag at end of part");
            break;
        }
        HtmlTag tag = parse_html_tag(input.substr(pos + 1, i - pos - 1));
        pos = i + 1;
        if (tag.name.empty()) continue;
        if (!tag.is_end) {
            if (tag.name == "script" || tag.name == "style") {
                ++skip;
            } else if (skip == 0 && is_block_element(tag.name)) {
                append_visible_text(m.text, "", true);
            }
            // With a limit of 0 the first named start tag stops the scan, but text before it is
            // kept.
            if (m.elements.size() >= options.max_html_elements) {
                m.truncated = true;
                m.warnings.emplace_back("HTML element limit reached");
                break;
            }
            const bool opens = !tag.self_closing && !is_void_element(tag.name);
            m.elements.push_back({HtmlElement{tag.name, tag.attributes}, {}});
            if (opens) stack.push_back(m.elements.size() - 1);
        } else {
            if ((tag.name == "script" || tag.name == "style") && skip > 0) --skip;
            // Unlike a start tag, a block end tag asks for its break even while skip is above 0.
            if (is_block_element(tag.name)) append_visible_text(m.text, "", true);
            // The innermost open element of that name is closed along with all opened after it:
            // with a, b, a, c open, an end tag for a leaves a, b. An end tag that matches nothing
            // leaves the stack as it is.
            for (std::size_t k = stack.size(); k > 0; --k) {
                if (m.elements[stack[k - 1]].element.tag == tag.name) {
                    stack.resize(k - 1);
                    break;
                }
            }
        }
    }
    trim_back(m.text);
    for (ModelElement& e : m.elements) trim_back(e.text);
    // Only the part text is switched off; links and matches still need the element texts.
    if (!options.html_text) m.text.clear();
    return m;
}

bool is_prefix(const std::string& part, const std::string& whole) {
    return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

}  // namespace
}  // namespace tarnwick

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnwick;
    if (size == 0) return 0;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::uint8_t mode = data[0];
    std::string_view rest = all.substr(1);
    std::vector<CompiledCssSelector> selectors;
    const std::size_t lf = rest.find('\n');
    if (lf != std::string_view::npos) {
        std::string_view list = rest.substr(0, lf);
        rest = rest.substr(lf + 1);
        while (!list.empty() && selectors.size() < 4) {
            const std::size_t bar = list.find('|');
            const std::string_view one = list.substr(0, bar);
            try {
                // A refused selector is skipped and does not count towards the four; an exception
                // of another type would end the run as a crash.
                selectors.push_back(compile_css_selector(one));
            } catch (const std::invalid_argument&) {
            }
            if (bar == std::string_view::npos) break;
            list = list.substr(bar + 1);
        }
    }

    AnalysisOptions options;
    options.html_text = (mode & 1) != 0;
    options.html_inventory = (mode & 2) != 0;
    static constexpr std::uint64_t kElementLimits[4] = {100000, 0, 3, 40};
    // Bits 2 and 3 pick this limit and bits 4 and 5 the next: mode 0x27 sets both switches, no
    // elements at all and 64 bytes.
    options.max_html_elements = kElementLimits[(mode >> 2) & 3];
    static constexpr std::uint64_t kByteLimits[4] = {8388608, 0, 64, 4096};
    options.max_html_bytes = kByteLimits[(mode >> 4) & 3];

    require(decode_html_references(rest) == model_decode(rest));

    MimePart part("1");
    part.text = std::string(rest);
    const HtmlPartResult result = analyze_html_part(part, options, selectors);
    const Model model = model_scan(rest, options);

    require(result.part_id == "1");
    require(result.text == model.text);

    std::vector<HtmlLink> links;
    std::vector<HtmlLink> images;
    std::vector<CssMatch> matches;
    std::uint64_t link_total = 0;
    std::uint64_t match_total = 0;
    for (const ModelElement& e : model.elements) {
        if (options.html_inventory) {
            const std::string href = find_attribute(e.element.attributes, "href");
            if (!href.empty()) {
                links.push_back({e.element.tag, "href", href, e.text, find_attribute(e.element.attributes, "title")});
                link_total += e.text.size();
            }
            const std::string src = find_attribute(e.element.attributes, "src");
            if (e.element.tag == "img" && !src.empty())
                images.push_back({"img", "src", src, "", find_attribute(e.element.attributes, "alt")});
        }
        // An element hit by two selectors gives two matches in selector order, and its text counts
        // twice.
        for (const CompiledCssSelector& s : selectors) {
            if (!css_selector_matches(e.element, s)) continue;
            matches.push_back({s.text, e.element.tag, e.text, e.element.attributes});
            match_total += e.text.size();
        }
    }
    // Past the allowance only texts shrink, entries are never dropped; the equal sizes also keep
    // the indexing below in range.
    require(result.links.size() == links.size());
    require(result.images.size() == images.size());
    require(result.selector_matches.size() == matches.size());
    std::uint64_t links_kept = 0;
    for (std::size_t i = 0; i < links.size(); ++i) {
        const HtmlLink& a = result.links[i];
        const HtmlLink& b = links[i];
        require(a.tag == b.tag && a.attribute == b.attribute && a.target == b.target &&
                a.alternate_text == b.alternate_text && is_prefix(a.text, b.text));
        links_kept += a.text.size();
    }
    for (std::size_t i = 0; i < images.size(); ++i) {
        const HtmlLink& a = result.images[i];
        const HtmlLink& b = images[i];
        require(a.tag == b.tag && a.attribute == b.attribute && a.target == b.target && a.text.empty() &&
                a.alternate_text == b.alternate_text);
    }
    std::uint64_t matches_kept = 0;
    for (std::size_t i = 0; i < matches.size(); ++i) {
        const CssMatch& a = result.selector_matches[i];
        const CssMatch& b = matches[i];
        require(a.selector == b.selector && a.tag == b.tag && a.attributes == b.attributes && is_prefix(a.text, b.text));
        matches_kept += a.text.size();
    }
    // Prefixes alone would allow too short a cut; the sum must fill the allowance exactly, so
    // texts of 50 and 30 bytes under a limit of 64 keep 64 in all.
    require(links_kept == std::min(link_total, options.max_html_bytes));
    require(matches_kept == std::min(match_total, options.max_html_bytes));
    // A total equal to the limit is not a cut. When both allowances overflow there is still one
    // warning, placed after those of the scan.
    const bool texts_cut = link_total > options.max_html_bytes || match_total > options.max_html_bytes;
    std::vector<std::string> warnings = model.warnings;
    if (texts_cut) warnings.emplace_back("HTML element text exceeds configured limit; later element texts were cut");
    require(result.warnings == warnings);
    require(result.truncated == (model.truncated || texts_cut));
    return 0;
}
