/*
 * Compares CSV rows, made from a parsed message with or without an analysis, byte for byte with
 * text written out by hand. Columns without a value still appear as empty cells or zeros, so
 * adding, dropping or moving a column breaks the expected rows. Complete reports, the header
 * followed by rows, also go through a strict CSV check.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "format_support.h"
#include "report/detail/records.h"

namespace tarnwick {
namespace {

using namespace formats_test;

// Takes the header from the writer itself, so that a report under the strict check begins with its
// real first record.
std::string header_line() {
    std::ostringstream out;
    write_csv_header(out);
    return out.str();
}

TEST(CsvReport, NoteMessageIsTheHeaderAndOneRow) {
    const ParsedMessage message = note_message();
    const std::string report = header_line() + csv_row_of(message, nullptr);
    const std::string row =
        "message,1,eml,note.eml,note.eml,,7 Dec 2026 09:30:00 +0000,Billing Office,,Quarterly figures,287,,1,0,0,0,0,0,"
        "0,0,0,0,,0,\r\n";
    EXPECT_EQ(report, header_line() + row);
    expect_strict_csv(report);
}

// A cell that starts like a formula gets an apostrophe, so that a spreadsheet shows it as text.
// The mark goes after leading spaces, right before the "=", and inside the quotes when a comma
// also calls for quoting, as in "'@x, y".
TEST(CsvReport, CellsAreGuardedAndQuoted) {
    struct Case {
        const char* name;
        std::vector<HeaderField> headers;
        std::string subject_cell;  // as written
        std::string from_cell;
    };
    const std::vector<Case> cases = {
        {"formula lead after spaces", {{"Subject", "", "  =SUM(A1)"}}, "  '=SUM(A1)", ""},
        {"formula lead and comma", {{"Subject", "", "@x, y"}}, "\"'@x, y\"", ""},
        {"inner quote doubled", {{"From", "", "\"Billing\" <b@x>"}}, "", "\"\"\"Billing\"\" <b@x>\""},
        {"line break quoted", {{"Subject", "", "a\r\nb"}}, "\"a\r\nb\"", ""},
        {"date with a day name", {{"Subject", "", "Mon, 7 Dec"}}, "\"Mon, 7 Dec\"", ""},
        {"first of several, any case", {{"subject", "", "-1"}, {"Subject", "", "two"}}, "'-1", ""},
    };
    // Collects every row, so the strict check also sees the cell with a line break between other
    // records.
    std::string report = header_line();
    for (const Case& c : cases) {
        ParsedMessage message;
        message.headers = c.headers;
        const std::string row = csv_row_of(message, nullptr);
        const std::string expected = "message,1,eml,,,,," + c.from_cell + ",," + c.subject_cell +
                                     ",0,,1,0,0,0,0,0,0,0,0,0,,0,\r\n";
        EXPECT_EQ(row, expected) << c.name;
        report += row;
    }
    expect_strict_csv(report);
}

TEST(CsvReport, AnalysisColumns) {
    // The two warnings belong to the message, so their count of 2 is in the row even when the
    // analysis is null.
    ParsedMessage message;
    message.raw_sha256 = std::string(64, 'a');
    message.warnings = {"w1", "w2"};

    // An analysis without authentication reads the initial DMARC result.
    MessageAnalysis plain;
    EXPECT_TRUE(csv_row_of(message, &plain).ends_with(",2,0,0,0,0,0,0,0,not-checked,0,\r\n"));
    // No analysis: zero counts and an empty dmarc_result.
    EXPECT_TRUE(csv_row_of(message, nullptr).ends_with(",2,0,0,0,0,0,0,0,,0,\r\n"));

    const MessageAnalysis analysis = sample_analysis();
    const std::string row = csv_row_of(message, &analysis);
    EXPECT_EQ(row, "message,1,eml,,,,,,,,0," + std::string(64, 'a') + ",1,0,2,1,1,1,1,1,1,1,pass,1,\r\n");
    expect_strict_csv(header_line() + row);
}

}  // namespace
}  // namespace tarnwick
