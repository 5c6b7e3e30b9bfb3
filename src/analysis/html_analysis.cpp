// One forward scan over an HTML part's presentation text with a stack of
// open elements; no document tree, no repair of the markup.
//
// Hostile markup is the normal case here, so nothing in the scan costs more
// than the bytes it reads:
// - Every element's text is the folded text of the runs scanned while it was
//   open. Instead of appending each run to every open element (deep nesting
//   times long text), the runs go once into one shared folded stream and an
//   element keeps only where its stretch of that stream begins and ends. The
//   fold of a stretch equals the element's own fold except for at most one
//   leading space, so the text is recovered exactly, and only for the
//   elements whose text is reported (links and selector matches).
// - The link texts together keep at most `max_html_bytes` bytes, and so do
//   the selector match texts, each kind on its own so that a link's text does
//   not depend on which selectors were given; what goes beyond is cut, marks
//   the result truncated and is reported once.
// - End tags find their element through a count of open elements per name,
//   so an end tag that matches nothing costs nothing.
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>

#include "analysis/detail/html_analysis.h"

namespace tarnwick {
namespace {

constexpr std::size_t kStillOpen = std::numeric_limits<std::size_t>::max();

constexpr std::array<bool, 256> kTagStop = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : {'>', '"', '\''}) table[c] = true;
    return table;
}();

// Where an element's text lies in the shared stream.
struct ElementSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::uint32_t name = 0;
};

std::string_view trim_trailing_space_lf(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

class HtmlScan {
public:
    HtmlScan(const AnalysisOptions& options, bool want_element_text)
        : options_(options), want_text_(options.html_text), want_element_text_(want_element_text) {
        const std::uint64_t reserve = std::min<std::uint64_t>(options.max_html_elements, 1024);
        elements_.reserve(static_cast<std::size_t>(reserve));
        spans_.reserve(static_cast<std::size_t>(reserve));
    }

    void run(std::string_view input, HtmlPartResult& result);

    std::vector<HtmlElement>& elements() { return elements_; }
    // The element's text, exactly as appending every run it saw would give.
    std::string_view element_text(std::size_t index) const {
        const ElementSpan& span = spans_[index];
        const std::size_t end = span.end == kStillOpen ? stream_.size() : span.end;
        std::string_view text = std::string_view(stream_).substr(span.begin, end - span.begin);
        if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        return trim_trailing_space_lf(text);
    }

private:
    void text_run(std::string_view run, std::string& visible);
    // false when the element limit ended the scan
    bool start_tag(HtmlTag& tag, HtmlPartResult& result);
    void end_tag(const HtmlTag& tag, std::string& visible);
    std::uint32_t name_id(const std::string& name);

    const AnalysisOptions& options_;
    const bool want_text_;
    const bool want_element_text_;
    std::vector<HtmlElement> elements_;
    std::vector<ElementSpan> spans_;
    std::vector<std::size_t> open_;  // indices into elements_, innermost last
    std::unordered_map<std::string, std::uint32_t> name_ids_;
    std::vector<std::uint64_t> open_per_name_;
    std::string stream_;
    std::uint64_t skip_depth_ = 0;
};

std::uint32_t HtmlScan::name_id(const std::string& name) {
    const auto [it, inserted] = name_ids_.try_emplace(name, static_cast<std::uint32_t>(open_per_name_.size()));
    if (inserted) open_per_name_.push_back(0);
    return it->second;
}

void HtmlScan::text_run(std::string_view run, std::string& visible) {
    const bool to_elements = want_element_text_ && !open_.empty();
    if (!want_text_ && !to_elements) return;
    const std::string decoded = decode_html_references(run);
    if (want_text_) append_visible_text(visible, decoded, false);
    if (to_elements) append_visible_text(stream_, decoded, false);
}

bool HtmlScan::start_tag(HtmlTag& tag, HtmlPartResult& result) {
    if (tag.name == "script" || tag.name == "style") {
        ++skip_depth_;
    } else if (skip_depth_ == 0 && is_block_element(tag.name)) {
        if (want_text_) append_visible_text(result.text, {}, true);
    }
    if (elements_.size() >= options_.max_html_elements) {
        result.truncated = true;
        add_warning(result.warnings, "HTML element limit reached");
        return false;
    }
    const bool opens = !tag.self_closing && !is_void_element(tag.name);
    ElementSpan span;
    if (opens) {
        span.name = name_id(tag.name);
        span.begin = stream_.size();
        span.end = kStillOpen;
        ++open_per_name_[span.name];
        open_.push_back(elements_.size());
    }
    elements_.push_back(HtmlElement{std::move(tag.name), std::move(tag.attributes)});
    spans_.push_back(span);
    return true;
}

void HtmlScan::end_tag(const HtmlTag& tag, std::string& visible) {
    if ((tag.name == "script" || tag.name == "style") && skip_depth_ > 0) --skip_depth_;
    if (want_text_ && is_block_element(tag.name)) append_visible_text(visible, {}, true);
    const auto found = name_ids_.find(tag.name);
    if (found == name_ids_.end() || open_per_name_[found->second] == 0) return;
    const std::uint32_t wanted = found->second;
    while (true) {
        ElementSpan& span = spans_[open_.back()];
        open_.pop_back();
        --open_per_name_[span.name];
        span.end = stream_.size();
        if (span.name == wanted) break;
    }
}

void HtmlScan::run(std::string_view input, HtmlPartResult& result) {
    const char* data = input.data();
    const std::size_t size = input.size();
    std::size_t pos = 0;
    while (pos < size) {
        if (data[pos] != '<') {
            const void* next = std::memchr(data + pos, '<', size - pos);
            const std::size_t stop = next == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(next) - data);
            if (skip_depth_ > 0) {
                if (next == nullptr) return;
            } else {
                text_run(input.substr(pos, stop - pos), result.text);
            }
            pos = stop;
            continue;
        }
        if (size - pos >= 4 && std::memcmp(data + pos, "<!--", 4) == 0) {
            const std::size_t close = input.find("-->", pos + 4);
            if (close == std::string_view::npos) return;
            pos = close + 3;
            continue;
        }
        // The first '>' outside quotes ends the tag.
        std::size_t scan = pos + 1;
        std::size_t gt = 0;
        while (true) {
            while (scan < size && !kTagStop[static_cast<unsigned char>(data[scan])]) ++scan;
            if (scan >= size) {
                add_warning(result.warnings, "Unterminated HTML tag at end of part");
                return;
            }
            if (data[scan] == '>') {
                gt = scan;
                break;
            }
            const void* close = std::memchr(data + scan + 1, data[scan], size - scan - 1);
            if (close == nullptr) {
                add_warning(result.warnings, "Unterminated HTML tag at end of part");
                return;
            }
            scan = static_cast<std::size_t>(static_cast<const char*>(close) - data) + 1;
        }
        HtmlTag tag = parse_html_tag(input.substr(pos + 1, gt - pos - 1));
        pos = gt + 1;
        if (tag.name.empty()) continue;
        if (tag.is_end) {
            end_tag(tag, result.text);
        } else if (!start_tag(tag, result)) {
            return;
        }
    }
}

// The bytes of element text one kind of entry (links, selector matches) may
// still copy into a result.
class TextAllowance {
public:
    explicit TextAllowance(std::uint64_t bytes) : left_(bytes) {}
    std::string take(std::string_view text) {
        if (text.size() > left_) {
            cut_ = true;
            text = text.substr(0, static_cast<std::size_t>(left_));
        }
        left_ -= text.size();
        return std::string(text);
    }
    bool cut() const { return cut_; }

private:
    std::uint64_t left_;
    bool cut_ = false;
};

}  // namespace

HtmlPartResult analyze_html_part(const MimePart& part, const AnalysisOptions& options,
                                 const std::vector<CompiledCssSelector>& selectors) {
    HtmlPartResult result;
    result.part_id = part.id;
    std::string_view input = part.text;
    if (input.size() > options.max_html_bytes) {
        result.truncated = true;
        add_warning(result.warnings, "HTML input was truncated at the configured byte limit");
        input = input.substr(0, static_cast<std::size_t>(options.max_html_bytes));
    }

    HtmlScan scan(options, options.html_inventory || !selectors.empty());
    scan.run(input, result);
    if (!options.html_text) {
        result.text.clear();
    } else {
        result.text.resize(trim_trailing_space_lf(result.text).size());
    }

    TextAllowance link_texts(options.max_html_bytes);
    TextAllowance match_texts(options.max_html_bytes);
    const std::vector<HtmlElement>& elements = scan.elements();
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const HtmlElement& element = elements[i];
        if (options.html_inventory) {
            const std::string* href = find_attribute_value(element.attributes, "href");
            if (href != nullptr && !href->empty()) {
                result.links.push_back(HtmlLink{element.tag, "href", *href,
                                                link_texts.take(scan.element_text(i)),
                                                find_attribute(element.attributes, "title")});
            }
            if (element.tag == "img") {
                const std::string* src = find_attribute_value(element.attributes, "src");
                if (src != nullptr && !src->empty())
                    result.images.push_back(HtmlLink{"img", "src", *src, {}, find_attribute(element.attributes, "alt")});
            }
        }
        for (const CompiledCssSelector& selector : selectors) {
            if (!css_selector_matches(element, selector)) continue;
            result.selector_matches.push_back(CssMatch{selector.text, element.tag,
                                                       match_texts.take(scan.element_text(i)),
                                                       element.attributes});
        }
    }
    if (link_texts.cut() || match_texts.cut()) {
        result.truncated = true;
        add_warning(result.warnings, "HTML element text exceeds configured limit; later element texts were cut");
    }
    return result;
}

}  // namespace tarnwick
