// The iCalendar reader: unfolding, names, parameters, escapes, components,
// the method and the limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/detail/calendar_analysis.h"

namespace tarnwick {
namespace {

// These must equal the analyzer's warnings byte for byte. The 64 and the 1024 are spelled out
// here, while the inputs below are sized from the kMaxCalendar constants, so a cap and its message
// have to change together.
constexpr const char* kTruncated = "Calendar input was truncated at the configured byte limit";
constexpr const char* kNoColon = "Ignored iCalendar line without ':' separator";
constexpr const char* kDepthCut = "Calendar component depth exceeds limit of 64; deeper components were left out of the path";
constexpr const char* kPathCut = "Calendar component path exceeds limit of 1024 bytes; longer paths were cut";
constexpr const char* kPathsCut = "Calendar component paths exceed configured limit; later component paths were cut";

CalendarPartResult analyze(const std::string& text, const std::string& method_parameter = "",
                           std::uint64_t max_bytes = 4194304) {
    // The id is arbitrary, but the result must echo it as part_id. An empty method_parameter
    // leaves the parameter out altogether instead of adding one with an empty value, and the
    // default byte limit is 4 MiB, far above what the tests that rely on it feed in.
    MimePart part("2");
    part.content_type.value = "text/calendar";
    if (!method_parameter.empty()) part.content_type.parameters.push_back({"method", method_parameter});
    part.text = text;
    AnalysisOptions options;
    options.max_calendar_bytes = max_bytes;
    return analyze_calendar_part(part, options);
}

struct Property {
    std::string component, name, value;
    std::vector<NameValue> parameters;
    // Comparing whole vectors of these checks order and count along with the content; the
    // parameters compare through NameValue's own equality.
    bool operator==(const Property&) const = default;
};

std::vector<Property> properties(const CalendarPartResult& result) {
    std::vector<Property> out;
    for (const CalendarProperty& p : result.properties) out.push_back({p.component, p.name, p.value, p.parameters});
    return out;
}

TEST(CalendarLines, UnfoldingAndLineEnds) {
    // A line ends at LF, with at most one CR before it dropped: "A:1\r\r\n" keeps a CR in the
    // value, and a CR with no LF after it is plain data. Unfolding removes the line end and
    // exactly one blank or TAB, so "ab", " c" and "\td" join to "abcd". Empty lines give neither a
    // property nor a warning.
    const std::vector<std::pair<std::string, std::vector<Property>>> cases = {
        {"A:1\r\nB:2\nC:3", {{"", "a", "1", {}}, {"", "b", "2", {}}, {"", "c", "3", {}}}},
        {"A:1\r\r\n", {{"", "a", "1\r", {}}}},
        {"A:x\ry\n", {{"", "a", "x\ry", {}}}},
        {"DESCRIPTION:ab\r\n c\r\n\td\r\n", {{"", "description", "abcd", {}}}},
        {"A:1\n\n x:2\n", {{"", "a", "1", {}}, {"", "x", "2", {}}}},  // joined to the empty line
        {" X:1\n", {{"", " x", "1", {}}}},                              // a first blank-led line is whole
        {"A;B\n :c\n", {{"", "a", "c", {{"b", ""}}}}},                  // the fold may split the head
        {"\n\r\n\n", {}},
        {"", {}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const CalendarPartResult result = analyze(text);
        EXPECT_EQ(properties(result), expected);
        EXPECT_TRUE(result.warnings.empty());
        EXPECT_FALSE(result.truncated);
    }
}

TEST(CalendarLines, NamesParametersAndEscapes) {
    // The first colon ends the head even inside quotes, and a parameter splits at its first "=",
    // so "P=a=b" has the value "a=b". Property and parameter names are lower-cased, values keep
    // their case, and blanks stay. Escapes are read left to right: in "\\\\n" the two backslashes
    // pair up first, leaving a backslash and an "n" rather than a line feed. An unknown escape or
    // a final backslash is kept as written.
    const std::vector<std::pair<std::string, Property>> cases = {
        {"SUMMARY:a\\,b\\;c\\nd\\Ne\\\\f\\xg\\", {"", "summary", "a,b;c\nd\ne\\f\\xg\\", {}}},
        {"SUMMARY:\\\\n", {"", "summary", "\\n", {}}},
        {"ATTENDEE;ROLE=CHAIR;RSVP:mailto:a", {"", "attendee", "mailto:a", {{"role", "CHAIR"}, {"rsvp", ""}}}},
        {"X;A=\"q:r\";B=\"s", {"", "x", "r\";B=\"s", {{"a", "\"q"}}}},  // quotes mean nothing
        {"Y;A=\"q;R\":v", {"", "y", "v", {{"a", "\"q"}, {"r\"", ""}}}},
        {"X;;=v;:z", {"", "x", "z", {{"", ""}, {"", "v"}, {"", ""}}}},
        {"X;Tz=Europe/Paris;P=a=b:1", {"", "x", "1", {{"tz", "Europe/Paris"}, {"p", "a=b"}}}},
        {":value", {"", "", "value", {}}},
        {" Name ; p = v : x ", {"", " name ", " x ", {{" p ", " v "}}}},
        {"DTSTART;VALUE=DATE:20260101", {"", "dtstart", "20260101", {{"value", "DATE"}}}},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(properties(analyze(line + "\r\n")), (std::vector<Property>{expected}));
    }
}

TEST(CalendarComponents, PathsEventsAndMethod) {
    // END closes the innermost open component whatever name it gives, so END:FOO closes the alarm
    // and the next VEVENT opens inside the first. The surplus END:VCALENDAR finds nothing open and
    // is ignored, as the empty path of the last property shows. BEGIN and END lines are never
    // listed as properties themselves.
    const CalendarPartResult result = analyze(
        "PRODID:x\r\n"
        "BEGIN:VCALENDAR\r\n"
        "METHOD:\r\n"
        "METHOD:REQUEST\r\n"
        "BEGIN;X=1:vevent\r\n"
        "SUMMARY:Meet\r\n"
        "BEGIN:VALARM\r\n"
        "ACTION:DISPLAY\r\n"
        "END:FOO\r\n"
        "BEGIN:VEVENT\r\n"
        "END:VEVENT\r\n"
        "END:VEVENT\r\n"
        "no colon here\r\n"
        "END:VCALENDAR\r\n"
        "END:VCALENDAR\r\n"
        "X:after\r\n");
    EXPECT_EQ(result.part_id, "2");
    // The empty METHOD line before it does not settle the method, though it is still listed as a
    // property.
    EXPECT_EQ(result.method, "REQUEST");
    // Nested events count too, and component names match without regard to case: one was opened as
    // "vevent" with a parameter on its BEGIN line.
    EXPECT_EQ(result.event_count, 2u);
    EXPECT_EQ(properties(result), (std::vector<Property>{
                                      {"", "prodid", "x", {}},
                                      {"vcalendar", "method", "", {}},
                                      {"vcalendar", "method", "REQUEST", {}},
                                      {"vcalendar/vevent", "summary", "Meet", {}},
                                      {"vcalendar/vevent/valarm", "action", "DISPLAY", {}},
                                      {"", "x", "after", {}},
                                  }));
    EXPECT_EQ(result.warnings, (std::vector<std::string>{kNoColon}));
    EXPECT_FALSE(result.truncated);

    // The Content-Type parameter wins over the METHOD line in the text, which nevertheless stays
    // in the property list.
    const CalendarPartResult parameter = analyze("METHOD:CANCEL\r\n", "REQUEST");
    EXPECT_EQ(parameter.method, "REQUEST");
    EXPECT_EQ(parameter.properties.size(), 1u);
    EXPECT_EQ(analyze("", "PUBLISH").method, "PUBLISH");
    EXPECT_EQ(analyze("").method, "");

    // an empty component name still counts as a level of the path
    EXPECT_EQ(properties(analyze("BEGIN:\nBEGIN:X\nA:1\nEND:\nB:2\n")),
              (std::vector<Property>{{"/x", "a", "1", {}}, {"", "b", "2", {}}}));
}

TEST(CalendarLimits, ByteLimitCutsTheText) {
    const std::string text = "A:1\r\nB:2\r\nbad\r\n";
    // A text of exactly the limit is whole; the flag needs at least one byte more.
    CalendarPartResult result = analyze(text, "", text.size());
    EXPECT_FALSE(result.truncated);
    EXPECT_EQ(result.warnings, (std::vector<std::string>{kNoColon}));

    // The extra "C" has no colon, so a second separator warning would mean that bytes past the
    // limit were still being read.
    result = analyze(text + "C", "", text.size());
    EXPECT_TRUE(result.truncated);
    EXPECT_EQ(result.warnings, (std::vector<std::string>{kTruncated, kNoColon}));

    // Eight bytes reach as far as "B:2", so the property survives with a shortened value instead
    // of being dropped.
    result = analyze("A:1\r\nB:234", "", 8);  // the cut falls inside a value
    EXPECT_EQ(properties(result), (std::vector<Property>{{"", "a", "1", {}}, {"", "b", "2", {}}}));

    // Zero is a real limit and not a way to ask for none: any text is cut to nothing, while an
    // empty text loses nothing and stays unflagged.
    result = analyze("A:1", "", 0);
    EXPECT_TRUE(result.truncated);
    EXPECT_TRUE(result.properties.empty());
    EXPECT_FALSE(analyze("", "", 0).truncated);
}

TEST(CalendarLimits, WarningsPerBadLineAreCapped) {
    std::string text;
    for (int i = 0; i < 1500; ++i) text += "no colon\r\n";
    const CalendarPartResult result = analyze(text + "A:1\r\n");
    // 1500 bad lines store 1000 warnings plus the closing entry that counts the other 500. The cap
    // bounds only the list: the good line after them is still read.
    ASSERT_EQ(result.warnings.size(), max_stored_warnings + 1);
    EXPECT_EQ(result.warnings.front(), kNoColon);
    EXPECT_EQ(result.warnings[max_stored_warnings - 1], kNoColon);
    EXPECT_EQ(result.warnings.back(), "500 further warnings were omitted");
    EXPECT_EQ(result.properties.size(), 1u);
}

TEST(CalendarLimits, ComponentDepthAndPathAreBounded) {
    std::string deep;
    // Levels past the cap are still counted, so their END lines pair up. From 74 open levels, 10
    // ENDs come back to 64, where the path is unchanged; 63 more leave one level, and the last END
    // leaves none.
    for (std::size_t i = 0; i < kMaxCalendarComponentDepth + 10; ++i) deep += "BEGIN:C\n";
    deep += "A:1\n";
    for (std::size_t i = 0; i < 10; ++i) deep += "END:C\n";
    deep += "B:2\n";
    for (std::size_t i = 0; i < kMaxCalendarComponentDepth - 1; ++i) deep += "END:C\n";
    deep += "D:3\nEND:C\nE:4\n";
    const CalendarPartResult result = analyze(deep);
    EXPECT_TRUE(result.truncated);
    EXPECT_EQ(result.warnings, (std::vector<std::string>{kDepthCut}));
    std::string full = "c";
    for (std::size_t i = 1; i < kMaxCalendarComponentDepth; ++i) full += "/c";
    ASSERT_EQ(result.properties.size(), 4u);
    EXPECT_EQ(result.properties[0].component, full);  // the hidden levels stay out of the path
    EXPECT_EQ(result.properties[1].component, full);  // closing them leaves the visible path alone
    EXPECT_EQ(result.properties[2].component, "c");
    EXPECT_EQ(result.properties[3].component, "");

    const std::string long_name(5000, 'n');
    const CalendarPartResult wide = analyze("BEGIN:" + long_name + "\nA:1\nEND:X\nB:2\n");
    EXPECT_TRUE(wide.truncated);
    EXPECT_EQ(wide.warnings, (std::vector<std::string>{kPathCut}));
    // Only the path is shortened. The component still counts as one level, so a single END clears
    // it for the next property.
    EXPECT_EQ(wide.properties[0].component, std::string(kMaxCalendarComponentPathBytes, 'n'));
    EXPECT_EQ(wide.properties[1].component, "");

    // levels beyond the caps that hold no property lose nothing
    std::string unused;
    for (std::size_t i = 0; i < kMaxCalendarComponentDepth + 5; ++i) unused += "BEGIN:VEVENT\n";
    unused += "BEGIN:" + long_name + "\nEND:X\n";
    for (std::size_t i = 0; i < kMaxCalendarComponentDepth + 5; ++i) unused += "END:VEVENT\n";
    unused += "A:1\n";
    const CalendarPartResult quiet = analyze(unused);
    EXPECT_FALSE(quiet.truncated);
    EXPECT_TRUE(quiet.warnings.empty());
    // Events deeper than the cap are counted although their levels never enter a path: 64 + 5 =
    // 69.
    EXPECT_EQ(quiet.event_count, kMaxCalendarComponentDepth + 5);
    ASSERT_EQ(quiet.properties.size(), 1u);
    EXPECT_EQ(quiet.properties[0].component, "");

    // many properties under a long path keep at most max_calendar_bytes of path in total
    std::string many = "BEGIN:" + std::string(1000, 'p') + "\n";
    for (int i = 0; i < 300; ++i) many += "A:1\n";
    // The one limit bounds both the input and the sum of all paths. The text is 2207 bytes, so it
    // is read whole, but 300 paths of 1000 bytes would need 300000 against an allowance of 102207.
    // All 300 properties remain; only their paths give way.
    const CalendarPartResult total = analyze(many, "", many.size() + 100000);
    std::uint64_t kept = 0;
    for (const CalendarProperty& p : total.properties) kept += p.component.size();
    EXPECT_EQ(total.properties.size(), 300u);
    EXPECT_EQ(kept, many.size() + 100000);
    EXPECT_TRUE(total.truncated);
    EXPECT_EQ(total.warnings, (std::vector<std::string>{kPathsCut}));
}

TEST(CalendarLimits, EveryCutSaysSoOncePerPart) {
    // Nothing here closes the levels, so properties appended to the result sit at the full depth.
    const auto nest = [](std::size_t levels, const std::string& name) {
        std::string text;
        for (std::size_t i = 0; i < levels; ++i) text += "BEGIN:" + name + "\n";
        return text;
    };
    const std::string deep = nest(kMaxCalendarComponentDepth + 1, "c");
    const std::string wide = "BEGIN:" + std::string(kMaxCalendarComponentPathBytes + 1, 'w') + "\n";
    const std::string properties = "A:1\nB:2\nC:3\n";
    struct Case {
        std::string name;
        std::string text;
        std::uint64_t max_bytes;
        std::vector<std::string> warnings;
    };
    // The text itself is 39 bytes and its size serves as the limit, so the input is not cut, but
    // three paths of 20 bytes exceed the same 39.
    const std::string long_event = "BEGIN:" + std::string(20, 'v') + "\n" + properties;  // 60 bytes of paths
    // One line for each cut: the wide name passes the path cap, "bad" has no colon, the wide level
    // plus 64 more make 65, and three paths of 1024 bytes exceed the text's own 1560. The "X"
    // added in the case then overruns the input limit.
    const std::string every = wide + "bad\n" + nest(kMaxCalendarComponentDepth, "c") + properties;
    const std::vector<Case> cases = {
        {"depth", deep + properties, 4194304, {kDepthCut}},
        {"depth twice", deep + "A:1\nEND:C\nEND:C\nB:2\n" + nest(2, "c") + "C:3\n", 4194304, {kDepthCut}},
        {"path bytes", wide + properties, 4194304, {kPathCut}},
        {"depth and path bytes", wide + nest(kMaxCalendarComponentDepth, "c") + properties, 4194304,
         {kDepthCut, kPathCut}},
        {"paths in total", long_event, long_event.size(), {kPathsCut}},
        // the input cut comes first, the others as they happen
        {"every cut", every + "X", every.size(), {kTruncated, kNoColon, kDepthCut, kPathCut, kPathsCut}},
        {"within the caps", nest(kMaxCalendarComponentDepth, "c") + properties, 4194304, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CalendarPartResult result = analyze(c.text, "", c.max_bytes);
        // Cuts shorten paths and never drop a property, so all three survive in every case.
        EXPECT_EQ(result.properties.size(), 3u);
        // This holds because every case with warnings has a real cut among them; a missing colon
        // alone warns without setting the flag.
        EXPECT_EQ(result.truncated, !c.warnings.empty());
        EXPECT_EQ(result.warnings, c.warnings);
    }
}

TEST(CalendarLimits, OrdinaryInvitationIsWhole) {
    const CalendarPartResult result = analyze(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
        "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\n"
        "UID:1@example.com\r\nSUMMARY:Plan\\, review\r\nBEGIN:VALARM\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
        "END:VEVENT\r\nEND:VCALENDAR\r\n");
    EXPECT_FALSE(result.truncated);
    EXPECT_EQ(result.event_count, 1u);
    EXPECT_EQ(result.method, "REQUEST");
    // BEGIN and END lines aside, seven lines are left, and the indexes below follow their order in
    // the text: 3 is the time zone offset, 5 the summary and 6 the alarm trigger.
    ASSERT_EQ(result.properties.size(), 7u);
    EXPECT_EQ(result.properties[3].component, "vcalendar/vtimezone/standard");
    EXPECT_EQ(result.properties[5].value, "Plan, review");
    EXPECT_EQ(result.properties[6].component, "vcalendar/vevent/valarm");
}

}  // namespace
}  // namespace tarnwick
