/*
 * Pins the exact text of the XML report by comparing it with literal strings. The tests fill a
 * ParsedMessage or MessageAnalysis, or take a ready one from a helper, let xml_of,
 * write_xml_analysis or write_xml_part turn it into text, and compare the whole text or a telling
 * piece of it. The writers put out fragments without an XML declaration, so kXmlDeclaration is put
 * in front before the text goes to expect_xmllint. The last argument of a writer is the nesting
 * level, and each level stands for two spaces of indentation. A change to any element, attribute,
 * their order or the spacing therefore has to be made in these strings too.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "format_support.h"
#include "report/detail/records.h"

namespace tarnwick {
namespace {

using namespace formats_test;

// The report of note_message() at level 0 with digests off, so it has no raw-sha256 or
// decoded-sha256 lines. Empty values keep their element, as source-envelope, disposition and
// filename show. The body is 82 bytes as sent and 73 once decoded, so a mix-up of the two sizes
// would show.
const char* const kNoteXml =
    "<message source-index=\"1\" source-kind=\"eml\" raw-size=\"287\" part-count=\"1\" attachment-count=\"0\">\n"
    "  <source>note.eml</source>\n"
    "  <source-key>note.eml</source-key>\n"
    "  <source-envelope></source-envelope>\n"
    "  <headers>\n"
    "    <header name=\"Subject\"><value>Quarterly figures</value></header>\n"
    "    <header name=\"From\"><value>Billing Office</value></header>\n"
    "    <header name=\"Date\"><value>7 Dec 2026 09:30:00 +0000</value></header>\n"
    "    <header name=\"X-Priority\"><value>3</value></header>\n"
    "    <header name=\"MIME-Version\"><value>1.0</value></header>\n"
    "    <header name=\"Content-Type\"><value>text/plain; charset=utf-8</value></header>\n"
    "    <header name=\"Content-Transfer-Encoding\"><value>quoted-printable</value></header>\n"
    "  </headers>\n"
    "  <part id=\"0\" mime-type=\"text/plain\" raw-size=\"82\" decoded-size=\"73\" decode-truncated=\"false\" "
    "attachment=\"false\" inline=\"false\" malformed=\"false\">\n"
    "    <transfer-encoding>quoted-printable</transfer-encoding>\n"
    "    <charset>utf-8</charset>\n"
    "    <disposition></disposition>\n"
    "    <filename></filename>\n"
    "  </part>\n"
    "</message>\n";

// Every line of `text` with `spaces` more spaces in front.
std::string indented(const std::string& text, std::size_t spaces) {
    std::string out;
    std::istringstream lines(text);
    // getline drops each line's newline, so it is added back here. A last line without one would
    // gain it, and an empty text stays empty.
    for (std::string line; std::getline(lines, line);) out += std::string(spaces, ' ') + line + "\n";
    return out;
}

// Writes one message at levels 0 and 1 and expects the second text to be the first moved two
// spaces to the right, so the level may change nothing but indentation. That holds only because no
// value in this message spans several lines: added spaces inside a value would change it.
TEST(XmlReport, NoteMessageIsWrittenByteForByteAtBothLevels) {
    const ParsedMessage message = note_message();
    const std::string single = xml_of(message, no_digests(), nullptr, 0);
    EXPECT_EQ(single, kNoteXml);
    expect_xmllint(std::string(kXmlDeclaration) + single);

    const std::string nested = xml_of(message, no_digests(), nullptr, 1);
    EXPECT_EQ(nested, indented(kNoteXml, 2));
    // The wrapper element stands at level 0, which makes the level 1 fragment its properly
    // indented child.
    expect_xmllint(std::string(kXmlDeclaration) + "<tarnwick-results>\n" + nested + "</tarnwick-results>\n");
}

// Builds a three-part tree by hand and turns on raw headers and previews. Nothing here sets the
// digest options, yet the expected text has digest elements, so a default ReportOptions writes
// them.
TEST(XmlReport, OptionalElementsFollowTheOptions) {
    ParsedMessage message;
    message.provenance.kind = "stdin";
    message.raw_size = 10;
    message.raw_sha256 = std::string(64, 'a');
    message.provenance.metadata = {{"uid", "42"}};
    // The second string comes out as raw-value and the third as value. Markup characters and
    // quotes become entities in both, while the \x01 is missing from the expected value because
    // XML 1.0 has no way to write that character.
    message.headers = {{"Subject", "=?utf-8?q?A_<b>?=", "A <b> & \"c\"\x01"}};
    MimePart& root = message.root;
    root.content_type.value = "multipart/mixed";
    root.warnings = {"Missing closing boundary"};
    MimePart text("1");
    text.content_type.value = "text/plain";
    text.text = "line one\r\nline two";
    // Only the last number of each triple reaches the report, as raw-size 20 and decoded-size 8.
    // The sizes are copied, not measured: the text above has 18 characters.
    text.raw = {0, 0, 20};
    text.decoded = {1, 0, 8};
    text.raw_sha256 = std::string(64, 'b');
    text.decode_truncated = true;
    // This part has no text, so its preview element is written but empty. It is also the only part
    // here with both digests set; the others show that a missing digest leaves an empty element.
    MimePart image("2");
    image.content_type.value = "image/png";
    image.raw_sha256 = std::string(64, 'c');
    image.decoded_sha256 = std::string(64, 'd');
    root.children = {text, image};

    ReportOptions options;
    options.raw_headers = true;
    options.body_preview = true;
    // The limit counts bytes of the text before escaping: "line one" is 8, CR LF makes 10, and
    // "li" fills the 12. The CR is then shown as the four characters \x0D, which do not count
    // against the limit, and the LF stays a real line break.
    options.preview_bytes = 12;
    const std::string xml = xml_of(message, options, nullptr, 0);
    // Child parts stand inside their parent's element, after its own details and warnings, one
    // level further in. The part-count of 3 includes the multipart root. Warning and
    // source-metadata elements appear only where there is something to put in them, unlike the
    // empty filename or charset.
    const std::string expected =
        "<message source-index=\"1\" source-kind=\"stdin\" raw-size=\"10\" part-count=\"3\" attachment-count=\"0\">\n"
        "  <source></source>\n"
        "  <source-key></source-key>\n"
        "  <source-envelope></source-envelope>\n"
        "  <source-metadata>\n"
        "    <item name=\"uid\">42</item>\n"
        "  </source-metadata>\n"
        "  <raw-sha256>" + std::string(64, 'a') + "</raw-sha256>\n"
        "  <headers>\n"
        "    <header name=\"Subject\"><value>A &lt;b&gt; &amp; &quot;c&quot;</value>"
        "<raw-value>=?utf-8?q?A_&lt;b&gt;?=</raw-value></header>\n"
        "  </headers>\n"
        "  <part id=\"0\" mime-type=\"multipart/mixed\" raw-size=\"0\" decoded-size=\"0\" decode-truncated=\"false\" "
        "attachment=\"false\" inline=\"false\" malformed=\"false\">\n"
        "    <transfer-encoding>7bit</transfer-encoding>\n"
        "    <charset></charset>\n"
        "    <disposition></disposition>\n"
        "    <filename></filename>\n"
        "    <raw-sha256></raw-sha256>\n"
        "    <decoded-sha256></decoded-sha256>\n"
        "    <preview></preview>\n"
        "    <warning>Missing closing boundary</warning>\n"
        "    <part id=\"1\" mime-type=\"text/plain\" raw-size=\"20\" decoded-size=\"8\" decode-truncated=\"true\" "
        "attachment=\"false\" inline=\"false\" malformed=\"false\">\n"
        "      <transfer-encoding>7bit</transfer-encoding>\n"
        "      <charset></charset>\n"
        "      <disposition></disposition>\n"
        "      <filename></filename>\n"
        "      <raw-sha256>" + std::string(64, 'b') + "</raw-sha256>\n"
        "      <decoded-sha256></decoded-sha256>\n"
        "      <preview>line one\\x0D\nli</preview>\n"
        "    </part>\n"
        "    <part id=\"2\" mime-type=\"image/png\" raw-size=\"0\" decoded-size=\"0\" decode-truncated=\"false\" "
        "attachment=\"false\" inline=\"false\" malformed=\"false\">\n"
        "      <transfer-encoding>7bit</transfer-encoding>\n"
        "      <charset></charset>\n"
        "      <disposition></disposition>\n"
        "      <filename></filename>\n"
        "      <raw-sha256>" + std::string(64, 'c') + "</raw-sha256>\n"
        "      <decoded-sha256>" + std::string(64, 'd') + "</decoded-sha256>\n"
        "      <preview></preview>\n"
        "    </part>\n"
        "  </part>\n"
        "</message>\n";
    EXPECT_EQ(xml, expected);
    expect_xmllint(std::string(kXmlDeclaration) + xml);
}

// Line breaks and tabs would not survive an XML reader as literal bytes in
// an attribute (each becomes a space) or CR in text (it becomes LF).
TEST(XmlReport, LineBreaksAndTabsReadBackUnchanged) {
    ParsedMessage message;
    // The name is written as an attribute and the value as element text, so this one pair covers
    // both sets of escaping rules.
    message.provenance.metadata = {{"n\tm\r\n", "v\r\nw\tx\ny"}};
    message.headers = {{"X-Break", "", "a\r\nb\tc"}};
    const std::string xml = xml_of(message, no_digests(), nullptr, 0);
    // In the attribute the tab, CR and LF all become character references. In the text only the CR
    // does, since a reader leaves tabs and LF in text alone.
    EXPECT_HOLDS(xml, "<item name=\"n&#9;m&#13;&#10;\">v&#13;\nw\tx\ny</item>\n");
    EXPECT_HOLDS(xml, "<header name=\"X-Break\"><value>a&#13;\nb\tc</value></header>\n");
    expect_xmllint(std::string(kXmlDeclaration) + xml);
    // Parses the report and compares the values read back with the originals, which matching the
    // escaped text cannot prove. The doubled backslashes reach Python as \t, \r and \n escapes
    // inside its own string literals.
    expect_python(xml,
                  "root = ET.fromstring(data)\n"
                  "item = root.find('source-metadata/item')\n"
                  "assert item.get('name') == 'n\\tm\\r\\n', repr(item.get('name'))\n"
                  "assert item.text == 'v\\r\\nw\\tx\\ny', repr(item.text)\n"
                  "assert root.find('headers/header/value').text == 'a\\r\\nb\\tc'\n");
}

// An empty header list still gives an opening and a closing tag on their own lines, whereas
// source-metadata is left out altogether when it has no items.
TEST(XmlReport, MessageWithoutHeadersStillWritesTheHeadersElement) {
    ParsedMessage message;
    const std::string xml = xml_of(message, no_digests(), nullptr, 0);
    EXPECT_HOLDS(xml, "\n  <headers>\n  </headers>\n");
    expect_xmllint(std::string(kXmlDeclaration) + xml);
}

// A small analysis with authentication, written at level 1 inside a message
// at level 0: every element, attribute and level of the analysis tree.
TEST(XmlReport, AnalysisElementsAndAttributes) {
    const MessageAnalysis analysis = sample_analysis();
    std::ostringstream out;
    write_xml_analysis(out, analysis, 1);
    // Text formats differ between similar elements and are pinned as they are: an authentication
    // property is a self-closed tag with a value attribute, a calendar property holds its value as
    // text. The secure-mail element has no children here but still gets separate opening and
    // closing tags. The evidence-source attribute keeps results reported by the message apart from
    // those worked out locally.
    const std::string expected =
        "  <analysis html-links=\"1\" html-images=\"1\" calendar-events=\"1\" regex-truncated=\"true\">\n"
        "    <warning>Regex extraction reached a configured input, match, or execution-step limit</warning>\n"
        "    <authentication dns-queries=\"2\">\n"
        "      <authentication-results evidence-source=\"reported-untrusted\" authserv-id=\"mx.example\" "
        "version=\"1\">\n"
        "        <raw>mx.example 1; spf=pass</raw>\n"
        "        <method name=\"spf\" version=\"\" result=\"pass\" reason=\"\">\n"
        "          <property name=\"smtp.mailfrom\" value=\"a@b\"/>\n"
        "          <raw>spf=pass</raw>\n"
        "        </method>\n"
        "      </authentication-results>\n"
        "      <received-spf evidence-source=\"reported-untrusted\" result=\"pass\" receiver=\"\" "
        "client-ip=\"192.0.2.1\" envelope-from=\"\" helo=\"\" mechanism=\"\">\n"
        "        <comment>ok</comment>\n"
        "        <problem></problem>\n"
        "        <property name=\"client-ip\" value=\"192.0.2.1\"/>\n"
        "        <raw>pass (ok) client-ip=192.0.2.1</raw>\n"
        "      </received-spf>\n"
        "      <dkim evidence-source=\"local-verification\" result=\"pass\" domain=\"example.com\" selector=\"s1\" "
        "identity=\"\" algorithm=\"rsa-sha256\" header-canonicalization=\"relaxed\" body-canonicalization=\"simple\" "
        "query-name=\"s1._domainkey.example.com\" body-hash-match=\"true\" signature-verified=\"true\" "
        "key-type=\"rsa\" key-bits=\"2048\">\n"
        "        <reason>Signature verified</reason>\n"
        "        <signed-header>from</signed-header>\n"
        "      </dkim>\n"
        "      <dmarc evidence-source=\"local-evaluation\" result=\"pass\" author-domain=\"\" policy-domain=\"\" "
        "organizational-domain=\"\" policy-source=\"\" policy=\"none\" dkim-alignment=\"relaxed\" "
        "spf-alignment=\"relaxed\" dkim-aligned=\"true\" spf-aligned=\"false\">\n"
        "        <reason></reason>\n"
        "        <aligned-dkim-domain>example.com</aligned-dkim-domain>\n"
        "      </dmarc>\n"
        "      <secure-mail part-id=\"3\" family=\"smime\" operation=\"signed\" "
        "mime-type=\"application/pkcs7-signature\" protocol=\"\" smime-type=\"\" detached-signature=\"true\" "
        "encrypted=\"false\">\n"
        "      </secure-mail>\n"
        "    </authentication>\n"
        "    <html-part id=\"1\" truncated=\"false\">\n"
        "      <text>Hello</text>\n"
        "      <link tag=\"a\" attribute=\"href\" target=\"https://a.example/\" alternate-text=\"tip\"/>\n"
        "      <image target=\"cid:x\" alternate-text=\"logo\"/>\n"
        "      <css-match selector=\"p.x\" tag=\"p\"><text>Hi</text></css-match>\n"
        "    </html-part>\n"
        "    <calendar-part id=\"2\" method=\"REQUEST\" event-count=\"1\">\n"
        "      <property component=\"vcalendar/vevent\" name=\"summary\">Q&amp;A</property>\n"
        "    </calendar-part>\n"
        "    <regex-match pattern=\"a+\" scope=\"header\" part-id=\"\" header-name=\"Subject\" offset=\"3\" "
        "length=\"2\">aa</regex-match>\n"
        "  </analysis>\n";
    EXPECT_EQ(out.str(), expected);
    // The r element takes the place of the level 0 parent, so the level 1 text is checked as a
    // child.
    expect_xmllint(std::string(kXmlDeclaration) + "<r>\n" + out.str() + "</r>\n");
}

// An analysis on which no authentication ran has no authentication element;
// once it ran, the dmarc element is always there, at its initial values when
// DMARC was not evaluated.
TEST(XmlReport, AuthenticationElementFollowsTheEnabledFlag) {
    MessageAnalysis analysis;
    std::ostringstream off;
    write_xml_analysis(off, analysis, 0);
    EXPECT_EQ(off.str(),
              "<analysis html-links=\"0\" html-images=\"0\" calendar-events=\"0\" regex-truncated=\"false\">\n"
              "</analysis>\n");

    // Only this flag changes between the two runs, so the authentication block is the whole
    // difference between the two expected texts.
    analysis.authentication_enabled = true;
    std::ostringstream on;
    write_xml_analysis(on, analysis, 0);
    EXPECT_EQ(on.str(),
              "<analysis html-links=\"0\" html-images=\"0\" calendar-events=\"0\" regex-truncated=\"false\">\n"
              "  <authentication dns-queries=\"0\">\n"
              "    <dmarc evidence-source=\"local-evaluation\" result=\"not-checked\" author-domain=\"\" "
              "policy-domain=\"\" organizational-domain=\"\" policy-source=\"\" policy=\"none\" "
              "dkim-alignment=\"relaxed\" spf-alignment=\"relaxed\" dkim-aligned=\"false\" spf-aligned=\"false\">\n"
              "      <reason></reason>\n"
              "    </dmarc>\n"
              "  </authentication>\n"
              "</analysis>\n");
}

// Each level of a deep tree stands one step further in, and every part is
// closed at its own level on the way back out.
TEST(XmlReport, DeepTreeNestsOneLevelPerGeneration) {
    constexpr std::size_t kDepth = 1000;
    ParsedMessage message;
    // Walks down while building: each step adds one child and moves to it. The pointer stays valid
    // because every children vector receives a single element and is not grown again. Ids gain
    // ".1" per step, so the root's "0" is followed by "0.1" and "0.1.1".
    MimePart* part = &message.root;
    for (std::size_t i = 0; i < kDepth; ++i) {
        part->content_type.value = "multipart/mixed";
        part->children.emplace_back(part->id + ".1");
        part = &part->children.back();
    }
    std::ostringstream out;
    write_xml_part(out, message.root, no_digests(), 0);
    const std::string xml = out.str();
    // The root is at level 0 and the loop adds 1000 generations, so the deepest part closes behind
    // 2000 spaces and its parent behind 1998.
    const std::string deepest_close = std::string(2 * kDepth, ' ') + "</part>\n";
    // The leading newline ties the match to the start of a line. Without it, the spaces could be
    // the tail of a longer run and too deep an indentation would pass.
    EXPECT_HOLDS(xml, "\n" + deepest_close + std::string(2 * (kDepth - 1), ' ') + "</part>\n");
    EXPECT_TRUE(xml.ends_with("\n</part>\n"));
}

}  // namespace
}  // namespace tarnwick
