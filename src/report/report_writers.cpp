// One writer per format: what surrounds the records of an inspect report (a
// JSON array, the XML declaration and root, the CSV header, text banners)
// and what stands between them, around the records of records.h.

#include "report/detail/records.h"

namespace tarnwick {
namespace {

// The trailing line feed puts the root element, or a lone record, on a line of its own. The
// encoding named here holds only while the escapers append repaired UTF-8.
constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// JSON: a multi-record run is one array; a single record stands alone.
class JsonReportWriter final : public ReportWriter {
public:
    // The options are copied, so the writer keeps no reference to the caller's object.
    JsonReportWriter(const ReportOptions& options, bool multi_record) : options_(options), array_(multi_record) {}

    void begin_run(std::string& out) override {
        if (array_) out.append(options_.pretty_json ? "[\n" : "[");
    }
    // Closes the array by what separator() has counted. Two compact records A and B give [A,B] and
    // a line feed; in pretty form the brackets and the records stand on separate lines. A run
    // without records still closes as a valid empty array, and the pretty form then skips the
    // extra line feed because begin_run() has already written one.
    void end_run(std::string& out) override {
        if (!array_) return;
        if (options_.pretty_json && written_ != 0) out.push_back('\n');
        out.append("]\n");
    }
    void render_message(std::string& out, const ParsedMessage& message,
                        const MessageAnalysis* analysis) const override {
        render_json_message(out, message, options_, analysis);
    }
    void render_error(std::string& out, const Provenance& record, std::string_view error) const override {
        render_json_error(out, record, error);
        // Inside an array the next comma or the closing bracket follows the error directly, so the
        // line feed is added only when the record stands alone.
        if (!array_) out.push_back('\n');
    }
    // Has to run before a record, not after it: the comma depends on how many records came
    // earlier. The first call finds written_ at 0 and only counts; the second writes the comma.
    void separator(std::string& out, RecordKind, std::uint64_t) override {
        if (array_ && written_ != 0) out.append(options_.pretty_json ? ",\n" : ",");
        ++written_;
    }

private:
    ReportOptions options_;
    bool array_;
    // Raised by separator() and read by end_run(). Nothing resets it, so one writer serves one
    // run.
    std::uint64_t written_ = 0;
};

// JSON Lines: one compact record a line, nothing around them.
class JsonLinesReportWriter final : public ReportWriter {
public:
    // Pretty printing is switched off in the writer's own copy, whatever the caller asked for,
    // since a record spread over several lines would break the format.
    explicit JsonLinesReportWriter(const ReportOptions& options) : options_(options) { options_.pretty_json = false; }

    void begin_run(std::string&) override {}
    void end_run(std::string&) override {}
    void render_message(std::string& out, const ParsedMessage& message,
                        const MessageAnalysis* analysis) const override {
        render_json_message(out, message, options_, analysis);
        out.push_back('\n');
    }
    void render_error(std::string& out, const Provenance& record, std::string_view error) const override {
        render_json_error(out, record, error);
        out.push_back('\n');
    }
    void separator(std::string&, RecordKind, std::uint64_t) override {}

private:
    ReportOptions options_;
};

// XML: the declaration, and for a multi-record run a root element whose
// records sit one level in.
class XmlReportWriter final : public ReportWriter {
public:
    XmlReportWriter(const ReportOptions& options, bool multi_record) : options_(options), root_(multi_record) {}

    void begin_run(std::string& out) override {
        out.append(kXmlDeclaration);
        if (root_) out.append("<tarnwick-results>\n");
    }
    void end_run(std::string& out) override {
        if (root_) out.append("</tarnwick-results>\n");
    }
    void render_message(std::string& out, const ParsedMessage& message,
                        const MessageAnalysis* analysis) const override {
        // Level 1 leaves room for the root element around the record; without a root the record
        // starts at the margin.
        render_xml_message(out, message, options_, analysis, root_ ? 1 : 0);
    }
    void render_error(std::string& out, const Provenance& record, std::string_view error) const override {
        render_xml_error(out, record, error, root_ ? 1 : 0);
    }
    void separator(std::string&, RecordKind, std::uint64_t) override {}

private:
    ReportOptions options_;
    bool root_;
};

// Keeps no state. The header goes out in begin_run(), so it is there even for a run without
// records, and line ends are left to the row functions, as nothing here adds one.
class CsvReportWriter final : public ReportWriter {
public:
    void begin_run(std::string& out) override { render_csv_header(out); }
    void end_run(std::string&) override {}
    void render_message(std::string& out, const ParsedMessage& message,
                        const MessageAnalysis* analysis) const override {
        render_csv_message_row(out, message, analysis);
    }
    void render_error(std::string& out, const Provenance& record, std::string_view error) const override {
        render_csv_error_row(out, record, error);
    }
    void separator(std::string&, RecordKind, std::uint64_t) override {}
};

// Text: in a multi-record run each message opens with a banner, set off by
// a blank line once an earlier message has been written; an error block
// carries its own banner.
class TextReportWriter final : public ReportWriter {
public:
    TextReportWriter(const ReportOptions& options, bool multi_record) : options_(options), banners_(multi_record) {}

    void begin_run(std::string&) override {}
    void end_run(std::string&) override {}
    void render_message(std::string& out, const ParsedMessage& message,
                        const MessageAnalysis* analysis) const override {
        render_text_report(out, message, options_, analysis);
    }
    void render_error(std::string& out, const Provenance& record, std::string_view error) const override {
        // The error gets its banner here because separator() skips error records. Both use the
        // same flag, so a single-record run shows neither kind of banner.
        render_text_error(out, record, error, banners_);
    }
    void separator(std::string& out, RecordKind next, std::uint64_t index) override {
        if (!banners_ || next != RecordKind::message) return;
        if (messages_written_ != 0) out.push_back('\n');
        out.append("==== Message ");
        // The number comes from the caller and not from messages_written_, which counts messages
        // only, so it can run ahead of that count when records have failed.
        out.append(std::to_string(index));
        out.append(" ====\n");
        ++messages_written_;
    }

private:
    ReportOptions options_;
    bool banners_;
    std::uint64_t messages_written_ = 0;
};

}  // namespace

std::unique_ptr<ReportWriter> make_report_writer(OutputFormat format, const ReportOptions& options,
                                                 bool multi_record) {
    switch (format) {
        case OutputFormat::json:
            return std::make_unique<JsonReportWriter>(options, multi_record);
        case OutputFormat::jsonl:
            return std::make_unique<JsonLinesReportWriter>(options);
        case OutputFormat::xml:
            return std::make_unique<XmlReportWriter>(options, multi_record);
        case OutputFormat::csv:
            return std::make_unique<CsvReportWriter>();
        case OutputFormat::text:
            // Text leaves the switch and shares the final return, which also catches a value
            // outside the listed formats, so the function cannot end without a writer.
            break;
    }
    return std::make_unique<TextReportWriter>(options, multi_record);
}

}  // namespace tarnwick
