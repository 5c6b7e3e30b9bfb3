// The totals of a MessageAnalysis sum over every part, not just one.
#include <gtest/gtest.h>

#include "analysis/analysis.h"

namespace tarnwick {
namespace {

// Both part lists are assigned directly after the zero checks, so the totals must be worked out
// from the lists at each call.
TEST(MessageAnalysisTotals, SumOverAllParts) {
    MessageAnalysis analysis;
    EXPECT_EQ(analysis.html_link_count(), 0u);
    EXPECT_EQ(analysis.html_image_count(), 0u);
    EXPECT_EQ(analysis.calendar_event_count(), 0u);

    HtmlPartResult first;
    first.links.resize(2);
    first.images.resize(1);
    HtmlPartResult second;
    second.links.resize(3);
    // The empty part in the middle must neither add anything nor end the sum: links give 2 + 0 + 3
    // = 5.
    analysis.html_parts = {first, HtmlPartResult{}, second};
    CalendarPartResult invite;
    invite.event_count = 4;
    CalendarPartResult update;
    update.event_count = 1;
    analysis.calendar_parts = {invite, update};

    EXPECT_EQ(analysis.html_link_count(), 5u);
    EXPECT_EQ(analysis.html_image_count(), 1u);
    EXPECT_EQ(analysis.calendar_event_count(), 5u);
}

}  // namespace
}  // namespace tarnwick
