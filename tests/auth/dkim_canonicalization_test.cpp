/*
 * Checks the DKIM text handling: splitting raw bytes into header fields and a body, bringing both
 * to their simple or relaxed form, and cutting the signature value out of its own field.
 * Hand-written cases pin the edge cases. Pseudo-random inputs then compare the split with the
 * headers parse_message builds, and the canonical forms with the slow reference functions kept
 * here. The generators start from fixed seeds, so a failing input comes back on every run.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/detail/dkim_canonical.h"
#include "message/message.h"
#include "util/util.h"

namespace tarnwick {
namespace {

TEST(DkimSplit, LoneLfSplitsLikeCrlf) {
    const RawMessageSplit crlf = split_raw_message("A: 1\r\nB: 2\r\n continued\r\n\r\nbody\r\nline\r\n");
    const RawMessageSplit lf = split_raw_message("A: 1\nB: 2\n continued\n\nbody\nline\n");
    // Both inputs must give the same CRLF bytes: the LF message is normalized, not merely split at
    // other places, or its canonical form would differ from that of its CRLF twin.
    for (const RawMessageSplit* split : {&crlf, &lf}) {
        ASSERT_EQ(split->fields.size(), 2u);
        EXPECT_EQ(split->fields[0].name, "a");
        EXPECT_EQ(split->fields[0].raw, "A: 1");
        EXPECT_EQ(split->fields[1].raw, "B: 2\r\n continued");
        EXPECT_EQ(split->body, "body\r\nline\r\n");
        EXPECT_TRUE(split->warnings.empty());
    }
    // Only an LF with no CR right before it gains one. The CR after b's LF is left alone, so \n\r
    // becomes \r\n\r.
    EXPECT_EQ(normalize_line_endings("a\r\r\nb\n\rc\n"), "a\r\r\nb\r\n\rc\r\n");
}

// A lone CR ends the header block where it begins a line, as for the message
// parser, but inside a line it ends no field: what follows it is no field the
// parser or the report sees, so no signature may cover it. In the body it is
// a byte of its line too, as for the MIME parser.
TEST(DkimSplit, LoneCrInsideAHeaderLineEndsNoField) {
    // The doubled CR acts as the separator here, and neither of its bytes shows up in the field or
    // in the body.
    const RawMessageSplit cr = split_raw_message("A: 1\rB: 2\r continued\r\rbody\rline\r");
    ASSERT_EQ(cr.fields.size(), 1u);
    EXPECT_EQ(cr.fields[0].name, "a");
    EXPECT_EQ(cr.fields[0].raw, "A: 1\rB: 2\r continued");
    EXPECT_EQ(cr.body, "body\rline\r");

    const RawMessageSplit hidden =
        split_raw_message("From: ceo@victim.com\r\nX-Note: 1\rFrom: news@victim.com\r\nTo: a@b\r\n\r\nx\rz\r\n");
    // Three fields, not four: the second From stays inside the bytes of X-Note, where a search for
    // fields named from cannot pick it.
    ASSERT_EQ(hidden.fields.size(), 3u);
    EXPECT_EQ(hidden.fields[1].name, "x-note");
    EXPECT_EQ(hidden.fields[1].raw, "X-Note: 1\rFrom: news@victim.com");
    EXPECT_EQ(hidden.body, "x\rz\r\n");
    // The relaxed form keeps the CR and the text after it, so a signature over x-note covers these
    // bytes as part of that value.
    EXPECT_EQ(canonicalize_dkim_header(hidden.fields[1], "relaxed", false), "x-note:1\rFrom: news@victim.com");
}

TEST(DkimSplit, MalformedHeaderBlocks) {
    // Without an empty line the whole input is header: the fields are still returned, the body is
    // empty and the warning tells this apart from a message whose body is empty.
    const RawMessageSplit no_separator = split_raw_message("From: a\r\nTo: b\r\n");
    ASSERT_EQ(no_separator.fields.size(), 2u);
    EXPECT_EQ(no_separator.body, "");
    EXPECT_EQ(no_separator.warnings, std::vector<std::string>{"Raw message has no header/body separator"});

    // The only colon stands on a line that begins with blanks and so continues the first one. It
    // names nothing: the field keeps an empty name and draws the warning.
    const RawMessageSplit bogus = split_raw_message("Bogus\r\n more\r\n  Name  : v\r\n\r\n");
    ASSERT_EQ(bogus.fields.size(), 1u);  // a first line starting with blanks starts a field
    EXPECT_EQ(bogus.fields[0].name, "");
    EXPECT_EQ(bogus.fields[0].raw, "Bogus\r\n more\r\n  Name  : v");
    EXPECT_EQ(bogus.warnings, std::vector<std::string>{"Malformed raw header without colon"});

    // A first line that starts with blanks is a field of its own, but one
    // that no signature can name: the parser drops it as an orphan.
    const RawMessageSplit orphan = split_raw_message("  Name : v\r\nX: 1\r\n 2\r\n\r\nbody");
    ASSERT_EQ(orphan.fields.size(), 2u);
    EXPECT_EQ(orphan.fields[0].name, "");
    EXPECT_EQ(orphan.fields[0].raw, "  Name : v");
    EXPECT_EQ(orphan.fields[1].raw, "X: 1\r\n 2");
    EXPECT_EQ(orphan.body, "body");
    EXPECT_TRUE(orphan.warnings.empty());

    // A message that starts with a line break has no header fields at all.
    const RawMessageSplit leading = split_raw_message("\r\nFrom: a@b\r\nX: 1\r\n\r\nbody");
    EXPECT_TRUE(leading.fields.empty());
    EXPECT_EQ(leading.body, "From: a@b\r\nX: 1\r\n\r\nbody");
    EXPECT_TRUE(leading.warnings.empty());

    // The field is well formed, so the one warning is for the missing separator.
    EXPECT_EQ(split_raw_message("a:b").warnings.size(), 1u);
    EXPECT_TRUE(split_raw_message("\r\n\r\nbody").fields.empty());
}

// The fields DKIM can select are exactly the fields the message parser
// builds, in the same order, for any mix of line ends, blanks and colons.
TEST(DkimSplit, SelectableFieldsAreTheParsersFields) {
    // Lowercased because split_raw_message hands out lowercase names, while the parser's are
    // compared here whatever their case.
    const auto parser_names = [](const std::string& raw) {
        std::vector<std::string> names;
        for (const HeaderField& field : parse_message(ParserLimits{}, raw, "m.eml").headers) {
            names.push_back(ascii_lower(field.name));
        }
        return names;
    };
    // Fields with an empty name are left out: no signature can select them, and the parser builds
    // no header for them.
    const auto dkim_names = [](const std::string& raw) {
        std::vector<std::string> names;
        for (const RawHeaderField& field : split_raw_message(raw).fields) {
            if (!field.name.empty()) names.push_back(field.name);
        }
        return names;
    };
    for (const std::string raw : {"A: 1\rB: 2\r\n\r\n", "A: 1\r\n\rB: 2\r\n\r\n", "A: 1\n\rB: 2\n\n",
                                  "A: 1\r\rB: 2\r\n\r\n", " B: 1\r\nA: 2\r\n\r\n", ":x\r\n B: 1\r\nA: 2\r\n\r\n",
                                  "\r\nA: 1\r\n\r\n", "\nA: 1\n\n", "A\t: 1\r\nB : 2\r\n\r\n", "Bogus\r\n C: 3\r\n"}) {
        EXPECT_EQ(dkim_names(raw), parser_names(raw)) << testing::PrintToString(raw);
    }
    std::uint32_t state = 4321;
    // A linear congruential generator modulo 2^32. Its low bits repeat after short periods, so
    // only the upper 16 are used, giving values from 0 to 65535.
    const auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 16;
    };
    // Colons, CR and LF are listed twice to be drawn more often: in at most 39 characters they
    // must meet often enough to form fields, folds and separators.
    const char alphabet[] = {'A', 'b', ':', ':', ' ', '\t', '\r', '\r', '\n', '\n', 'x'};
    for (int round = 0; round < 20000; ++round) {
        std::string raw(next() % 40, '\0');
        for (char& c : raw) c = alphabet[next() % sizeof alphabet];
        ASSERT_EQ(dkim_names(raw), parser_names(raw)) << testing::PrintToString(raw);
    }
}

TEST(DkimCanonical, HeaderValueUnfoldingAndRelaxedHeaders) {
    // The whole run of line break and tabs becomes one space, and the blank after the colon goes
    // too.
    EXPECT_EQ(unfold_header_value("DKIM-Signature: v=1;\r\n\t\ta=rsa-sha256"), "v=1; a=rsa-sha256");
    EXPECT_EQ(unfold_header_value("X: a\r\nb\rc "), "a\r\nb\rc");  // only CRLF + WSP is folding
    EXPECT_EQ(unfold_header_value("no colon"), "");

    struct Case {
        std::string raw;
        std::string relaxed;
    };
    const Case cases[] = {
        {"SUBJECT :  Hello\t World  ", "subject:Hello World"},
        {"X-A:\r\n \t value\r\n  more ", "x-a:value more"},
        {"Empty:", "empty:"},
        {"A: x  \t y", "a:x y"},
    };
    for (const Case& c : cases) {
        // The name is left empty on purpose: the expected output still starts with the name, so it
        // has to come from the raw bytes.
        const RawHeaderField field{"", c.raw};
        EXPECT_EQ(canonicalize_dkim_header(field, "relaxed", false), c.relaxed) << c.raw;
        // The mode is matched in any letter case, and the last argument alone decides whether a
        // CRLF is appended.
        EXPECT_EQ(canonicalize_dkim_header(field, "Relaxed", true), c.relaxed + "\r\n") << c.raw;
        EXPECT_EQ(canonicalize_dkim_header(field, "simple", true), c.raw + "\r\n") << c.raw;
    }
    // A field without a colon has no relaxed form and gives nothing, not even the CRLF asked for.
    // An unknown mode, on the next line, returns the raw text as simple does.
    EXPECT_EQ(canonicalize_dkim_header(RawHeaderField{"", "nocolon"}, "relaxed", true), "");
    EXPECT_EQ(canonicalize_dkim_header(RawHeaderField{"", "nocolon"}, "bogus", false), "nocolon");
}

TEST(DkimCanonical, Bodies) {
    struct Case {
        std::string body;
        std::string simple;
        std::string relaxed;
    };
    // Simple drops only lines that are truly empty at the end, so in the fifth case the lines
    // holding a space and a tab stay. Relaxed strips blanks first, which empties those lines as
    // well and leaves nothing. A body with no lines left is one CRLF in simple but an empty string
    // in relaxed.
    const Case cases[] = {
        {" a  b \r\n\r\n\r\n", " a  b \r\n", " a b\r\n"},
        {"x", "x\r\n", "x\r\n"},
        {"", "\r\n", ""},
        {"\r\n\r\n", "\r\n", ""},
        {" \r\n\t\r\n\r\n", " \r\n\t\r\n", ""},
        {"a\r\n\r\nb \t\r\n \r\n", "a\r\n\r\nb \t\r\n \r\n", "a\r\n\r\nb\r\n"},
        {"a\nb\n\n", "a\r\nb\r\n", "a\r\nb\r\n"},
        {"end  ", "end  \r\n", "end\r\n"},
        {"\tlead\t\tin", "\tlead\t\tin\r\n", " lead in\r\n"},
        // A lone CR is a byte of its line: blanks before it are inner blanks,
        // and a line of it alone is no empty line.
        {"a  \rb \r\n", "a  \rb \r\n", "a \rb\r\n"},
        {"x\r", "x\r\r\n", "x\r\r\n"},
        {"x \r", "x \r\r\n", "x \r\r\n"},
        {"x\r\n\r\r\r\n", "x\r\n\r\r\r\n", "x\r\n\r\r\r\n"},
        {"x\r\r\n\r\n", "x\r\r\n", "x\r\r\n"},
        {"\r", "\r\r\n", "\r\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(canonicalize_dkim_body(c.body, "simple"), c.simple) << c.body;
        EXPECT_EQ(canonicalize_dkim_body(c.body, "RELAXED"), c.relaxed) << c.body;
    }
}

TEST(DkimCanonical, SignatureValueRemovalAndFoldingWhitespace) {
    // Everything between the equals sign of b and the next semicolon goes, folding included; the
    // bh tag, which also starts with b, keeps its value.
    EXPECT_EQ(remove_dkim_signature_value("DKIM-Signature: a=x; bh=abc; b= AB\r\n CD; d=e"),
              "DKIM-Signature: a=x; bh=abc; b=; d=e");
    // The blank before the equals sign stays, since the signer hashed the field with only the
    // value missing.
    EXPECT_EQ(remove_dkim_signature_value("DKIM-Signature: a=x; b =\r\n\tAB CD"), "DKIM-Signature: a=x; b =");
    EXPECT_EQ(remove_dkim_signature_value("DKIM-Signature: bh=abc; B=xyz"), "DKIM-Signature: bh=abc; B=");
    EXPECT_EQ(remove_dkim_signature_value("DKIM-Signature: bh=abc; d=x"), "DKIM-Signature: bh=abc; d=x");
    // Without a colon there is no tag list to search, so the text comes back unchanged.
    EXPECT_EQ(remove_dkim_signature_value("no colon b=1"), "no colon b=1");
    EXPECT_EQ(strip_folding_whitespace("ab c\r\n\td="), "abcd=");
}

// Plain transcriptions of the canonical forms, line by line, to hold the
// word-at-a-time scans to.
std::string reference_normalize(const std::string& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Looks back at the input, not at out, so an LF that already follows a CR is copied as it
        // is and CRLF is not doubled.
        if (in[i] == '\n' && (i == 0 || in[i - 1] != '\r')) out += '\r';
        out += in[i];
    }
    return out;
}

// A run of blanks is only noted, and written as one space when the next other character arrives.
// Runs at either end therefore vanish: two spaces, a, a tab, b and a space give "a b".
std::string reference_compress(const std::string& text) {
    std::string out;
    bool pending = false;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            pending = true;
            continue;
        }
        if (pending && !out.empty()) out += ' ';
        pending = false;
        out += c;
    }
    return out;
}

// Normalizes line ends, cuts the text into lines, applies the relaxed rules to each line if asked,
// drops empty lines at the end and joins the rest with CRLF. The order matters: trailing lines are
// dropped after blanks are stripped, so that in relaxed form a line of blanks counts as empty.
std::string reference_body(const std::string& body, bool relaxed) {
    const std::string text = reference_normalize(body);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            // A last line without CRLF is still a line, and gets its CRLF when the lines are
            // joined: "x" becomes "x\r\n".
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    if (text.empty()) lines.emplace_back();
    if (relaxed) {
        for (std::string& line : lines) {
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
            std::string out;
            for (std::size_t i = 0; i < line.size(); ++i) {
                if (line[i] == ' ' || line[i] == '\t') {
                    while (i + 1 < line.size() && (line[i + 1] == ' ' || line[i + 1] == '\t')) ++i;
                    // Unlike reference_compress, this keeps a blank run at the start of a line as
                    // one space: a tab before "lead" comes out as " lead".
                    out += ' ';
                } else {
                    out += line[i];
                }
            }
            line = out;
        }
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // No line is left, so the two forms part: simple stands for an empty body with one CRLF,
    // relaxed with no bytes at all.
    if (lines.empty()) return relaxed ? "" : "\r\n";
    std::string out;
    for (const std::string& line : lines) out += line + "\r\n";
    return out;
}

TEST(DkimCanonical, ScansAgreeWithLineByLineTranscription) {
    std::uint32_t state = 12345;
    const auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 16;
    };
    const char alphabet[] = {' ', ' ', ' ', '\t', 'a', 'b', 'c', '\r', '\n', 'x', 'y', 'z'};
    for (int round = 0; round < 20000; ++round) {
        std::string input(next() % 160, '\0');
        // Mostly CRLF text with rare lone ends, so both the clean and the slow paths run.
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = alphabet[next() % sizeof alphabet];
        // Even rounds hold no lone LF after this, though lone CRs remain; odd rounds keep both.
        if (round % 2 == 0) input = reference_normalize(input);
        ASSERT_EQ(normalize_line_endings(input), reference_normalize(input)) << testing::PrintToString(input);
        ASSERT_EQ(canonicalize_dkim_body(input, "simple"), reference_body(input, false)) << testing::PrintToString(input);
        ASSERT_EQ(canonicalize_dkim_body(input, "relaxed"), reference_body(input, true)) << testing::PrintToString(input);
        std::string value;
        for (char c : input) {
            // reference_compress knows only spaces and tabs, so line breaks are taken out to leave
            // a value on a single line.
            if (c != '\r' && c != '\n') value += c;
        }
        const RawHeaderField field{"x", "X-Test:" + value};
        std::string trimmed = value;
        while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.pop_back();
        ASSERT_EQ(canonicalize_dkim_header(field, "relaxed", false), "x-test:" + reference_compress(trimmed))
            << testing::PrintToString(value);
    }
}

}  // namespace
}  // namespace tarnwick
