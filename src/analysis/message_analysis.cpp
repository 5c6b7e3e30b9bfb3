// The totals of a MessageAnalysis that the report writers print.
#include "analysis/analysis.h"

namespace tarnwick {

// Summed anew on each call, so it follows html_parts as it stands. analyze_html_part collects
// links and images only under html_inventory.
std::uint64_t MessageAnalysis::html_link_count() const {
    std::uint64_t count = 0;
    for (const HtmlPartResult& part : html_parts) count += part.links.size();
    return count;
}

std::uint64_t MessageAnalysis::html_image_count() const {
    std::uint64_t count = 0;
    for (const HtmlPartResult& part : html_parts) count += part.images.size();
    return count;
}

// Adds each part's own event_count instead of measuring a list.
std::uint64_t MessageAnalysis::calendar_event_count() const {
    std::uint64_t count = 0;
    for (const CalendarPartResult& part : calendar_parts) count += part.event_count;
    return count;
}

}  // namespace tarnwick
