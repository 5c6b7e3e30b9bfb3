// Whole multi-record reports in XML, CSV and text: the framing and error
// records around the real message writers, read back as whole documents.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "format_support.h"
#include "report/detail/records.h"

namespace tarnwick {
namespace {

using namespace formats_test;

// Record 1 and 3 parse (3 is hostile), record 2 fails under
// --continue-on-error; the source is a Maildir directory named box.
std::string box_run(OutputFormat format) {
    const ReportOptions options = everything_but_digests();
    std::string out;
    const std::unique_ptr<ReportWriter> writer = make_report_writer(format, options, true);
    writer->begin_run(out);
    for (std::uint64_t index = 1; index <= 3; ++index) {
        if (index == 2) {
            Provenance record;
            record.index = 2;
            record.kind = "maildir";
            record.source = "box";
            record.key = "new/b";
            writer->error_record(out, record, "Global input-byte budget exceeded");
            continue;
        }
        ParsedMessage message = index == 1 ? note_message() : hostile_message();
        message.provenance.source = "box";
        message.provenance.kind = "maildir";
        message.provenance.index = index;
        const MessageAnalysis analysis = index == 1 ? MessageAnalysis{} : hostile_analysis();
        writer->message_record(out, message, &analysis);
    }
    writer->end_run(out);
    return out;
}

TEST(FramedFormats, XmlRunIsOneWellFormedDocument) {
    const std::string xml = box_run(OutputFormat::xml);
    EXPECT_TRUE(xml.starts_with(std::string(kXmlDeclaration) + "<tarnwick-results>\n  <message source-index=\"1\""));
    EXPECT_HOLDS(xml, "\n  </message>\n  <error source-index=\"2\" source-kind=\"maildir\" source=\"box\" "
                       "source-key=\"new/b\">Global input-byte budget exceeded</error>\n  <message source-index=\"3\"");
    EXPECT_TRUE(xml.ends_with("\n  </message>\n</tarnwick-results>\n"));
    expect_xmllint(xml);
    expect_python(xml,
                  "root = ET.fromstring(data)\n"
                  "assert [c.tag for c in root] == ['message', 'error', 'message']\n"
                  "assert [c.get('source-index') for c in root] == ['1', '2', '3']\n");
}

TEST(FramedFormats, CsvRunHasOneRowPerRecord) {
    const std::string csv = box_run(OutputFormat::csv);
    expect_strict_csv(csv);
    expect_python(csv,
                  "rows = list(csv.reader(io.StringIO(data, newline=''), strict=True))\n"
                  "assert [r[0] for r in rows] == ['record_type', 'message', 'error', 'message'], rows\n"
                  "assert [r[1] for r in rows[1:]] == ['1', '2', '3']\n"
                  "assert rows[2][24] == 'Global input-byte budget exceeded' and rows[1][24] == rows[3][24] == ''\n");
}

// Only the banners, the error block and the first line of each report stand
// at column 0 with their own texts; the hostile record cannot add a banner.
TEST(FramedFormats, TextRunMatchesGoldenFile) {
    const std::string text = box_run(OutputFormat::text);
    expect_golden(text, "box_run.txt");
    std::size_t banners = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("====")) ++banners;
    }
    EXPECT_EQ(banners, 3u);
}

}  // namespace
}  // namespace tarnwick
