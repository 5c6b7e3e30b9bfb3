/*
 * Checks the analysis object that write_json_message adds to a message record when it is given an
 * analysis. Both tests render through json_of, which pairs the analysis with the same tiny message
 * and no digests, so only the analysis and the layout change the output. The first test compares
 * the complete tail for an untouched analysis; the second fills one through full_analysis and
 * looks for fragments in their expected order. The Python oracle then judges the compact and
 * pretty forms independently of the expected text.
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

// The raw message is six bytes: an empty header block of CR LF, then a body of four. In the ranges
// the second number is the offset and the third the length, so 2 and 4 select "Hi" with its line
// end.
ParsedMessage small_message() {
    ParsedMessage message;
    message.raw = "\r\nHi\r\n";
    message.raw_size = message.raw.size();
    message.provenance.source = "m.eml";
    message.provenance.key = "m.eml";
    message.root.raw = {0, 2, 4};
    message.root.decoded = {0, 2, 4};
    return message;
}

std::string json_of(const MessageAnalysis& analysis, bool pretty) {
    ReportOptions options;
    // Digests are on by default; without them the record holds no hash members that the expected
    // text would have to carry.
    options.include_digests = false;
    options.pretty_json = pretty;
    std::ostringstream out;
    write_json_message(out, small_message(), options, &analysis);
    return out.str();
}

// Each needle must be found after the previous one.
void expect_in_order(const std::string& text, const std::vector<std::string>& needles) {
    // The search position moves past each match, so a fragment that occurs twice, such as an
    // evidence_source member, has to be found again further on. Text between two fragments is
    // allowed, which means this checks order and presence but not that nothing else was written.
    std::size_t at = 0;
    for (const std::string& needle : needles) {
        const std::size_t found = text.find(needle, at);
        // ASSERT_NE returns from this helper at the first missing fragment, which is why the
        // helper returns void. The calling test still goes on with its own later checks.
        ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << needle << "\nin " << text;
        at = found + needle.size();
    }
}

TEST(JsonAnalysisObject, AnalysisWithoutAuthenticationShowsTheReportsInitialValues) {
    const MessageAnalysis analysis;
    const std::string compact = json_of(analysis, false);
    // The tail starts with the end of the root part and runs to the last brace, which fixes
    // analysis as the member right after root and the last one in the record. The authentication
    // object is written in full even though authentication_enabled is false.
    const std::string expected_tail =
        R"("children":[]},"analysis":{"warnings":[],"authentication_enabled":false,"authentication":{)"
        R"("dns_queries":0,"warnings":[],"authentication_results":[],"received_spf":[],"dkim":[],)"
        R"("dmarc":{"evidence_source":"local-evaluation","result":"not-checked","reason":"","author_domain":"",)"
        R"("policy_domain":"","organizational_domain":"","policy_source":"","author_domain_nonexistent":false,)"
        R"("testing_mode":false,"tree_walk":[],"policy":"none","dkim_alignment":"relaxed","spf_alignment":"relaxed",)"
        R"("dkim_aligned":false,"spf_aligned":false,"aligned_dkim_domains":[],"aligned_spf_domains":[],"warnings":[]},)"
        R"("secure_mail":[]},"html_link_count":0,"html_image_count":0,"calendar_event_count":0,)"
        R"("regex_truncated":false,"html_parts":[],"calendar_parts":[],"regex_matches":[]}})";
    EXPECT_TRUE(compact.ends_with(expected_tail)) << compact;

    const std::string pretty = json_of(analysis, true);
    EXPECT_HOLDS(pretty, "\n  \"analysis\": {\n    \"warnings\": [],\n    \"authentication_enabled\": false,\n"
                          "    \"authentication\": {\n      \"dns_queries\": 0,");
    EXPECT_HOLDS(pretty, "\n      \"dmarc\": {\n        \"evidence_source\": \"local-evaluation\",");
    // Pretty output ends in a newline after the outer brace, whereas the compact tail above stops
    // at the brace itself.
    EXPECT_TRUE(pretty.ends_with("\n    \"regex_matches\": []\n  }\n}\n"));
    oracle::expect_python_json(pretty, oracle::JsonCheck::pretty_exact);
    oracle::expect_python_json(compact, oracle::JsonCheck::compact_exact);
}

// Fills the lists with recognisable values but leaves some fields alone, such as
// signature_verified and the DMARC policy, so that the output shows initial values next to set
// ones. The expected fragments in the test below depend on these exact values and on the order of
// the push_back calls.
MessageAnalysis full_analysis() {
    MessageAnalysis analysis;
    analysis.warnings = {"HTML analysis truncated"};
    analysis.authentication_enabled = true;
    analysis.regex_truncated = true;

    HtmlPartResult html;
    html.part_id = "1.2";
    html.text = "Visit us";
    html.truncated = true;
    // Two links and one image give html_link_count 2 and html_image_count 1. The quotes in the
    // image's alternate text must come out escaped in JSON.
    html.links.push_back({"a", "href", "https://example.com/?a=1&b=2", "Visit", ""});
    html.links.push_back({"area", "href", "#top", "", "Top"});
    html.images.push_back({"img", "src", "cid:logo", "", "Logo \"big\""});
    html.selector_matches.push_back({"a.cta", "a", "Visit", {{"class", "cta"}, {"href", "https://example.com/"}}});
    analysis.html_parts.push_back(html);

    CalendarPartResult calendar;
    calendar.part_id = "2";
    calendar.method = "REQUEST";
    calendar.event_count = 2;
    calendar.properties.push_back({"vcalendar/vevent", "dtstart", "20260101T100000Z", {{"tzid", "Europe/Oslo"}}});
    analysis.calendar_parts.push_back(calendar);
    // The copy keeps the method REQUEST but gets its own event count. The report's
    // calendar_event_count is the sum of the events, 2 + 1 = 3, and not the number of calendar
    // parts, which is 2.
    CalendarPartResult second = calendar;
    second.part_id = "3";
    second.event_count = 1;
    second.properties.clear();
    analysis.calendar_parts.push_back(second);

    analysis.regex_matches.push_back({"inv(oice)?", "header", "", "Subject", 4, 7, "invoice"});
    // The byte FF never occurs in valid UTF-8, so the report must show U+FFFD in its place. The
    // length stays 2 as set here, although the written value takes four bytes: one for x and three
    // for the replacement.
    analysis.regex_matches.push_back({"x.", "text", "1", "", 10, 2, "x\xFF"});

    AuthenticationReport& auth = analysis.authentication;
    auth.dns_queries = 3;
    auth.warnings = {"DNS query limit reached"};
    AuthResultsHeader header;
    header.authserv_id = "mx.example.net";
    header.version = "1";
    header.raw = "mx.example.net; dkim=pass header.d=example.com";
    // The braces fill the members in declaration order, here method, version, result, reason,
    // properties and raw; the empty second string is the version.
    header.methods.push_back({"dkim", "", "pass", "good sig", {{"header.d", "example.com"}}, "dkim=pass header.d=example.com"});
    auth.authentication_results.push_back(header);
    ReceivedSpfRecord spf;
    spf.result = "pass";
    spf.client_ip = "192.0.2.1";
    spf.raw = "pass (ok) client-ip=192.0.2.1";
    spf.properties = {{"client-ip", "192.0.2.1"}};
    auth.received_spf.push_back(spf);
    DkimSignatureResult dkim;
    dkim.result = "fail";
    dkim.algorithm = "rsa-sha256";
    dkim.domain = "example.com";
    dkim.selector = "s1";
    dkim.header_canonicalization = "relaxed";
    dkim.body_canonicalization = "simple";
    dkim.query_name = "s1._domainkey.example.com";
    // The body hash matches while the result is fail and signature_verified keeps its initial
    // false, so a writer that swapped the two flags would be noticed.
    dkim.body_hash_match = true;
    dkim.key_bits = 2048;
    dkim.signed_headers = {"from", "subject"};
    // The ordinal is set although it does not belong in the report; the test checks that the word
    // is absent from the output.
    dkim.ordinal = 1;
    auth.dkim.push_back(dkim);
    auth.dmarc.result = "pass";
    auth.dmarc.author_domain = "example.com";
    auth.dmarc.tree_walk = {"_dmarc.example.com: record found"};
    auth.dmarc.dkim_aligned = true;
    auth.dmarc.aligned_dkim_domains = {"example.com"};
    SecureMailEntry secure;
    secure.part_id = "4";
    secure.family = "smime";
    secure.operation = "signed";
    secure.mime_type = "application/pkcs7-signature";
    secure.detached_signature = true;
    auth.secure_mail.push_back(secure);
    return analysis;
}

TEST(JsonAnalysisObject, EveryListAndMemberInItsOrderAndLayout) {
    const MessageAnalysis analysis = full_analysis();
    const std::string compact = json_of(analysis, false);
    const std::string pretty = json_of(analysis, true);
    oracle::expect_python_json(pretty, oracle::JsonCheck::pretty_exact);
    oracle::expect_python_json(compact, oracle::JsonCheck::compact_exact);

    // Some neighbouring fragments leave a gap: after author_domain the next one starts at
    // tree_walk, and the members between them are covered by the exact tail in the test above. The
    // last fragment is an ordinary string, not a raw one, because it spells U+FFFD as byte
    // escapes, and its closing brackets end the match list, the analysis and the record.
    expect_in_order(compact, {
        R"("analysis":{"warnings":["HTML analysis truncated"],"authentication_enabled":true,"authentication":{)",
        R"("dns_queries":3,"warnings":["DNS query limit reached"],"authentication_results":[{)",
        R"("evidence_source":"reported-untrusted","authserv_id":"mx.example.net","version":"1",)",
        R"("raw":"mx.example.net; dkim=pass header.d=example.com","methods":[{"method":"dkim","version":"",)",
        R"("result":"pass","reason":"good sig","properties":[{"name":"header.d","value":"example.com"}],)",
        R"("raw":"dkim=pass header.d=example.com"}],"warnings":[]}],"received_spf":[{)",
        R"("evidence_source":"reported-untrusted","result":"pass","comment":"","receiver":"",)",
        R"("client_ip":"192.0.2.1","envelope_from":"","helo":"","mechanism":"","problem":"",)",
        R"("properties":[{"name":"client-ip","value":"192.0.2.1"}],"raw":"pass (ok) client-ip=192.0.2.1","warnings":[]}],)",
        R"("dkim":[{"evidence_source":"local-verification","result":"fail","reason":"","algorithm":"rsa-sha256",)",
        R"("domain":"example.com","selector":"s1","identity":"","header_canonicalization":"relaxed",)",
        R"("body_canonicalization":"simple","query_name":"s1._domainkey.example.com","body_hash_match":true,)",
        R"("signature_verified":false,"key_type":"rsa","key_bits":2048,"signed_headers":["from","subject"],"warnings":[]}],)",
        R"("dmarc":{"evidence_source":"local-evaluation","result":"pass","reason":"","author_domain":"example.com",)",
        R"("tree_walk":["_dmarc.example.com: record found"],"policy":"none",)",
        R"("dkim_aligned":true,"spf_aligned":false,"aligned_dkim_domains":["example.com"],"aligned_spf_domains":[],)",
        R"("secure_mail":[{"part_id":"4","family":"smime","operation":"signed",)",
        R"("mime_type":"application/pkcs7-signature","protocol":"","smime_type":"","detached_signature":true,)",
        R"("encrypted":false,"warnings":[]}]},"html_link_count":2,"html_image_count":1,"calendar_event_count":3,)",
        R"("regex_truncated":true,"html_parts":[{"part_id":"1.2","text":"Visit us","truncated":true,"warnings":[],)",
        R"("links":[{"tag":"a","attribute":"href","target":"https://example.com/?a=1&b=2","text":"Visit",)",
        R"("alternate_text":""},{"tag":"area","attribute":"href","target":"#top","text":"","alternate_text":"Top"}],)",
        R"("images":[{"tag":"img","attribute":"src","target":"cid:logo","text":"","alternate_text":"Logo \"big\""}],)",
        R"("selector_matches":[{"selector":"a.cta","tag":"a","text":"Visit","attributes":[{"name":"class","value":"cta"},)",
        R"("calendar_parts":[{"part_id":"2","method":"REQUEST","event_count":2,"truncated":false,"warnings":[],)",
        R"("properties":[{"component":"vcalendar/vevent","name":"dtstart","value":"20260101T100000Z",)",
        R"("parameters":[{"name":"tzid","value":"Europe/Oslo"}]}]},{"part_id":"3",)",
        R"("regex_matches":[{"pattern":"inv(oice)?","scope":"header","part_id":"","header_name":"Subject",)",
        R"("offset":4,"length":7,"value":"invoice"},{"pattern":"x.","scope":"text","part_id":"1","header_name":"",)",
        "\"offset\":10,\"length\":2,\"value\":\"x\xEF\xBF\xBD\"}]}}",
    });
    EXPECT_LACKS(compact, "ordinal");

    // The fixed levels: method members at fourteen spaces, link members at twelve.
    EXPECT_HOLDS(pretty, "\n            {\n              \"method\": \"dkim\",");
    // Each level adds two spaces: html_parts at 4, its entry at 6, links at 8, the link's brace at
    // 10 and its members at 12.
    EXPECT_HOLDS(pretty, "\n          {\n            \"tag\": \"a\",");
    EXPECT_HOLDS(pretty, "\n        \"author_domain\": \"example.com\",");
}

}  // namespace
}  // namespace tarnwick
