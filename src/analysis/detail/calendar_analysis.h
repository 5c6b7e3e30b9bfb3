// The iCalendar reader of one text/calendar part: content lines unfolded and
// split into name, parameters and value under the open-component path.
#pragma once

#include <cstddef>

#include "analysis/analysis.h"

namespace tarnwick {

// Components nested deeper than this stay out of the path, and a path is cut
// at this many bytes; a property recorded under such a path marks the result
// truncated and adds the cap's warning, once per part (the warning names the
// cap: change both together). Real invitations nest three deep
// (vcalendar/vevent/valarm).
inline constexpr std::size_t kMaxCalendarComponentDepth = 64;
inline constexpr std::size_t kMaxCalendarComponentPathBytes = 1024;

// The component paths copied into the properties of one part together keep
// at most `max_calendar_bytes` bytes; a longer total is cut, marks the result
// truncated and adds its warning once.
CalendarPartResult analyze_calendar_part(const MimePart& part, const AnalysisOptions& options);

}  // namespace tarnwick
