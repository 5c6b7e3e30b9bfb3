// The analysis and authentication objects of a JSON message record. Each
// object is described once, as the list of its members in the order the
// record shows them; the writer walks the lists and keeps the nesting.

#include <span>

#include "report/detail/field_lists.h"
#include "report/detail/records.h"

namespace tarnwick {
namespace {

// One member: its key and how its value is written.
template <class Object>
struct JsonField {
    // Spelled out by hand rather than derived from the C++ member, so renaming a member leaves the
    // report unchanged. It is only a view; the lists below build it from string literals, which
    // outlive any writer.
    std::string_view key;
    // A plain function pointer keeps the lists constexpr. It is filled by field() with an instance
    // of member(), or by a lambda, which must be captureless to convert.
    void (*write)(JsonWriter& writer, const Object& object);
};

// The member list of each object; specialised below.
template <class Object>
struct JsonFields;

// Declared ahead of its definition because the write_value templates below call it.
// Argument-dependent lookup does not reach into an unnamed namespace, so without this line those
// calls would not be found.
template <class Object>
void write_object(JsonWriter& writer, const Object& object);

// The overload set picks the JSON form from the C++ type of the member. A non-template overload
// beats a template when both match exactly, so strings land here and not in the generic object
// overload.
void write_value(JsonWriter& writer, const std::string& value) { writer.string(value); }
void write_value(JsonWriter& writer, bool value) { writer.boolean(value); }
// Takes members that are exactly std::uint64_t. Another integer type would not convert to it: the
// generic template matches exactly, wins, and then fails to compile because no JsonFields list
// exists for an integer.
void write_value(JsonWriter& writer, std::uint64_t value) { writer.number(value); }
// Exact non-template match, so a list of strings never reaches the vector template below, which
// would look for a member list of std::string.
void write_value(JsonWriter& writer, const std::vector<std::string>& list) { writer.strings(list); }
// NameValue has no JsonFields list in this file; the writer itself lays the pairs out as objects
// with "name" and "value".
void write_value(JsonWriter& writer, const std::vector<NameValue>& list) { writer.name_values(list); }
// More specialised than the plain object overload, so partial ordering selects it for each vector
// that the two overloads above don't take.
template <class Object>
void write_value(JsonWriter& writer, const std::vector<Object>& list) {
    // An empty vector still produces its key and a bare [], so readers can count on the member
    // being present.
    writer.begin_array();
    for (const Object& element : list) write_object(writer, element);
    writer.end_array();
}
// The fallback for a nested object. Any type without an overload of its own ends up here and needs
// a JsonFields specialisation, otherwise the build stops at the incomplete primary template.
template <class Object>
void write_value(JsonWriter& writer, const Object& object) {
    write_object(writer, object);
}

using report_detail::ObjectOf;

// The member's value as the data member `Member` holds it.
template <auto Member>
void member(JsonWriter& writer, const ObjectOf<Member>& object) {
    // Overload resolution runs on the declared type of the data member, so changing that type in
    // its struct can change the JSON form without any edit here.
    write_value(writer, object.*Member);
}

// The object type comes from the member pointer, not from the caller. Putting
// field<&HtmlLink::tag> in the CssMatch list therefore fails to compile, since the two JsonField
// types are unrelated. The key text is not checked against the member at all.
template <auto Member>
constexpr JsonField<ObjectOf<Member>> field(std::string_view key) {
    return {key, &member<Member>};
}

// Recursion runs from here through entry.write and member() to write_value, and back here for
// nested objects. Its depth follows the nesting of the described types, not the length of the
// lists.
template <class Object>
void write_object(JsonWriter& writer, const Object& object) {
    writer.begin_object();
    // No entry is skipped for an empty, zero or false value, so each object of a type shows the
    // same keys in the same order.
    for (const JsonField<Object>& entry : JsonFields<Object>::list) {
        // The key has to come directly before the value: it sets the writer's after-key state,
        // which the next value consumes. An entry's write function must therefore emit exactly one
        // value.
        writer.key(entry.key);
        entry.write(writer, object);
    }
    writer.end_object();
}

// A specialisation has to stand above the first use that would instantiate it, so element types
// are described before the objects that hold them. A new nested type belongs above its container
// for the same reason.
template <>
struct JsonFields<HtmlLink> {
    // Array order is output order. Nothing compares the list with the struct, so a data member
    // added there stays out of the report until it gets an entry here.
    static constexpr JsonField<HtmlLink> list[] = {
        field<&HtmlLink::tag>("tag"),
        field<&HtmlLink::attribute>("attribute"),
        field<&HtmlLink::target>("target"),
        field<&HtmlLink::text>("text"),
        field<&HtmlLink::alternate_text>("alternate_text"),
    };
};

template <>
struct JsonFields<CssMatch> {
    static constexpr JsonField<CssMatch> list[] = {
        field<&CssMatch::selector>("selector"),
        field<&CssMatch::tag>("tag"),
        field<&CssMatch::text>("text"),
        field<&CssMatch::attributes>("attributes"),
    };
};

// The plain members and warnings come before the nested lists, so the short facts of a part stand
// ahead of what may be long arrays.
template <>
struct JsonFields<HtmlPartResult> {
    static constexpr JsonField<HtmlPartResult> list[] = {
        field<&HtmlPartResult::part_id>("part_id"),
        field<&HtmlPartResult::text>("text"),
        field<&HtmlPartResult::truncated>("truncated"),
        field<&HtmlPartResult::warnings>("warnings"),
        field<&HtmlPartResult::links>("links"),
        field<&HtmlPartResult::images>("images"),
        field<&HtmlPartResult::selector_matches>("selector_matches"),
    };
};

template <>
struct JsonFields<CalendarProperty> {
    static constexpr JsonField<CalendarProperty> list[] = {
        field<&CalendarProperty::component>("component"),
        field<&CalendarProperty::name>("name"),
        field<&CalendarProperty::value>("value"),
        field<&CalendarProperty::parameters>("parameters"),
    };
};

template <>
struct JsonFields<CalendarPartResult> {
    static constexpr JsonField<CalendarPartResult> list[] = {
        field<&CalendarPartResult::part_id>("part_id"),
        field<&CalendarPartResult::method>("method"),
        field<&CalendarPartResult::event_count>("event_count"),
        field<&CalendarPartResult::truncated>("truncated"),
        field<&CalendarPartResult::warnings>("warnings"),
        field<&CalendarPartResult::properties>("properties"),
    };
};

// Both part_id and header_name are written for each match, whatever its scope holds; no key is
// dropped to suit the scope.
template <>
struct JsonFields<RegexMatch> {
    static constexpr JsonField<RegexMatch> list[] = {
        field<&RegexMatch::pattern>("pattern"),
        field<&RegexMatch::scope>("scope"),
        field<&RegexMatch::part_id>("part_id"),
        field<&RegexMatch::header_name>("header_name"),
        field<&RegexMatch::offset>("offset"),
        field<&RegexMatch::length>("length"),
        field<&RegexMatch::value>("value"),
    };
};

template <>
struct JsonFields<AuthMethodResult> {
    static constexpr JsonField<AuthMethodResult> list[] = {
        field<&AuthMethodResult::method>("method"),
        field<&AuthMethodResult::version>("version"),
        field<&AuthMethodResult::result>("result"),
        field<&AuthMethodResult::reason>("reason"),
        field<&AuthMethodResult::properties>("properties"),
        field<&AuthMethodResult::raw>("raw"),
    };
};

// evidence_source leads this object and the SPF, DKIM and DMARC ones below, so keep it first when
// adding members.
template <>
struct JsonFields<AuthResultsHeader> {
    static constexpr JsonField<AuthResultsHeader> list[] = {
        field<&AuthResultsHeader::evidence_source>("evidence_source"),
        field<&AuthResultsHeader::authserv_id>("authserv_id"),
        field<&AuthResultsHeader::version>("version"),
        field<&AuthResultsHeader::raw>("raw"),
        field<&AuthResultsHeader::methods>("methods"),
        field<&AuthResultsHeader::warnings>("warnings"),
    };
};

template <>
struct JsonFields<ReceivedSpfRecord> {
    static constexpr JsonField<ReceivedSpfRecord> list[] = {
        field<&ReceivedSpfRecord::evidence_source>("evidence_source"),
        field<&ReceivedSpfRecord::result>("result"),
        field<&ReceivedSpfRecord::comment>("comment"),
        field<&ReceivedSpfRecord::receiver>("receiver"),
        field<&ReceivedSpfRecord::client_ip>("client_ip"),
        field<&ReceivedSpfRecord::envelope_from>("envelope_from"),
        field<&ReceivedSpfRecord::helo>("helo"),
        field<&ReceivedSpfRecord::mechanism>("mechanism"),
        field<&ReceivedSpfRecord::problem>("problem"),
        field<&ReceivedSpfRecord::properties>("properties"),
        field<&ReceivedSpfRecord::raw>("raw"),
        field<&ReceivedSpfRecord::warnings>("warnings"),
    };
};

// The overall result is written apart from body_hash_match and signature_verified, which are
// reported as stored; nothing here derives one from another.
template <>
struct JsonFields<DkimSignatureResult> {
    static constexpr JsonField<DkimSignatureResult> list[] = {
        field<&DkimSignatureResult::evidence_source>("evidence_source"),
        field<&DkimSignatureResult::result>("result"),
        field<&DkimSignatureResult::reason>("reason"),
        field<&DkimSignatureResult::algorithm>("algorithm"),
        field<&DkimSignatureResult::domain>("domain"),
        field<&DkimSignatureResult::selector>("selector"),
        field<&DkimSignatureResult::identity>("identity"),
        field<&DkimSignatureResult::header_canonicalization>("header_canonicalization"),
        field<&DkimSignatureResult::body_canonicalization>("body_canonicalization"),
        field<&DkimSignatureResult::query_name>("query_name"),
        field<&DkimSignatureResult::body_hash_match>("body_hash_match"),
        field<&DkimSignatureResult::signature_verified>("signature_verified"),
        field<&DkimSignatureResult::key_type>("key_type"),
        field<&DkimSignatureResult::key_bits>("key_bits"),
        field<&DkimSignatureResult::signed_headers>("signed_headers"),
        field<&DkimSignatureResult::warnings>("warnings"),
    };
};

// dkim_alignment and dkim_aligned, and the SPF pair likewise, are separate members with nearly
// equal keys. Swapping two keys would still compile, so check each pair by eye when editing.
template <>
struct JsonFields<DmarcResult> {
    static constexpr JsonField<DmarcResult> list[] = {
        field<&DmarcResult::evidence_source>("evidence_source"),
        field<&DmarcResult::result>("result"),
        field<&DmarcResult::reason>("reason"),
        field<&DmarcResult::author_domain>("author_domain"),
        field<&DmarcResult::policy_domain>("policy_domain"),
        field<&DmarcResult::organizational_domain>("organizational_domain"),
        field<&DmarcResult::policy_source>("policy_source"),
        field<&DmarcResult::author_domain_nonexistent>("author_domain_nonexistent"),
        field<&DmarcResult::testing_mode>("testing_mode"),
        field<&DmarcResult::tree_walk>("tree_walk"),
        field<&DmarcResult::policy>("policy"),
        field<&DmarcResult::dkim_alignment>("dkim_alignment"),
        field<&DmarcResult::spf_alignment>("spf_alignment"),
        field<&DmarcResult::dkim_aligned>("dkim_aligned"),
        field<&DmarcResult::spf_aligned>("spf_aligned"),
        field<&DmarcResult::aligned_dkim_domains>("aligned_dkim_domains"),
        field<&DmarcResult::aligned_spf_domains>("aligned_spf_domains"),
        field<&DmarcResult::warnings>("warnings"),
    };
};

template <>
struct JsonFields<SecureMailEntry> {
    static constexpr JsonField<SecureMailEntry> list[] = {
        field<&SecureMailEntry::part_id>("part_id"),
        field<&SecureMailEntry::family>("family"),
        field<&SecureMailEntry::operation>("operation"),
        field<&SecureMailEntry::mime_type>("mime_type"),
        field<&SecureMailEntry::protocol>("protocol"),
        field<&SecureMailEntry::smime_type>("smime_type"),
        field<&SecureMailEntry::detached_signature>("detached_signature"),
        field<&SecureMailEntry::encrypted>("encrypted"),
        field<&SecureMailEntry::warnings>("warnings"),
    };
};

// These warnings are a list of their own, separate from the "warnings" of the enclosing analysis
// object and of the nested results.
template <>
struct JsonFields<AuthenticationReport> {
    static constexpr JsonField<AuthenticationReport> list[] = {
        field<&AuthenticationReport::dns_queries>("dns_queries"),
        field<&AuthenticationReport::warnings>("warnings"),
        field<&AuthenticationReport::authentication_results>("authentication_results"),
        field<&AuthenticationReport::received_spf>("received_spf"),
        field<&AuthenticationReport::dkim>("dkim"),
        field<&AuthenticationReport::dmarc>("dmarc"),
        field<&AuthenticationReport::secure_mail>("secure_mail"),
    };
};

// The counts are computed from the parts, not stored.
template <>
struct JsonFields<MessageAnalysis> {
    // The authentication object is written whether or not authentication_enabled is true, so a
    // reader has to look at the flag to interpret it. The three count entries have no data member
    // to point at, hence the lambdas in place of field().
    static constexpr JsonField<MessageAnalysis> list[] = {
        field<&MessageAnalysis::warnings>("warnings"),
        field<&MessageAnalysis::authentication_enabled>("authentication_enabled"),
        field<&MessageAnalysis::authentication>("authentication"),
        {"html_link_count", [](JsonWriter& w, const MessageAnalysis& a) { w.number(a.html_link_count()); }},
        {"html_image_count", [](JsonWriter& w, const MessageAnalysis& a) { w.number(a.html_image_count()); }},
        {"calendar_event_count", [](JsonWriter& w, const MessageAnalysis& a) { w.number(a.calendar_event_count()); }},
        field<&MessageAnalysis::regex_truncated>("regex_truncated"),
        field<&MessageAnalysis::html_parts>("html_parts"),
        field<&MessageAnalysis::calendar_parts>("calendar_parts"),
        field<&MessageAnalysis::regex_matches>("regex_matches"),
    };
};

}  // namespace

// The one function here with external linkage. render_json_message calls it right after
// key("analysis"), so the object opens behind that key, and the writer returns at the nesting
// depth it came with.
void write_json_analysis(JsonWriter& writer, const MessageAnalysis& analysis) { write_object(writer, analysis); }

}  // namespace tarnwick
