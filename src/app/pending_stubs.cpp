// Temporary: pieces of the pipeline that are still being written.
#include <stdexcept>

#include "output/output.h"
#include "report/report.h"

namespace tarnwick {

// Throws for the stubs below, so a report that cannot be written fails with a message such as
// "This build lacks the CSV report" instead of coming out empty.
[[noreturn]] static void lacks(const char* what) { throw std::runtime_error(std::string("This build lacks ") + what); }

// Throws before anything reaches the stream.
void write_xml_message(std::ostream&, const ParsedMessage&, const ReportOptions&, const MessageAnalysis*, std::uint64_t) { lacks("the XML report"); }
void write_csv_message_row(std::ostream&, const ParsedMessage&, const MessageAnalysis*) { lacks("the CSV report"); }
void write_text_report(std::ostream&, const ParsedMessage&, const ReportOptions&, const MessageAnalysis*) { lacks("the text report"); }

}  // namespace tarnwick
