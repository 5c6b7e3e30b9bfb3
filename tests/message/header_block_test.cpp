#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "message/detail/header_block.h"

namespace tarnwick {
namespace {

struct SplitCase {
    const char* label;
    std::string entity;
    std::string header;
    std::string body;
};

TEST(SplitHeaderBody, FindsTheEmptyLineWhateverTheLineBreaks) {
    const std::vector<SplitCase> cases = {
        {"crlf", "A: 1\r\n\r\nbody", "A: 1\r\n", "body"},
        {"lf", "A: 1\n\nbody", "A: 1\n", "body"},
        {"lone cr", "A: 1\r\rbody", "A: 1\r", "body"},
        {"lf then crlf", "A: 1\n\r\nbody", "A: 1\n", "body"},
        {"crlf then lf", "A: 1\r\n\nbody", "A: 1\r\n", "body"},
        {"leading break", "\r\nbody", "", "body"},
        {"leading lf", "\nA: 1\n", "", "A: 1\n"},
        {"no empty line", "A: 1\r\nB: 2\r\n", "A: 1\r\nB: 2\r\n", ""},
        {"no break at all", "A: 1", "A: 1", ""},
        {"trailing lone cr is a break", "A: 1\r", "A: 1\r", ""},
        {"empty line at the end", "A: 1\n\n", "A: 1\n", ""},
        {"empty", "", "", ""},
    };
    for (const auto& c : cases) {
        const HeaderBodySplit split = split_header_body(c.entity);
        EXPECT_EQ(split.header, c.header) << c.label;
        EXPECT_EQ(split.body, c.body) << c.label;
        EXPECT_EQ(split.header.data(), c.entity.data()) << c.label;
    }
}

TEST(SplitHeaderBody, BoundedSplitRejectsOnlyBlocksLongerThanTheLimit) {
    const std::string entity = "A: 1\r\n\r\nbody";  // header block of 6 bytes
    HeaderBodySplit split;
    EXPECT_TRUE(split_header_body_within(entity, 6, split));
    EXPECT_EQ(split.body, "body");
    EXPECT_FALSE(split_header_body_within(entity, 5, split));
    // Without an empty line the whole entity is the block.
    EXPECT_TRUE(split_header_body_within("abcdef", 6, split));
    EXPECT_FALSE(split_header_body_within("abcdefg", 6, split));
    EXPECT_TRUE(split_header_body_within("\r\nxxxxxxxxxxxxxxxx", 0, split));
    EXPECT_EQ(split.header, "");
}

struct BlockCase {
    const char* label;
    std::string block;
    std::vector<HeaderField> fields;
    std::vector<std::string> warnings;
};

TEST(ParseHeaderBlock, FieldsAndWarnings) {
    const std::string orphan = "Orphaned header continuation line ignored";
    const std::string malformed = "Malformed header line without a field name and colon";
    const std::string white = "Header section continues through a line of only white space";
    const std::vector<BlockCase> cases = {
        {"simple", "From: a@b\r\nTo: c@d\r\n", {{"From", "a@b", "a@b"}, {"To", "c@d", "c@d"}}, {}},
        {"folded subject",
         "Subject: one\r\n\ttwo\r\n   three\r\n",
         {{"Subject", "one two three", "one two three"}},
         {}},
        {"whitespace before the fold stays", "S: a  \r\n b\n", {{"S", "a   b", "a   b"}}, {}},
        {"blank continuation", "S: a\r\n \t\r\n x\r\n", {{"S", "a  x", "a  x"}}, {white}},
        // A line of only white space where the empty line would end the
        // section: the lines after it stay fields, and the section says so
        // once, however many such lines it holds.
        {"space line, then body text", "Content-Type: text/plain\r\n \r\nWARNING: do not pay\r\n",
         {{"Content-Type", "text/plain", "text/plain"}, {"WARNING", "do not pay", "do not pay"}}, {white}},
        {"tab line with lf", "A: 1\n\t\nB: 2\n", {{"A", "1", "1"}, {"B", "2", "2"}}, {white}},
        {"several white lines", "A: 1\r\n \r\nB: 2\r\n\t \r\n", {{"A", "1", "1"}, {"B", "2", "2"}}, {white}},
        {"white line first", " \r\nA: 1\r\n", {{"A", "1", "1"}}, {orphan, white}},
        {"white line after malformed", "A: 1\r\nnocolon\r\n \r\nB: 2\r\n", {{"A", "1", "1"}, {"B", "2", "2"}},
         {malformed, orphan, white}},
        {"white line then body text without a colon", "A: 1\r\n \r\nDear customer,\r\n", {{"A", "1", "1"}},
         {white, malformed}},
        {"a white line ending in a CR", "A: 1\r\n \r\r\nB: 2\r\n", {{"A", "1", "1"}, {"B", "2", "2"}}, {}},
        {"lone cr inside a line", "A: x\rB: y\n", {{"A", "x\rB: y", "x\rB: y"}}, {}},
        {"orphan first", " lead\r\nA: 1\r\n", {{"A", "1", "1"}}, {orphan}},
        {"orphan after malformed", "A: 1\r\nnocolon\r\n cont\r\nB: 2\r\n", {{"A", "1", "1"}, {"B", "2", "2"}},
         {malformed, orphan}},
        {"colon first", ":x\r\n", {}, {malformed}},
        {"empty value", "X-Empty:\r\n", {{"X-Empty", "", ""}}, {}},
        {"name and value trimmed", "Name One  :   v  \r\n", {{"Name One", "v", "v"}}, {}},
        {"duplicates kept", "A: 1\nA: 2\n", {{"A", "1", "1"}, {"A", "2", "2"}}, {}},
        {"encoded word", "Subject: =?utf-8?q?caf=C3=A9?=\n", {{"Subject", "=?utf-8?q?caf=C3=A9?=", "caf\xC3\xA9"}}, {}},
        {"empty lines skipped", "A: 1\n\n\r\nB: 2", {{"A", "1", "1"}, {"B", "2", "2"}}, {}},
        {"no trailing break", "A: 1", {{"A", "1", "1"}}, {}},
        {"every offending line warns", "x\ny\n z\n", {}, {malformed, malformed, orphan}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> warnings;
        EXPECT_EQ(parse_header_block(c.block, &warnings), c.fields) << c.label;
        EXPECT_EQ(warnings, c.warnings) << c.label;
        EXPECT_EQ(parse_header_block(c.block), c.fields) << c.label << " (no warning list)";
    }
}

TEST(ParseHeaderBlock, CappedScanBuildsFewerFieldsButKeepsEveryWarning) {
    const std::string block = "A: 1\r\nB: 2\r\n b-cont\r\n orphan?\r\nbad\r\n lost\r\nC: 3\r\n";
    std::vector<std::string> all_warnings;
    const auto all = parse_header_block(block, &all_warnings);
    ASSERT_EQ(all.size(), 3u);
    for (std::uint64_t cap = 0; cap <= 4; ++cap) {
        std::vector<std::string> warnings;
        bool more = false;
        const auto fields = parse_header_block(block, &warnings, cap, more);
        EXPECT_EQ(warnings, all_warnings) << cap;
        EXPECT_EQ(more, cap < 3) << cap;
        ASSERT_EQ(fields.size(), std::min<std::uint64_t>(cap, 3)) << cap;
        for (std::size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(fields[i], all[i]) << cap;
    }
    EXPECT_EQ(all[1].raw_value, "2 b-cont orphan?");
}

// The copies of fields held once that a reader cutting lines otherwise than
// this parser sees, for every such row of the parser's table: hidden behind a
// lone CR (Python's email and many readers end a line there), behind a lone
// CR ended by a lone LF, past an LF LF that a CRLF-only reader reads through,
// and past a lone CR at a line start that a reader cutting only at LF does not
// take for the empty line. Behind a lone LF the parser reads the copy itself.
struct HiddenCase {
    const char* label;
    std::string (*message)(const std::string& field);
    std::optional<LineEnds> reading;  // none: nothing is hidden
};

const HiddenCase kHiddenCases[] = {
    {"lone CR", [](const std::string& f) { return "X-A: a\r" + f + "\r\nFrom: b@bank.example\r\n\r\nbody\r\n"; },
     LineEnds::lone_cr},
    {"lone CR then LF", [](const std::string& f) { return "X-A: a\r" + f + "\nX-B: b\r\n\r\nbody\r\n"; },
     LineEnds::lone_cr},
    {"CRLF only", [](const std::string& f) { return "X-A: a\n\n\r\n" + f + "\r\n\r\nbody\r\n"; },
     LineEnds::crlf_only},
    {"lone LF", [](const std::string& f) { return "X-A: a\n\r" + f + "\n\nbody\n"; }, LineEnds::lone_lf},
    {"seen by the parser", [](const std::string& f) { return "X-A: a\n" + f + "\r\nX-B: b\r\n\r\nbody\r\n"; },
     std::nullopt},
    {"a continuation everywhere", [](const std::string& f) { return "X-A: a\r " + f + "\r\n\r\nbody\r\n"; },
     std::nullopt},
};

TEST(HiddenSingleFields, EveryFieldHeldOnceIsFoundWhereverAReaderEndsALine) {
    for (const NamedField& row : kNamedFields) {
        const std::string name(row.name);
        for (const HiddenCase& c : kHiddenCases) {
            const std::string message = c.message(name + ": hidden");
            const std::vector<HiddenField> hidden = hidden_single_fields(message);
            if (!row.once || !c.reading) {
                EXPECT_TRUE(hidden.empty()) << name << ", " << c.label << ": " << hidden.front().name;
                continue;
            }
            ASSERT_EQ(hidden.size(), 1u) << name << ", " << c.label;
            EXPECT_EQ(hidden[0].name, name) << c.label;
            EXPECT_EQ(hidden[0].reading, *c.reading) << name << ", " << c.label;
            EXPECT_EQ(message.substr(hidden[0].offset, name.size()), name) << c.label;
        }
    }
}

TEST(HiddenSingleFields, WhatIsNamedAndWhatIsNot) {
    const auto names = [](const std::string& message) {
        std::vector<std::string> out;
        for (const HiddenField& field : hidden_single_fields(message)) {
            out.push_back(field.name + " @" + std::to_string(field.offset) + " " +
                          std::string(line_ends_text(field.reading)));
        }
        return out;
    };
    using Names = std::vector<std::string>;
    // Ordinary messages in any one line end, and LF fields put above CRLF
    // ones (as a local delivery agent adds them), hide nothing.
    const std::string plain = "From: a@bank.example\r\nSubject: s\r\nTo: t@x.example\r\n\r\nSubject: in body\r\n";
    EXPECT_EQ(names(plain), Names{});
    std::string lf = plain;
    for (std::size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.replace(at, 2, "\n");
    EXPECT_EQ(names(lf), Names{});
    EXPECT_EQ(names("Return-Path: <a@x.example>\nDelivered-To: b@x.example\n" + plain), Names{});
    // Any Content-* field is held once; a copy counts once per name, the
    // topmost, whatever its letter case; names are listed top down.
    EXPECT_EQ(names("X: 1\rcontent-id: <a>\r\nX: 2\rSUBJECT : b\rContent-ID: <c>\r\n\r\n"),
              (Names{"content-id @5 a lone CR", "SUBJECT @27 a lone CR"}));
    // A lone CR that swallows the parser's copy while showing another: the
    // count of copies is one either way, but the copies differ.
    EXPECT_EQ(names("X-A: a\rSubject: evil\r\nX-B: b\nSubject: test\r\n\r\n"),
              (Names{"Subject @7 a lone CR"}));
    // A name that holds a line end, or no name at all, is no field.
    EXPECT_EQ(names("Content-A\nSubject: x\r\n\r\n"), Names{});
    EXPECT_EQ(names("X-A: a\r: x\r\n\r\n"), Names{});
    EXPECT_EQ(names(""), Names{});
    EXPECT_EQ(hidden_field_text(HiddenField{"Subject", LineEnds::lone_cr_or_lf, 0}),
              "A reader ending lines at a lone CR or LF sees a Subject field this parser does not");
}

}  // namespace
}  // namespace tarnwick
