#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "message/message.h"

namespace tarnwick {
namespace {

using Texts = std::vector<std::string>;

Texts domains_of(const AddressListReading& reading) {
    Texts domains;
    for (const AddrSpec& address : reading.addresses) domains.push_back(address.domain);
    return domains;
}

// A valid list gives the domains of its addr-specs and nothing else; the
// neighbours of each form (a blank, a comment, a quoted word, a literal
// between two addresses) are checked by the same rows.
TEST(AddressList, ValidListsGiveTheirAddrSpecDomains) {
    struct Case {
        std::string value;
        Texts domains;
    };
    const Case cases[] = {
        {"ceo@bank.example", {"bank.example"}},
        {"Bank <ceo@bank.example>", {"bank.example"}},
        {"\"Doe, Jane\" <jane@bank.example>, b@two.example", {"bank.example", "two.example"}},
        {"\"x@attacker.example\" <ceo@bank.example>", {"bank.example"}},
        {"ceo@bank.example (x@attacker.example)", {"bank.example"}},
        {"(<x@attacker.example>) ceo@bank.example", {"bank.example"}},
        {"=?utf-8?q?x=40attacker.example?= <ceo@bank.example>", {"bank.example"}},
        {"\"a@b\"@bank.example", {"bank.example"}},
        // obs-domain and obs-local-part: CFWS around the dots.
        {"ceo@bank .example", {"bank.example"}},
        {"ceo@bank (x).example", {"bank.example"}},
        {"ceo @ bank . example", {"bank.example"}},
        {"john . \"q\" . public@bank.example", {"bank.example"}},
        // obs-phrase: a dot in a display name.
        {"John Q. Public <john@bank.example>", {"bank.example"}},
        // obs-angle-addr: the route's domains are no addresses.
        {"<@attacker.example,@relay.example:ceo@bank.example>", {"bank.example"}},
        {"Bank <@attacker.example:ceo@bank.example>", {"bank.example"}},
        // Domain literals, quoted pairs in them.
        {"ceo@[192.0.2.1]", {"[192.0.2.1]"}},
        {"ceo@[a\\]b]", {"[a\\]b]"}},
        // Groups (RFC 6854), empty and not, and the obsolete empty elements.
        {"Bank: ceo@bank.example ;", {"bank.example"}},
        {"Bank:ceo@bank.example, <b@two.example>;", {"bank.example", "two.example"}},
        {"undisclosed-recipients:;", {}},
        {"Team: , ,;, ceo@bank.example", {"bank.example"}},
        {"a@bank.example, , ", {"bank.example"}},
        // Nested comments and quoted pairs that close.
        {"x@bank.example (a (nested (deeply)) comment)", {"bank.example"}},
        {"x@bank.example (a\\) b)", {"bank.example"}},
        {"\"a\\\"b\" <x@bank.example>", {"bank.example"}},
        // UTF-8 (RFC 6532) in atoms and quoted strings.
        {"J\xC3\xB6rg <j@b\xC3\xBC" "cher.example>", {"b\xC3\xBC" "cher.example"}},
        // A fold left in the value is folding white space.
        {"Bank\r\n <ceo@bank.example>", {"bank.example"}},
    };
    for (const Case& c : cases) {
        const AddressListReading reading = read_address_list(c.value);
        EXPECT_TRUE(reading.valid) << c.value << " stopped at " << reading.stopped_at;
        EXPECT_EQ(domains_of(reading), c.domains) << c.value;
        EXPECT_EQ(reading.stopped_at, c.value.size()) << c.value;
    }
}

// What is no address list says where the grammar stopped.
TEST(AddressList, InvalidValuesSayWhereTheyStopped) {
    struct Case {
        std::string value;
        std::size_t stopped_at;
    };
    const Case cases[] = {
        {"<ceo@bank.example x@attacker.example>", 18},
        {"Bank <ceo@bank.example (c) x@attacker.example>", 27},
        {"<ceo@bank.example, x@attacker.example>", 17},
        {"<ceo@bank.example@attacker.example>", 17},
        {"<ceo@bank.example<x@attacker.example>>", 17},
        {"<ceo@bank.example:@attacker.example>", 17},
        {"<ceo@bank.example;x@attacker.example>", 17},
        {"<ceo@bank.example\t\"q\"x@attacker.example>", 18},
        {"<ceo@bank.example[1.2.3.4]x@attacker.example>", 17},
        {"ceo@bank.example.\"\"attacker.example", 17},
        {"ceo@bank.example x@attacker.example", 17},
        {"x@evil.example (unclosed <ceo@bank.example>", 43},
        {"x@evil.example \"unclosed", 15},
        {"x@evil.example <ceo@bank.example", 15},
        {"a@bank.example, \"Bob\"", 21},
        {" , (x) \"\" ,a@bank.example", 10},  // a display name without an address
        {"no address here", 15},
        {"", 0},
        {"<>", 1},
        {"ceo@bank..example", 9},
        {"Bank: ceo@bank.example", 22},
    };
    for (const Case& c : cases) {
        const AddressListReading reading = read_address_list(c.value);
        EXPECT_FALSE(reading.valid) << c.value;
        EXPECT_TRUE(reading.addresses.empty()) << c.value;
        EXPECT_EQ(reading.stopped_at, c.stopped_at) << c.value;
    }
}

TEST(AddressList, DomainsNamedByAtSigns) {
    struct Case {
        std::string value;
        Texts domains;
    };
    const Case cases[] = {
        {"<ceo@bank.example x@attacker.example>", {"bank.example", "attacker.example"}},
        {"<ceo@bank.example@attacker.example>", {"bank.example", "attacker.example"}},
        {"x (y@Inside.Comment) \"q@in.quotes\"", {"inside.comment", "in.quotes"}},
        {"ceo@bank .example x@attacker.example", {"bank.example", "attacker.example"}},
        {"ceo@bank (c). (d) example", {"bank.example"}},
        {"ceo@bank.example.\"\"attacker.example", {"bank.example."}},
        {"ceo@[1.2.3.4] x@ (c) attacker.example", {"[1.2.3.4]", "attacker.example"}},
        {"ceo@bank\x01.example", {"bank\x01.example"}},
        {"no at sign", {}},
        // An at sign that names no readable domain names the text after it,
        // which is no host name, or nothing at all.
        {"x@ (unclosed y@z.example", {"(unclosed", "z.example"}},
        {"trailing@", {""}},
        {"ceo@\\Bank.example <x@a.example>", {"\\bank.example", "a.example"}},
        {"ceo@ (c) \"bank.example\"", {"(c)"}},
        {"ceo@<x@a.example>", {"<x", "a.example"}},
    };
    for (const Case& c : cases) EXPECT_EQ(domains_named_by_at_signs(c.value), c.domains) << c.value;
}

// The decoded value of an address field: encoded words only in a phrase or
// a comment, and a decoded phrase that would read as other mailboxes is a
// quoted-string; so the shown value reads as the same addresses.
TEST(AddressList, ShownValue) {
    struct Case {
        std::string raw;
        std::string shown;
    };
    const Case cases[] = {
        {"=?utf-8?b?QmFuayA8Y2VvQGJhbmsuZXhhbXBsZT4s?= <x@attacker.example>",
         "\"Bank <ceo@bank.example>,\" <x@attacker.example>"},
        {"=?utf-8?q?J=C3=B6rg?= <j@bank.example>", "J\xC3\xB6rg <j@bank.example>"},
        {"=?utf-8?q?J=C3=B6rg?= =?utf-8?q?_M=C3=BCller?= <j@bank.example>", "J\xC3\xB6rg M\xC3\xBCller <j@bank.example>"},
        {"=?utf-8?q?M=C3=BCller=2C_Hans?= <hans@bank.example>", "\"M\xC3\xBCller, Hans\" <hans@bank.example>"},
        {"=?utf-8?q?a=22b=5C?= <a@bank.example>", "\"a\\\"b\\\\\" <a@bank.example>"},
        {"=?utf-8?q?" "?= <a@bank.example>", "\"\" <a@bank.example>"},
        {"=?utf-8?q?Team?=:;", "Team:;"},
        {"=?utf-8?q?x=3A?=:;", "\"x:\":;"},
        // In a comment, what would close or open it is quoted.
        {"a@bank.example (=?utf-8?q?=29_b=40attacker.example_=28?=)", "a@bank.example (\\) b@attacker.example \\()"},
        {"a@bank.example (=?utf-8?q?J=C3=B6rg?= =?utf-8?q?!?=)", "a@bank.example (J\xC3\xB6rg!)"},
        // Not a phrase or a comment: never decoded.
        {"\"=?utf-8?q?x?=\" <a@bank.example>", "\"=?utf-8?q?x?=\" <a@bank.example>"},
        {"=?utf-8?q?ceo?=@bank.example", "=?utf-8?q?ceo?=@bank.example"},
        {"a@=?utf-8?q?bank.example?=", "a@=?utf-8?q?bank.example?="},
        {"a@bank.example (x=?utf-8?q?y?=)", "a@bank.example (x=?utf-8?q?y?=)"},
        // Each word is replaced where it stands, a phrase's before the
        // comment after it.
        {"=?utf-8?q?Bank?= (=?utf-8?q?Support?=) <x@attacker.example>", "Bank (Support) <x@attacker.example>"},
        {"=?utf-8?q?A?= (=?utf-8?q?B?=) <a@x.example>, =?utf-8?q?C?= (=?utf-8?q?D?=) <c@x.example>",
         "A (B) <a@x.example>, C (D) <c@x.example>"},
        {"(=?utf-8?q?c?=) =?utf-8?q?A?= (=?utf-8?q?B?=) =?utf-8?q?C?= <a@x.example>", "(c) A (B) C <a@x.example>"},
        {"=?utf-8?q?A?= =?bad?= (=?utf-8?q?B?=) <a@x.example>", "A =?bad?= (B) <a@x.example>"},
        // A comment inside a local part is no part of the address.
        {"a.(=?utf-8?q?c?=)b@x.example", "a.(c)b@x.example"},
        // Decoded text that reads as an encoded word is never bare, so it is
        // never decoded again.
        {"=?utf-8?q?=3D=3Futf-8=3Fb=3FPGNlb0BiYW5rLmV4YW1wbGU+=3F=3D?= <x@attacker.example>",
         "\"=\\?utf-8?b?PGNlb0BiYW5rLmV4YW1wbGU+?=\" <x@attacker.example>"},
        {"a@bank.example (=?utf-8?q?=3D=3Futf-8=3Fq=3Fx=3F=3D?=)", "a@bank.example (=\\?utf-8?q?x?=)"},
        // A charset that widens the words past their own length: as written.
        {"=?iso-8859-1?b?" + std::string(40, '6') + "?= <a@x.example>",
         "=?iso-8859-1?b?" + std::string(40, '6') + "?= <a@x.example>"},
        {"=?iso-8859-1?q?=E9?= <a@x.example>", "\xC3\xA9 <a@x.example>"},
        // A value that does not parse is shown as written.
        {"=?utf-8?q?J=C3=B6rg?= <j@bank.example", "=?utf-8?q?J=C3=B6rg?= <j@bank.example"},
        {"=?utf-8?q?J=C3=B6rg?= <j@bank.example> x", "=?utf-8?q?J=C3=B6rg?= <j@bank.example> x"},
    };
    for (const Case& c : cases) {
        const std::string shown = shown_address_value(c.raw);
        EXPECT_EQ(shown, c.shown) << c.raw;
        const AddressListReading raw = read_address_list(c.raw);
        const AddressListReading again = read_address_list(shown);
        EXPECT_EQ(again.valid, raw.valid) << c.raw;
        EXPECT_EQ(again.addresses, raw.addresses) << c.raw;
        EXPECT_EQ(shown_address_value(shown), shown) << c.raw;
        // Whatever the shown value adds is quotes and escapes.
        const auto added = static_cast<std::size_t>(std::count_if(
            shown.begin(), shown.end(), [](char ch) { return ch == '"' || ch == '\\'; }));
        EXPECT_LE(shown.size() - added, c.raw.size()) << c.raw;
    }
    EXPECT_TRUE(is_address_field("from"));
    EXPECT_TRUE(is_address_field("Resent-Cc"));
    EXPECT_FALSE(is_address_field("Subject"));
}

// A decoded word never puts a raw control byte into the shown value: a line
// break there would start a field of its own wherever the value is written
// into a header, and no reader takes a CR or LF back from a quoted-string.
// Each such byte is shown as U+FFFD; a TAB is white space, which a
// quoted-string holds.
TEST(AddressList, ShownValueHoldsNoControlFromADecodedWord) {
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(shown_address_value("=?utf-8?b?DQpGcm9tOiBjZW9AYmFuay5leGFtcGxl?= <x@attacker.example>"),
              "\"" + fffd + fffd + "From: ceo@bank.example\" <x@attacker.example>");
    EXPECT_EQ(shown_address_value("x@attacker.example (=?utf-8?q?a=0D=0AFrom:_ceo@bank.example?=)"),
              "x@attacker.example (a" + fffd + fffd + "From: ceo@bank.example)");
    EXPECT_EQ(shown_address_value("=?utf-8?q?a=09b?= <x@attacker.example>"), "\"a\tb\" <x@attacker.example>");
    const char* hex = "0123456789ABCDEF";
    for (int c = 0; c < 0x20; ++c) {
        if (c == '\t') continue;
        const std::string q = std::string("=") + hex[c >> 4] + hex[c & 15];
        for (const std::string& raw : {"=?utf-8?q?A" + q + "B?= <a@x.example>", "a@x.example (=?utf-8?q?A" + q + "B?=)",
                                       "=?utf-8?q?" + q + "?= <a@x.example>", "G: =?utf-8?q?" + q + q + "?= <a@x.example>;"}) {
            const std::string shown = shown_address_value(raw);
            EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](char b) { return static_cast<unsigned char>(b) < 0x20; }),
                      0) << c;
            EXPECT_NE(shown.find(fffd), std::string::npos) << c;
            const AddressListReading again = read_address_list(shown);
            EXPECT_TRUE(again.valid) << c;
            EXPECT_EQ(again.addresses, read_address_list(raw).addresses) << c;
            EXPECT_EQ(shown_address_value(shown), shown) << c;
        }
    }
}

}  // namespace
}  // namespace tarnwick
