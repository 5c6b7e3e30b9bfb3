/*
 * Checks the conversion of domain names to ASCII by both its status and its output text. ASCII
 * names pass unchanged, convertible ones come back in mapped or xn-- form, and a refused name
 * leaves the output empty. The first test needs libidn2 at run time, while the second passes
 * nullptr to take the path without it.
 */
#include <string>

#include <gtest/gtest.h>

#include "auth/detail/idna.h"

namespace tarnwick {
namespace {

TEST(Idna, ALabelsOfInternationalisedNames) {
    struct Case {
        // A std::string, not a C pointer, so that the row with an embedded NUL keeps the text
        // behind it and the whole name reaches the conversion.
        std::string name;
        IdnaStatus status;
        std::string converted;
    };
    // Literals are split after a hex escape because the escape takes in as many hex digits as
    // follow: \xBC directly before "cher" would swallow the c.
    const Case cases[] = {
        {"example.com", IdnaStatus::ascii, "example.com"},
        {"", IdnaStatus::ascii, ""},
        {"b\xC3\xBC" "cher.example", IdnaStatus::converted, "xn--bcher-kva.example"},
        {"mail.b\xC3\xBC" "cher.example", IdnaStatus::converted, "mail.xn--bcher-kva.example"},
        {"bu\xCC\x88" "cher.example", IdnaStatus::converted, "xn--bcher-kva.example"},  // NFC first
        {"fu\xC3\x9F.example", IdnaStatus::converted, "xn--fu-hia.example"},            // no transitional mapping
        // The UTS #46 mapping mail programs apply: capitals, fullwidth
        // letters and the ideographic full stop.
        {"B\xC3\x9C" "CHER.example", IdnaStatus::converted, "xn--bcher-kva.example"},
        {"\xEF\xBD\x82\xC3\xBC\xEF\xBD\x83\xEF\xBD\x88\xEF\xBD\x85\xEF\xBD\x92.example", IdnaStatus::converted,
         "xn--bcher-kva.example"},
        {"\xEF\xBD\x82\xEF\xBD\x81\xEF\xBD\x8E\xEF\xBD\x8B.Example", IdnaStatus::converted, "bank.example"},
        {"b\xC3\xBC" "cher\xE3\x80\x82" "example", IdnaStatus::converted, "xn--bcher-kva.example"},
        {"\xE2\x98\x83.example", IdnaStatus::invalid, ""},                              // a symbol
        {"b\xFF" "cher.example", IdnaStatus::invalid, ""},                              // no UTF-8
        {"\xC2\xA0x.b\xC3\xBC" "cher.example", IdnaStatus::invalid, ""},                // a no-break space maps to a blank
        {"b\xC3\xBC" "cher.exa!mple", IdnaStatus::invalid, ""},                        // no byte of a DNS label
        {"b\xC3\xBC" "cher._x.example", IdnaStatus::converted, "xn--bcher-kva._x.example"},  // DNS holds it
        {std::string("b\xC3\xBC" "cher.example") + '\0' + ".evil", IdnaStatus::invalid, ""},
    };
    for (const Case& c : cases) {
        const IdnaName name = to_a_labels(c.name);
        // PrintToString escapes the bytes, so a name with broken UTF-8 or a NUL stays readable in
        // a failure message.
        EXPECT_EQ(name.status, c.status) << testing::PrintToString(c.name);
        EXPECT_EQ(name.name, c.converted) << testing::PrintToString(c.name);
    }
}

TEST(Idna, WithoutTheLibraryOnlyAsciiNamesPass) {
    EXPECT_EQ(to_a_labels("example.com", nullptr).status, IdnaStatus::ascii);
    // Only a name with bytes outside ASCII needs the library, so this one reports unavailable and
    // returns no text.
    const IdnaName name = to_a_labels("b\xC3\xBC" "cher.example", nullptr);
    EXPECT_EQ(name.status, IdnaStatus::unavailable);
    EXPECT_EQ(name.name, "");
    EXPECT_EQ(libidn2_missing_text(), "An internationalised domain name requires libidn2 (Debian package libidn2-0)");
}

}  // namespace
}  // namespace tarnwick
