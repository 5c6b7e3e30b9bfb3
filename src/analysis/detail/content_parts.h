// What the analysis driver calls for the HTML, CSS selector and iCalendar
// analyses. Private to the analysis room.
#pragma once

#include "analysis/detail/calendar_analysis.h"
#include "analysis/detail/css_selectors.h"
#include "analysis/detail/html_analysis.h"
