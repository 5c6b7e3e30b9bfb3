// The table of header fields read by name: what it holds, which fields count
// as held once, and that no code reads a field by name around it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "message/message.h"

namespace tarnwick {
namespace {

TEST(NamedFields, EachRowIsOneFieldNameFoundWhateverItsCase) {
    for (std::size_t row = 0; row < kNoNamedField; ++row) {
        const std::string name(kNamedFields[row].name);
        ASSERT_FALSE(name.empty());
        for (char c : name) {
            EXPECT_TRUE(c > ' ' && c < 0x7F && c != ':') << "'" << name << "' is no field name";
        }
        EXPECT_EQ(named_field_row(name), row) << name << " is in the table twice";
        EXPECT_EQ(named_field_row(ascii_lower(name)), row) << name;
        EXPECT_EQ(named_field_row(name + " "), kNoNamedField) << name;
        EXPECT_EQ(named_field_row(name.substr(0, name.size() - 1)), kNoNamedField) << name;
    }
    EXPECT_EQ(named_field_row(""), kNoNamedField);
}

TEST(NamedFields, SingleFieldsAreTheRowsHeldOnceAndEveryContentField) {
    for (const NamedField& field : kNamedFields) {
        EXPECT_EQ(is_single_field(field.name), field.once) << field.name;
        EXPECT_EQ(is_single_field(ascii_lower(std::string(field.name))), field.once) << field.name;
    }
    // The RFC 5322 section 3.6 singletons, MIME-Version and the fields the
    // part model reads are held once; each copy of the others is a record.
    for (const char* name : {"Date", "From", "Sender", "Reply-To", "To", "Cc", "Bcc", "Message-ID", "In-Reply-To",
                             "References", "Subject", "MIME-Version", "Content-Type", "Content-Transfer-Encoding",
                             "Content-Disposition"}) {
        EXPECT_TRUE(is_single_field(name)) << name;
    }
    // Every Content-* field describes its entity's one content, read today
    // or not.
    for (const char* name : {"Content-ID", "content-description", "CONTENT-LANGUAGE", "Content-Location",
                             "Content-Length", "Content-MD5"}) {
        EXPECT_TRUE(is_single_field(name)) << name;
    }
    for (const char* name : {"Received", "X-Mailer", "Authentication-Results", "Received-SPF", "DKIM-Signature",
                             "Comments", "Keywords", "Resent-From", "Contentious", "Subject ", ""}) {
        EXPECT_FALSE(is_single_field(name)) << "'" << name << "'";
    }
}

TEST(NamedFields, LookupsTakeTheTablesNames) {
    const std::vector<HeaderField> headers = {{"content-TYPE", "a", "a"}, {"Content-Types", "b", "b"},
                                              {"Received-SPF", "c", "c"}, {"received-spf", "d", "d"}};
    const SingleFieldName type = "Content-Type";
    EXPECT_EQ(type.text(), "Content-Type") << "the table's spelling, whatever the caller's";
    EXPECT_EQ(SingleFieldName("message-id").text(), "Message-ID");
    EXPECT_EQ(find_header(headers, type), &headers[0]);
    EXPECT_EQ(find_headers(headers, "RECEIVED-SPF").size(), 2u);
    EXPECT_TRUE(field_is("dkim-signature", "DKIM-Signature"));
    EXPECT_FALSE(field_is("dkim-signature2", "DKIM-Signature"));
}

// Lookups through the accessors are checked as they are compiled. What could
// still read a field by name around them is a comparison of a field's name
// with a literal: `field.name == "x"`, `header->name != "x"`,
// `fields[i].name == "x"`, `iequals(field.name, "x")`, either way round.
// (Prefix reads such as the text report's X- list take every copy of each
// field they match.)
std::vector<std::regex> field_name_comparisons() {
    const std::string member =
        R"((?:\b(?:field|header|\w+_field|\w+_header)|\b(?:fields|headers)\[[^\]]*\])(?:\.|->)name\b)";
    return {
        std::regex(member + R"re(\s*(?:==|!=)\s*"([^"]*)")re"),
        std::regex(R"re("([^"]*)"\s*(?:==|!=)\s*)re" + member),
        std::regex(R"re(\biequals\(\s*)re" + member + R"re(\s*,\s*"([^"]*)")re"),
        std::regex(R"re(\biequals\(\s*"([^"]*)"\s*,\s*)re" + member),
    };
}

// The names compared in `source`, as the scan finds them, line by line (a
// whole file is too long a subject for std::regex's recursion).
std::vector<std::string> names_compared(const std::string& source) {
    static const std::vector<std::regex> comparisons = field_name_comparisons();
    std::vector<std::string> names;
    std::istringstream lines(source);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("name") == std::string::npos) continue;
        for (const std::regex& comparison : comparisons) {
            for (auto match = std::sregex_iterator(line.begin(), line.end(), comparison);
                 match != std::sregex_iterator(); ++match) {
                names.push_back((*match)[1].str());
            }
        }
    }
    return names;
}

TEST(NamedFields, TheSourceScanSeesTheComparisonsItLooksFor) {
    const std::string source = R"(
        if (split.fields[i].name != "organization") return;
        if ("X-Priority" == raw_field->name) return;
        if (iequals(field.name, "Keywords") || iequals("Comments", header.name)) return;
        if (element.name == "script" || iequals(parameter.name, "charset")) return;
    )";
    EXPECT_EQ(names_compared(source), (std::vector<std::string>{"organization", "X-Priority", "Keywords", "Comments"}));
}

// Every comparison the sources hold must name a field of the table.
TEST(NamedFields, NoFieldIsReadByANameOutsideTheTable) {
    const char* fixtures = std::getenv("TARNWICK_FIXTURES");
    const std::filesystem::path sources =
        std::filesystem::path(fixtures != nullptr ? fixtures : TARNWICK_FIXTURES).parent_path().parent_path() / "src";
    ASSERT_TRUE(std::filesystem::is_directory(sources / "message")) << sources;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sources)) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        for (const std::string& name : names_compared(text.str())) {
            EXPECT_NE(named_field_row(name), kNoNamedField)
                << entry.path() << " reads the field '" << name << "' by name: add it to kNamedFields and look it "
                << "up with find_header, find_headers or field_is";
        }
    }
    EXPECT_GT(files, 50u);
}

}  // namespace
}  // namespace tarnwick
