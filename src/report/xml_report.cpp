// The XML report: one line-oriented, indented `message` element per parsed
// message, with its part tree and, when one was built, its analysis. Every
// value from the mail goes through escape_xml; the declaration, the results
// root and the error element belong to the report framing.

#include <span>
#include <utility>
#include <vector>

#include "report/detail/field_lists.h"
#include "report/detail/records.h"
#include "report/detail/report_buffer.h"

namespace tarnwick {
namespace {

using report_detail::ReportBuffer;

// escape_xml keeps TAB, LF and CR as they are, but an XML reader would not
// give them back: it turns each of them into a space inside an attribute
// value and a CR into a LF inside text. Character references survive, so a
// value reads back as the mail held it.
void append_xml_value(std::string& out, std::string_view text, bool attribute) {
    // Remembers where this value begins, so that only its own bytes are rewritten and the line
    // feeds already in out stay as they are.
    const std::size_t start = out.size();
    // Escaping has to come before the references are put in; the other way round the & of &#9;
    // would itself be escaped.
    append_xml_escaped(out, text);
    const std::string_view breaks = attribute ? std::string_view("\t\n\r") : std::string_view("\r");
    std::size_t at = out.find_first_of(breaks, start);
    if (at == std::string::npos) return;
    // Rewrites from the first hit on: the rest is copied to tail and out is cut back to at. For
    // the attribute value a, TAB, b, tail holds TAB and b; the loop appends &#9; and sets done to
    // 1, and the last append adds b.
    std::string tail = out.substr(at);
    out.resize(at);
    std::size_t done = 0;
    for (std::size_t hit = tail.find_first_of(breaks); hit != std::string::npos;
         hit = tail.find_first_of(breaks, done)) {
        out.append(tail, done, hit - done);
        out.append(tail[hit] == '\t' ? "&#9;" : tail[hit] == '\n' ? "&#10;" : "&#13;");
        done = hit + 1;
    }
    // When the value ends in a replaced byte, done equals the size of tail; append() accepts that
    // and adds nothing.
    out.append(tail, done, std::string::npos);
}

// Writes markup piece by piece. It keeps no stack of open elements, so the caller must close what
// it opens, in the right order and at the same level. A start tag is begin(), then the attributes,
// then end_start_tag(), self_close() or a bare closing bracket. Names go out as given and must be
// valid XML names; text values are escaped here.
class XmlLines {
public:
    explicit XmlLines(ReportBuffer& buffer) : buf(buffer) {}

    void indent(std::uint64_t level) { buf.spaces(level * 2); }
    // "<name" at the start of a line at `level`; attributes follow.
    void begin(std::uint64_t level, std::string_view name) {
        indent(level);
        open(name);
    }
    void open(std::string_view name) {
        buf.raw('<');
        buf.raw(name);
    }
    void attribute(std::string_view name, std::string_view value) {
        buf.raw(' ');
        buf.raw(name);
        buf.raw("=\"");
        append_xml_value(buf.text, value, true);
        buf.raw('"');
    }
    void attribute(std::string_view name, std::uint64_t value) {
        buf.raw(' ');
        buf.raw(name);
        buf.raw("=\"");
        buf.number(value);
        buf.raw('"');
    }
    void attribute(std::string_view name, bool value) {
        // The explicit string_view is needed to reach the text overload, since the one for const
        // char* is deleted.
        attribute(name, value ? std::string_view("true") : std::string_view("false"));
    }
    // Without this a string literal would pick the bool overload, because pointer to bool is a
    // built-in conversion and string_view a user-defined one, and the attribute would read true.
    // Callers have to pass a string_view.
    void attribute(std::string_view name, const char* value) = delete;
    void end_start_tag() { buf.raw(">\n"); }
    void self_close() { buf.raw("/>\n"); }
    // <name>value</name> within a line.
    void inline_element(std::string_view name, std::string_view value) {
        open(name);
        buf.raw('>');
        append_xml_value(buf.text, value, false);
        close(name);
    }
    void close(std::string_view name) {
        buf.raw("</");
        buf.raw(name);
        buf.raw('>');
    }
    // A whole line holding one text element; written also when empty.
    void text_element(std::uint64_t level, std::string_view name, std::string_view value) {
        indent(level);
        inline_element(name, value);
        buf.raw('\n');
    }
    void text_elements(std::uint64_t level, std::string_view name, const std::vector<std::string>& values) {
        for (const std::string& value : values) text_element(level, name, value);
    }
    void end_tag(std::uint64_t level, std::string_view name) {
        indent(level);
        close(name);
        buf.raw('\n');
    }

    // Public because write_element() and the field functions also write through it directly. It is
    // a reference, so the ReportBuffer must outlive this object.
    ReportBuffer& buf;
};

// Writes the start tag and the part's own details but no end tag. write_parts() adds that on the
// way out of the part, so child parts end up nested inside, after the details.
void open_part(XmlLines& xml, const MimePart& part, const ReportOptions& options, std::uint64_t level) {
    xml.begin(level, "part");
    xml.attribute("id", part.id);
    xml.attribute("mime-type", part.content_type.value);
    xml.attribute("raw-size", part.raw.length);
    xml.attribute("decoded-size", part.decoded.length);
    xml.attribute("decode-truncated", part.decode_truncated);
    xml.attribute("attachment", is_attachment(part));
    xml.attribute("inline", is_inline(part));
    xml.attribute("malformed", part.malformed);
    xml.end_start_tag();
    const std::uint64_t inner = level + 1;
    xml.text_element(inner, "transfer-encoding", part.transfer_encoding);
    xml.text_element(inner, "charset", part.charset);
    xml.text_element(inner, "disposition", part.disposition);
    xml.text_element(inner, "filename", part.filename);
    if (options.include_digests) {
        xml.text_element(inner, "raw-sha256", part.raw_sha256);
        xml.text_element(inner, "decoded-sha256", part.decoded_sha256);
    }
    // With the option on, the element is written for each part; it is empty for a part that is not
    // text or for a limit of 0.
    if (options.body_preview) xml.text_element(inner, "preview", part_preview_text(part, options.preview_bytes));
    xml.text_elements(inner, "warning", part.warnings);
}

// The first callback opens a part, the second closes it. Both add depth to the same level, so an
// end tag lines up with its start tag. With root at level 1, a child part has its tags at level 2
// and its details at level 3.
void write_parts(XmlLines& xml, const MimePart& root, const ReportOptions& options, std::uint64_t level) {
    walk_mime_tree(
        root,
        [&](const MimePart& part, std::size_t depth, std::size_t) { open_part(xml, part, options, level + depth); },
        [&](const MimePart&, std::size_t depth) { xml.end_tag(level + depth, "part"); });
}

// ---- The analysis and authentication elements, described as data ----
// An element is its name, its attributes and what it holds: lines of child
// elements one level in (then an end tag of its own), nothing (a
// self-closing tag), or text within its own line.
enum class XmlBody { lines, empty, inline_ };

// One attribute or one piece of content: a name and the function that writes it. write is a plain
// function pointer, so the lambdas given to it cannot capture; what they need comes as a template
// argument or a parameter. The name is handed to the function on each call, and fields that have
// no use for one leave it empty.
template <class Object>
struct XmlField {
    std::string_view name;
    void (*write)(XmlLines& xml, std::string_view name, std::uint64_t level, const Object& object);
};

// The spans do not own their fields. They must refer to arrays that live as long as the element,
// as the constexpr arrays at namespace scope do.
template <class Object>
struct XmlElement {
    std::string_view name;
    XmlBody body;
    std::span<const XmlField<Object>> attributes;
    std::span<const XmlField<Object>> content;
};

// Turns a description into output: the attributes in table order, then the content as body asks.
// child() and children() call back into it, so the nesting of the output follows the nesting of
// the tables. For a lines element at level 2, the content is written at level 3 and the end tag at
// level 2 again.
template <class Object>
void write_element(XmlLines& xml, std::uint64_t level, const Object& object, const XmlElement<Object>& element) {
    xml.begin(level, element.name);
    for (const XmlField<Object>& field : element.attributes) field.write(xml, field.name, level, object);
    switch (element.body) {
        case XmlBody::empty:
            // The content span is not looked at here, so a field listed there would not be
            // written.
            xml.self_close();
            return;
        case XmlBody::inline_:
            xml.buf.raw('>');
            // The element stays on one line, so its content must come from inline_text() or
            // inline_value(). The fields for whole lines would add an indent and a line feed to
            // the text.
            for (const XmlField<Object>& field : element.content) field.write(xml, field.name, level, object);
            xml.close(element.name);
            xml.buf.raw('\n');
            return;
        case XmlBody::lines:
            xml.end_start_tag();
            for (const XmlField<Object>& field : element.content) field.write(xml, field.name, level + 1, object);
            xml.end_tag(level, element.name);
            return;
    }
}

using report_detail::ObjectOf;

// An attribute holding the member's value.
template <auto Member>
constexpr XmlField<ObjectOf<Member>> attr(std::string_view name) {
    // Member is a template argument, so the lambda captures nothing and converts to the function
    // pointer. The type of the member picks the attribute() overload: text, number or bool.
    return {name, [](XmlLines& xml, std::string_view key, std::uint64_t, const ObjectOf<Member>& object) {
                xml.attribute(key, object.*Member);
            }};
}
// A line holding one text element, written also when empty.
template <auto Member>
constexpr XmlField<ObjectOf<Member>> text(std::string_view name) {
    return {name, [](XmlLines& xml, std::string_view key, std::uint64_t level, const ObjectOf<Member>& object) {
                xml.text_element(level, key, object.*Member);
            }};
}
// One such line for each string of a list.
template <auto Member>
constexpr XmlField<ObjectOf<Member>> texts(std::string_view name) {
    return {name, [](XmlLines& xml, std::string_view key, std::uint64_t level, const ObjectOf<Member>& object) {
                xml.text_elements(level, key, object.*Member);
            }};
}
// Inline content: an element of its own, or the bare value.
template <auto Member>
constexpr XmlField<ObjectOf<Member>> inline_text(std::string_view name) {
    return {name, [](XmlLines& xml, std::string_view key, std::uint64_t, const ObjectOf<Member>& object) {
                xml.inline_element(key, object.*Member);
            }};
}
template <auto Member>
constexpr XmlField<ObjectOf<Member>> inline_value() {
    // Puts the value straight between the tags of the enclosing element, where inline_text() would
    // wrap it in an element of its own.
    return {"", [](XmlLines& xml, std::string_view, std::uint64_t, const ObjectOf<Member>& object) {
                append_xml_value(xml.buf.text, object.*Member, false);
            }};
}
// Name/value pairs, each a self-closing <property name= value=/>.
template <auto Member>
constexpr XmlField<ObjectOf<Member>> properties() {
    // The name of a pair is written as an attribute value and not as an element name, so a name
    // that would not be valid in XML cannot break the markup.
    return {"property", [](XmlLines& xml, std::string_view key, std::uint64_t level, const ObjectOf<Member>& object) {
                for (const NameValue& property : object.*Member) {
                    xml.begin(level, key);
                    xml.attribute("name", property.name);
                    xml.attribute("value", property.value);
                    xml.self_close();
                }
            }};
}
// A child element for the member's object, or one for each of a list's.
template <auto Member, const auto& Element>
constexpr XmlField<ObjectOf<Member>> child() {
    // level is already that of the child: write_element() raised it on entering the parent's
    // content.
    return {"", [](XmlLines& xml, std::string_view, std::uint64_t level, const ObjectOf<Member>& object) {
                write_element(xml, level, object.*Member, Element);
            }};
}
// Element refers to a constexpr description that must be defined before its use, so the tables
// below run from the innermost element outwards. An empty list writes nothing.
template <auto Member, const auto& Element>
constexpr XmlField<ObjectOf<Member>> children() {
    return {"", [](XmlLines& xml, std::string_view, std::uint64_t level, const ObjectOf<Member>& object) {
                for (const auto& item : object.*Member) write_element(xml, level, item, Element);
            }};
}

// The strings in these tables are the names that readers of the XML see. They are kept apart from
// the member names, so a member can be renamed without changing the output. The order of the
// entries is the order in the output.
constexpr XmlField<AuthMethodResult> kMethodAttributes[] = {
    attr<&AuthMethodResult::method>("name"),
    attr<&AuthMethodResult::version>("version"),
    attr<&AuthMethodResult::result>("result"),
    attr<&AuthMethodResult::reason>("reason"),
};
constexpr XmlField<AuthMethodResult> kMethodContent[] = {
    properties<&AuthMethodResult::properties>(),
    text<&AuthMethodResult::raw>("raw"),
};
constexpr XmlElement<AuthMethodResult> kMethod{"method", XmlBody::lines, kMethodAttributes, kMethodContent};

constexpr XmlField<AuthResultsHeader> kAuthResultsAttributes[] = {
    attr<&AuthResultsHeader::evidence_source>("evidence-source"),
    attr<&AuthResultsHeader::authserv_id>("authserv-id"),
    attr<&AuthResultsHeader::version>("version"),
};
constexpr XmlField<AuthResultsHeader> kAuthResultsContent[] = {
    text<&AuthResultsHeader::raw>("raw"),
    texts<&AuthResultsHeader::warnings>("warning"),
    children<&AuthResultsHeader::methods, kMethod>(),
};
constexpr XmlElement<AuthResultsHeader> kAuthResults{"authentication-results", XmlBody::lines,
                                                     kAuthResultsAttributes, kAuthResultsContent};

constexpr XmlField<ReceivedSpfRecord> kSpfAttributes[] = {
    attr<&ReceivedSpfRecord::evidence_source>("evidence-source"),
    attr<&ReceivedSpfRecord::result>("result"),
    attr<&ReceivedSpfRecord::receiver>("receiver"),
    attr<&ReceivedSpfRecord::client_ip>("client-ip"),
    attr<&ReceivedSpfRecord::envelope_from>("envelope-from"),
    attr<&ReceivedSpfRecord::helo>("helo"),
    attr<&ReceivedSpfRecord::mechanism>("mechanism"),
};
constexpr XmlField<ReceivedSpfRecord> kSpfContent[] = {
    text<&ReceivedSpfRecord::comment>("comment"),
    text<&ReceivedSpfRecord::problem>("problem"),
    properties<&ReceivedSpfRecord::properties>(),
    text<&ReceivedSpfRecord::raw>("raw"),
    texts<&ReceivedSpfRecord::warnings>("warning"),
};
constexpr XmlElement<ReceivedSpfRecord> kSpf{"received-spf", XmlBody::lines, kSpfAttributes, kSpfContent};

// Shows more than the text report, which leaves out the identity and the query name. key-bits is
// written at 0 too, where the text report drops the key.
constexpr XmlField<DkimSignatureResult> kDkimAttributes[] = {
    attr<&DkimSignatureResult::evidence_source>("evidence-source"),
    attr<&DkimSignatureResult::result>("result"),
    attr<&DkimSignatureResult::domain>("domain"),
    attr<&DkimSignatureResult::selector>("selector"),
    attr<&DkimSignatureResult::identity>("identity"),
    attr<&DkimSignatureResult::algorithm>("algorithm"),
    attr<&DkimSignatureResult::header_canonicalization>("header-canonicalization"),
    attr<&DkimSignatureResult::body_canonicalization>("body-canonicalization"),
    attr<&DkimSignatureResult::query_name>("query-name"),
    attr<&DkimSignatureResult::body_hash_match>("body-hash-match"),
    attr<&DkimSignatureResult::signature_verified>("signature-verified"),
    attr<&DkimSignatureResult::key_type>("key-type"),
    attr<&DkimSignatureResult::key_bits>("key-bits"),
};
constexpr XmlField<DkimSignatureResult> kDkimContent[] = {
    text<&DkimSignatureResult::reason>("reason"),
    texts<&DkimSignatureResult::signed_headers>("signed-header"),
    texts<&DkimSignatureResult::warnings>("warning"),
};
constexpr XmlElement<DkimSignatureResult> kDkim{"dkim", XmlBody::lines, kDkimAttributes, kDkimContent};

// The dkim-alignment and dkim-aligned attributes are separate fields, which the text report joins
// with a slash. Empty domains show up here as empty attributes, while the text report skips them.
constexpr XmlField<DmarcResult> kDmarcAttributes[] = {
    attr<&DmarcResult::evidence_source>("evidence-source"),
    attr<&DmarcResult::result>("result"),
    attr<&DmarcResult::author_domain>("author-domain"),
    attr<&DmarcResult::policy_domain>("policy-domain"),
    attr<&DmarcResult::organizational_domain>("organizational-domain"),
    attr<&DmarcResult::policy_source>("policy-source"),
    attr<&DmarcResult::policy>("policy"),
    attr<&DmarcResult::dkim_alignment>("dkim-alignment"),
    attr<&DmarcResult::spf_alignment>("spf-alignment"),
    attr<&DmarcResult::dkim_aligned>("dkim-aligned"),
    attr<&DmarcResult::spf_aligned>("spf-aligned"),
};
constexpr XmlField<DmarcResult> kDmarcContent[] = {
    text<&DmarcResult::reason>("reason"),
    texts<&DmarcResult::aligned_dkim_domains>("aligned-dkim-domain"),
    texts<&DmarcResult::aligned_spf_domains>("aligned-spf-domain"),
    texts<&DmarcResult::warnings>("warning"),
};
constexpr XmlElement<DmarcResult> kDmarc{"dmarc", XmlBody::lines, kDmarcAttributes, kDmarcContent};

constexpr XmlField<SecureMailEntry> kSecureMailAttributes[] = {
    attr<&SecureMailEntry::part_id>("part-id"),
    attr<&SecureMailEntry::family>("family"),
    attr<&SecureMailEntry::operation>("operation"),
    attr<&SecureMailEntry::mime_type>("mime-type"),
    attr<&SecureMailEntry::protocol>("protocol"),
    attr<&SecureMailEntry::smime_type>("smime-type"),
    attr<&SecureMailEntry::detached_signature>("detached-signature"),
    attr<&SecureMailEntry::encrypted>("encrypted"),
};
// The warnings are the only content, so an entry without any is a start tag and an end tag on
// adjacent lines.
constexpr XmlField<SecureMailEntry> kSecureMailContent[] = {
    texts<&SecureMailEntry::warnings>("warning"),
};
constexpr XmlElement<SecureMailEntry> kSecureMail{"secure-mail", XmlBody::lines, kSecureMailAttributes,
                                                  kSecureMailContent};

constexpr XmlField<AuthenticationReport> kAuthenticationAttributes[] = {
    attr<&AuthenticationReport::dns_queries>("dns-queries"),
};
// The dmarc member is an object and not a list, so child() writes exactly one element for it,
// while the lists write one for each entry and none when empty.
constexpr XmlField<AuthenticationReport> kAuthenticationContent[] = {
    texts<&AuthenticationReport::warnings>("warning"),
    children<&AuthenticationReport::authentication_results, kAuthResults>(),
    children<&AuthenticationReport::received_spf, kSpf>(),
    children<&AuthenticationReport::dkim, kDkim>(),
    child<&AuthenticationReport::dmarc, kDmarc>(),
    children<&AuthenticationReport::secure_mail, kSecureMail>(),
};
constexpr XmlElement<AuthenticationReport> kAuthentication{"authentication", XmlBody::lines,
                                                           kAuthenticationAttributes, kAuthenticationContent};

// A link and an image are both HtmlLink; an image shows fewer of its fields.
constexpr XmlField<HtmlLink> kLinkAttributes[] = {
    attr<&HtmlLink::tag>("tag"),
    attr<&HtmlLink::attribute>("attribute"),
    attr<&HtmlLink::target>("target"),
    attr<&HtmlLink::alternate_text>("alternate-text"),
};
constexpr XmlElement<HtmlLink> kLink{"link", XmlBody::empty, kLinkAttributes, {}};
constexpr XmlField<HtmlLink> kImageAttributes[] = {
    attr<&HtmlLink::target>("target"),
    attr<&HtmlLink::alternate_text>("alternate-text"),
};
constexpr XmlElement<HtmlLink> kImage{"image", XmlBody::empty, kImageAttributes, {}};

constexpr XmlField<CssMatch> kCssMatchAttributes[] = {
    attr<&CssMatch::selector>("selector"),
    attr<&CssMatch::tag>("tag"),
};
constexpr XmlField<CssMatch> kCssMatchContent[] = {
    inline_text<&CssMatch::text>("text"),
};
constexpr XmlElement<CssMatch> kCssMatch{"css-match", XmlBody::inline_, kCssMatchAttributes, kCssMatchContent};

// The part_id member is called id here and on calendar-part, but part-id on regex-match and
// secure-mail.
constexpr XmlField<HtmlPartResult> kHtmlPartAttributes[] = {
    attr<&HtmlPartResult::part_id>("id"),
    attr<&HtmlPartResult::truncated>("truncated"),
};
constexpr XmlField<HtmlPartResult> kHtmlPartContent[] = {
    text<&HtmlPartResult::text>("text"),
    children<&HtmlPartResult::links, kLink>(),
    children<&HtmlPartResult::images, kImage>(),
    children<&HtmlPartResult::selector_matches, kCssMatch>(),
};
constexpr XmlElement<HtmlPartResult> kHtmlPart{"html-part", XmlBody::lines, kHtmlPartAttributes, kHtmlPartContent};

constexpr XmlField<CalendarProperty> kCalendarPropertyAttributes[] = {
    attr<&CalendarProperty::component>("component"),
    attr<&CalendarProperty::name>("name"),
};
constexpr XmlField<CalendarProperty> kCalendarPropertyContent[] = {
    inline_value<&CalendarProperty::value>(),
};
// Not the property element that properties() writes: this one holds the value as its direct text.
// The body has to be inline_, since with lines the indent and line feeds of the report would
// become part of the value.
constexpr XmlElement<CalendarProperty> kCalendarProperty{"property", XmlBody::inline_, kCalendarPropertyAttributes,
                                                         kCalendarPropertyContent};

constexpr XmlField<CalendarPartResult> kCalendarPartAttributes[] = {
    attr<&CalendarPartResult::part_id>("id"),
    attr<&CalendarPartResult::method>("method"),
    attr<&CalendarPartResult::event_count>("event-count"),
};
constexpr XmlField<CalendarPartResult> kCalendarPartContent[] = {
    children<&CalendarPartResult::properties, kCalendarProperty>(),
};
constexpr XmlElement<CalendarPartResult> kCalendarPart{"calendar-part", XmlBody::lines, kCalendarPartAttributes,
                                                       kCalendarPartContent};

// Both part-id and header-name are written for each match, as attr() does not test for an empty
// value.
constexpr XmlField<RegexMatch> kRegexMatchAttributes[] = {
    attr<&RegexMatch::pattern>("pattern"),
    attr<&RegexMatch::scope>("scope"),
    attr<&RegexMatch::part_id>("part-id"),
    attr<&RegexMatch::header_name>("header-name"),
    attr<&RegexMatch::offset>("offset"),
    attr<&RegexMatch::length>("length"),
};
constexpr XmlField<RegexMatch> kRegexMatchContent[] = {
    inline_value<&RegexMatch::value>(),
};
// The value is escaped on its way out, so the length attribute, printed as stored, need not equal
// the length of the text seen in the XML.
constexpr XmlElement<RegexMatch> kRegexMatch{"regex-match", XmlBody::inline_, kRegexMatchAttributes,
                                             kRegexMatchContent};

// The counts are computed from the parts; the authentication element is
// there only when that analysis ran.
constexpr XmlField<MessageAnalysis> kAnalysisAttributes[] = {
    {"html-links", [](XmlLines& xml, std::string_view key, std::uint64_t, const MessageAnalysis& a) {
         // This count comes from a member function, which attr() is not built to call, so the
         // field is written out by hand. The lambda still may not capture.
         xml.attribute(key, a.html_link_count());
     }},
    {"html-images", [](XmlLines& xml, std::string_view key, std::uint64_t, const MessageAnalysis& a) {
         xml.attribute(key, a.html_image_count());
     }},
    {"calendar-events", [](XmlLines& xml, std::string_view key, std::uint64_t, const MessageAnalysis& a) {
         xml.attribute(key, a.calendar_event_count());
     }},
    attr<&MessageAnalysis::regex_truncated>("regex-truncated"),
};
constexpr XmlField<MessageAnalysis> kAnalysisContent[] = {
    texts<&MessageAnalysis::warnings>("warning"),
    {"", [](XmlLines& xml, std::string_view, std::uint64_t level, const MessageAnalysis& a) {
         // Without that analysis the element is absent and not empty, so a reader can tell a check
         // that was not enabled from one that found nothing.
         if (a.authentication_enabled) write_element(xml, level, a.authentication, kAuthentication);
     }},
    children<&MessageAnalysis::html_parts, kHtmlPart>(),
    children<&MessageAnalysis::calendar_parts, kCalendarPart>(),
    children<&MessageAnalysis::regex_matches, kRegexMatch>(),
};
constexpr XmlElement<MessageAnalysis> kAnalysis{"analysis", XmlBody::lines, kAnalysisAttributes, kAnalysisContent};

void write_analysis(XmlLines& xml, const MessageAnalysis& analysis, std::uint64_t level) {
    write_element(xml, level, analysis, kAnalysis);
}

}  // namespace

// Gives the same output for a part tree as render_xml_message(), because both go through
// write_parts(). level is that of the outermost part element.
void render_xml_part(std::string& out, const MimePart& part, const ReportOptions& options, std::uint64_t level) {
    ReportBuffer buffer(out);
    XmlLines xml(buffer);
    write_parts(xml, part, options, level);
}

// Shares write_analysis() with render_xml_message(). The analysis comes by reference, so a caller
// that has none must skip the call.
void render_xml_analysis(std::string& out, const MessageAnalysis& analysis, std::uint64_t level) {
    ReportBuffer buffer(out);
    XmlLines xml(buffer);
    write_analysis(xml, analysis, level);
}

// Writes one element from start tag to end tag, with its content one level in: at indent_level 1,
// as under the results root, source is at level 2 and a single header at level 3. Each element
// opened with begin() here must be closed before the next sibling starts, as XmlLines does not
// check it.
void render_xml_message(std::string& out, const ParsedMessage& message, const ReportOptions& options,
                        const MessageAnalysis* analysis, std::uint64_t indent_level) {
    ReportBuffer buffer(out);
    XmlLines xml(buffer);
    const std::uint64_t m = indent_level;
    const std::uint64_t inner = m + 1;

    xml.begin(m, "message");
    xml.attribute("source-index", message.provenance.index);
    xml.attribute("source-kind", message.provenance.kind);
    xml.attribute("raw-size", message.raw_size);
    // Both counts are worked out from the part tree now, because attributes have to be written
    // before the parts themselves.
    xml.attribute("part-count", count_mime_parts(message.root));
    xml.attribute("attachment-count", count_attachments(message.root));
    xml.end_start_tag();
    // These three lines are written when empty too. An empty source stays empty here, where the
    // text report says standard input.
    xml.text_element(inner, "source", message.provenance.source);
    xml.text_element(inner, "source-key", message.provenance.key);
    xml.text_element(inner, "source-envelope", message.provenance.envelope);
    if (!message.provenance.metadata.empty()) {
        xml.begin(inner, "source-metadata");
        xml.end_start_tag();
        for (const NameValue& item : message.provenance.metadata) {
            xml.begin(inner + 1, "item");
            xml.attribute("name", item.name);
            // The bracket is written by hand because end_start_tag() would add a line feed, and
            // that would become part of the item's value.
            xml.buf.raw('>');
            append_xml_value(buffer.text, item.value, false);
            xml.close("item");
            buffer.raw('\n');
        }
        xml.end_tag(inner, "source-metadata");
    }
    if (options.include_digests) xml.text_element(inner, "raw-sha256", message.raw_sha256);

    // Unlike source-metadata, this element is written even for a message without headers.
    xml.begin(inner, "headers");
    xml.end_start_tag();
    for (const HeaderField& header : message.headers) {
        xml.begin(inner + 1, "header");
        xml.attribute("name", header.name);
        buffer.raw('>');
        xml.inline_element("value", header.value);
        // The raw form is added next to the value and does not replace it; both stay on the
        // header's line.
        if (options.raw_headers) xml.inline_element("raw-value", header.raw_value);
        xml.close("header");
        buffer.raw('\n');
    }
    xml.end_tag(inner, "headers");

    write_parts(xml, message.root, options, inner);
    if (analysis != nullptr) write_analysis(xml, *analysis, inner);
    xml.end_tag(m, "message");
}

void render_xml_error(std::string& out, const Provenance& record, std::string_view error, std::uint64_t level) {
    // Unlike the message element's, these attribute values keep TAB, LF and
    // CR as they are.
    ReportBuffer buffer(out);
    // The element is put together by hand, as attribute() of XmlLines would turn TAB, LF and CR
    // into character references.
    buffer.spaces(level * 2);
    buffer.raw("<error source-index=\"");
    buffer.number(record.index);
    // Each turn first closes the quote of the attribute before it, so source-index is closed by
    // the first turn and source-key by the line after the loop. Index 3, kind k, source s and an
    // empty key give source-index="3" source-kind="k" source="s" source-key="". Adding text
    // between the turns would land inside an open attribute value.
    for (const auto& [name, value] : {std::pair<std::string_view, std::string_view>{"source-kind", record.kind},
                                      {"source", record.source},
                                      {"source-key", record.key}}) {
        buffer.raw("\" ");
        buffer.raw(name);
        buffer.raw("=\"");
        append_xml_escaped(buffer.text, value);
    }
    buffer.raw("\">");
    append_xml_escaped(buffer.text, error);
    buffer.raw("</error>\n");
}

}  // namespace tarnwick
