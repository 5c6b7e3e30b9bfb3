/*
 * Fixes the JSON record of a message written without an analysis: the order of its members, both
 * layouts, the optional members, escaping and the tree of parts. Each test builds a message,
 * usually by changing hello_message, and renders it through json_of. Two exact strings serve both
 * the message built by hand and the one that comes from the parser, so the model and the parser
 * have to agree. The Python oracle checks most outputs as well, and the last test covers a very
 * deep tree.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "python_oracle.h"
#include "report/detail/records.h"
#include "text_checks.h"

namespace tarnwick {
namespace {

// The message read from standard input whose bytes are "Subject: Hello",
// an empty line and "Hi", each line ending in CR LF.
ParsedMessage hello_message() {
    ParsedMessage message;
    message.raw = "Subject: Hello\r\n\r\nHi\r\n";
    message.raw_size = message.raw.size();
    message.provenance.source = "stdin";
    message.provenance.kind = "stdin";
    message.provenance.key = "stdin";
    message.provenance.index = 1;
    // The three strings are the name, the decoded value and the raw value; the last is written
    // only when raw_headers is on.
    message.headers = {{"Subject", "Hello", "Hello"}};
    message.root.headers = message.headers;
    message.root.raw = {0, 18, 4};
    message.root.decoded = {0, 18, 4};
    message.root.text = "Hi\r\n";
    return message;
}

// Without an analysis the pointer is null and the record ends after root, with no analysis member.
std::string json_of(const ParsedMessage& message, const ReportOptions& options,
                    const MessageAnalysis* analysis = nullptr) {
    std::ostringstream out;
    write_json_message(out, message, options, analysis);
    return out.str();
}

// hello_message has no digests, and the expected strings below contain no digest members, so the
// option must be off for the exact comparisons.
ReportOptions no_digests(bool pretty) {
    ReportOptions options;
    options.include_digests = false;
    options.pretty_json = pretty;
    return options;
}

// The type text/plain and the encoding 7bit are not set by hello_message; they are the initial
// values of a part. The part count of 1 includes the root, and the record ends without a newline.
const char* const kHelloCompact =
    R"({"record_type":"message","source":"stdin","source_kind":"stdin","source_key":"stdin","source_index":1,)"
    R"("source_flags":[],"source_envelope":"","source_metadata":[],"raw_size":22,"part_count":1,"attachment_count":0,)"
    R"("warnings":[],"headers":[{"name":"Subject","value":"Hello"}],"root":{"id":"0","mime_type":"text/plain",)"
    R"("transfer_encoding":"7bit","charset":"","disposition":"","filename":"","raw_size":4,"decoded_size":4,)"
    R"("attachment":false,"inline":false,"embedded_message":false,"calendar":false,"malformed":false,)"
    R"("decode_truncated":false,"warnings":[],"children":[]}})";

// The raw string is compared byte for byte, so its indentation and the newline before the closing
// delimiter are part of the expected output. Empty lists stay on one line as [].
const char* const kHelloPretty = R"({
  "record_type": "message",
  "source": "stdin",
  "source_kind": "stdin",
  "source_key": "stdin",
  "source_index": 1,
  "source_flags": [],
  "source_envelope": "",
  "source_metadata": [],
  "raw_size": 22,
  "part_count": 1,
  "attachment_count": 0,
  "warnings": [],
  "headers": [
    {
      "name": "Subject",
      "value": "Hello"
    }
  ],
  "root": {
    "id": "0",
    "mime_type": "text/plain",
    "transfer_encoding": "7bit",
    "charset": "",
    "disposition": "",
    "filename": "",
    "raw_size": 4,
    "decoded_size": 4,
    "attachment": false,
    "inline": false,
    "embedded_message": false,
    "calendar": false,
    "malformed": false,
    "decode_truncated": false,
    "warnings": [],
    "children": []
  }
}
)";

TEST(JsonMessageRecord, WorkedExampleCompactAndPretty) {
    const ParsedMessage message = hello_message();
    const std::string compact = json_of(message, no_digests(false));
    const std::string pretty = json_of(message, no_digests(true));
    EXPECT_EQ(compact, kHelloCompact);
    EXPECT_EQ(pretty, kHelloPretty);
    oracle::expect_python_json(compact, oracle::JsonCheck::compact_exact);
    oracle::expect_python_json(pretty, oracle::JsonCheck::pretty_exact);
}

TEST(JsonMessageRecord, WorkedExampleFromTheParser) {
    // The parser is given only the source name; kind, key and index describe where the message
    // came from and are filled in by the caller.
    ParsedMessage message = parse_message(ParserLimits{}, "Subject: Hello\r\n\r\nHi\r\n", "stdin");
    message.provenance.kind = "stdin";
    message.provenance.key = "stdin";
    message.provenance.index = 1;
    EXPECT_EQ(json_of(message, no_digests(false)), kHelloCompact);
    EXPECT_EQ(json_of(message, no_digests(true)), kHelloPretty);

    ReportOptions with_digests;
    with_digests.pretty_json = false;
    const std::string json = json_of(message, with_digests);
    // The expected digest covers the complete raw message, headers included, and its place is
    // between raw_size and part_count.
    EXPECT_HOLDS(json, "\"raw_size\":22,\"raw_sha256\":\"" + sha256_hex(message.raw) + "\",\"part_count\"");
    oracle::expect_python_json(json, oracle::JsonCheck::compact_exact);
}

TEST(JsonMessageRecord, EmptySourceIsReportedAsStdin) {
    ParsedMessage message = hello_message();
    // Only the source is cleared. The fragment includes the start of source_kind, so it cannot
    // match the kind or the key, which also read stdin.
    message.provenance.source.clear();
    EXPECT_HOLDS(json_of(message, no_digests(false)), R"("source":"stdin","source_kind")");
}

TEST(JsonMessageRecord, OptionalMembersAppearExactlyWhenAsked) {
    ParsedMessage message = hello_message();
    // These strings are not real digests; finding them unchanged in the output shows that the
    // writer prints the stored fields and does not hash again. decoded_sha256 is left unset and
    // still appears, as an empty string.
    message.raw_sha256 = "ab12";
    message.root.raw_sha256 = "cd34";
    message.headers[0].raw_value = "=?utf-8?q?Hello?=";

    ReportOptions options;
    options.pretty_json = false;
    options.raw_headers = true;
    options.body_preview = true;
    // The limit counts bytes of the text before escaping: 3 bytes of "Hi" CR LF keep the CR and
    // drop the LF, although the escaped preview is six characters long.
    options.preview_bytes = 3;
    const std::string json = json_of(message, options);
    EXPECT_HOLDS(json, R"("raw_size":22,"raw_sha256":"ab12","part_count":1)");
    EXPECT_HOLDS(json, R"("decoded_size":4,"raw_sha256":"cd34","decoded_sha256":"","attachment")");
    EXPECT_HOLDS(json, R"({"name":"Subject","value":"Hello","raw_value":"=?utf-8?q?Hello?="})");
    // The preview is terminal-safe text, then JSON-escaped: CR reaches the
    // report as an escaped backslash followed by x0D.
    EXPECT_HOLDS(json, R"("warnings":[],"preview":"Hi\\x0D","children":[])");

    // The message still holds its digests and raw value here, so their absence from this record is
    // due to the options alone.
    const std::string plain = json_of(message, no_digests(false));
    EXPECT_LACKS(plain, "sha256");
    EXPECT_LACKS(plain, "raw_value");
    EXPECT_LACKS(plain, "preview");
    // A compact record carries no newline of its own, so the test adds them to form one record per
    // line.
    oracle::expect_python_json(json + "\n" + plain + "\n", oracle::JsonCheck::lines);
}

// multipart/mixed 0 -> {1 text/plain, 2 message/rfc822 -> 2.1 multipart/alternative -> 2.1.1, 2.1.2},
// 3 image/png attachment
ParsedMessage nested_message() {
    ParsedMessage message = hello_message();
    message.provenance.source = "box";
    message.provenance.kind = "maildir";
    message.provenance.key = "new/\"quoted\"";
    message.provenance.index = 7;
    message.provenance.flags = {"S", "R"};
    message.provenance.metadata = {{"uid", "42"}, {"folder", "INBOX"}};
    message.warnings = {"first warning", "bad \xFF byte\x01"};
    message.headers.push_back({"Content-Type", "multipart/mixed; boundary=b", "multipart/mixed; boundary=b"});
    MimePart& root = message.root;
    root.content_type.value = "multipart/mixed";
    root.raw = {0, 0, 22};
    root.decoded = {};

    MimePart text("1");
    text.content_type.value = "text/plain";
    text.charset = "UTF-8";
    text.text = "caf\xC3\xA9";
    // The length is 5 because the accented letter takes two bytes in UTF-8.
    text.raw = {0, 0, 5};
    text.decoded = {0, 0, 5};

    MimePart embedded("2");
    embedded.content_type.value = "message/rfc822";
    embedded.disposition = "inline";
    MimePart alternative("2.1");
    alternative.content_type.value = "multipart/alternative";
    alternative.malformed = true;
    alternative.warnings = {"Multipart boundary not closed"};
    MimePart plain("2.1.1");
    MimePart calendar("2.1.2");
    calendar.content_type.value = "text/calendar";
    calendar.transfer_encoding = "base64";
    calendar.decode_truncated = true;
    // The tree is put together from the leaves up. Each part must have its children before it is
    // moved into its parent, because the local variable no longer holds the part afterwards.
    alternative.children.push_back(std::move(plain));
    alternative.children.push_back(std::move(calendar));
    embedded.children.push_back(std::move(alternative));

    MimePart image("3");
    image.content_type.value = "image/png";
    image.disposition = "attachment";
    image.filename = "a<b>.png";
    image.raw = {0, 1, 8};
    image.decoded = {1, 0, 6};

    root.children.push_back(std::move(text));
    root.children.push_back(std::move(embedded));
    root.children.push_back(std::move(image));
    return message;
}

TEST(JsonMessageRecord, NestedTreeFollowsTheLayoutAndPredicates) {
    const ParsedMessage message = nested_message();
    ReportOptions options;
    options.body_preview = true;
    const std::string pretty = json_of(message, options);
    options.pretty_json = false;
    const std::string compact = json_of(message, options);
    oracle::expect_python_json(pretty, oracle::JsonCheck::pretty_exact);
    oracle::expect_python_json(compact, oracle::JsonCheck::compact_exact);

    // Line breaks inside values are escaped in JSON, so a compact record always fits on one line.
    EXPECT_LACKS(compact, "\n");
    EXPECT_EQ(compact.back(), '}');
    ASSERT_GE(pretty.size(), 2u);
    EXPECT_EQ(pretty.substr(pretty.size() - 2), "}\n");

    // The seven parts are 0, 1, 2, 2.1, 2.1.1, 2.1.2 and 3. Only part 3 is an attachment; the
    // inline disposition of part 2 does not count.
    EXPECT_HOLDS(compact, R"("part_count":7,"attachment_count":1)");
    EXPECT_HOLDS(compact, R"("source_key":"new/\"quoted\"","source_index":7,"source_flags":["S","R"])");
    EXPECT_HOLDS(compact, R"("source_metadata":[{"name":"uid","value":"42"},{"name":"folder","value":"INBOX"}])");
    EXPECT_HOLDS(compact, "\"warnings\":[\"first warning\",\"bad \xEF\xBF\xBD byte\\u0001\"]");
    EXPECT_HOLDS(compact, R"("id":"2","mime_type":"message/rfc822")");
    // nested_message sets none of these flags. inline follows from the disposition and
    // embedded_message from the type message/rfc822, just as calendar follows from text/calendar
    // below.
    EXPECT_HOLDS(compact, R"("attachment":false,"inline":true,"embedded_message":true,"calendar":false)");
    EXPECT_HOLDS(compact, R"("filename":"a<b>.png","raw_size":8,"decoded_size":6)");
    EXPECT_HOLDS(compact, R"("calendar":true,"malformed":false,"decode_truncated":true)");
    EXPECT_HOLDS(compact, "\"preview\":\"caf\xC3\xA9\"");
    EXPECT_HOLDS(compact, R"("id":"3","mime_type":"image/png")");

    // Each generation of parts is indented four spaces deeper than its parent.
    EXPECT_HOLDS(pretty, "\n  \"root\": {\n    \"id\": \"0\"");
    EXPECT_HOLDS(pretty, "\n      {\n        \"id\": \"1\"");
    EXPECT_HOLDS(pretty, "\n          {\n            \"id\": \"2.1\"");
    EXPECT_HOLDS(pretty, "\n              {\n                \"id\": \"2.1.2\"");
    EXPECT_HOLDS(pretty, "\"warnings\": [\n    \"first warning\",\n    \"bad");
    EXPECT_HOLDS(pretty, "\"source_metadata\": [\n    {\n      \"name\": \"uid\",\n      \"value\": \"42\"\n    },");
}

// The writer walks the tree without recursion, so a tree as deep as the user's
// nesting limit allows cannot exhaust the stack.
TEST(JsonMessageRecord, VeryDeepTreeIsWrittenCompletely) {
    ParsedMessage message = hello_message();
    constexpr int depth = 100000;
    // The pointer stays valid because each node gets exactly one child, so no list grows again
    // after the address of its last element has been taken.
    MimePart* node = &message.root;
    for (int i = 0; i < depth; ++i) {
        node->content_type.value = "message/rfc822";
        node->children.emplace_back("x");
        node = &node->children.back();
    }
    // The compact layout keeps the output manageable: at four more spaces per generation, the
    // deepest pretty lines would start with about 400000 spaces.
    ReportOptions options = no_digests(false);
    const std::string compact = json_of(message, options);
    std::size_t opened = 0;
    for (std::size_t at = compact.find("\"children\":["); at != std::string::npos;
         at = compact.find("\"children\":[", at + 1)) {
        ++opened;
    }
    // The chain has the root and 100000 descendants, and each part writes one children list, the
    // innermost an empty one.
    EXPECT_EQ(opened, static_cast<std::size_t>(depth) + 1);
    // The innermost part closes its empty list and itself, each ancestor then adds ]} and the
    // record a last brace. With a depth of 2 the text would end in "children":[]}]}]}}.
    std::string closing = "\"children\":[]}";
    for (int i = 0; i < depth; ++i) closing += "]}";
    EXPECT_TRUE(compact.ends_with(closing + "}"));
}

}  // namespace
}  // namespace tarnwick
