/*
 * Parses raw messages, takes the secure mail inventory of the part tree and compares its entries
 * with a written-out list. multipart builds the text, inventory parses it and collects the
 * entries, and expect_entries compares them. The entries follow from MIME types and parameters:
 * the bodies are stubs like "MIIB", so no signature is verified and nothing is decrypted. Part ids
 * are "0" for the root and positions counted from 1 below it, such as "2.2".
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/auth.h"

namespace tarnwick {
namespace {

// The compared fields of a SecureMailEntry. The tables and inventory fill it by position, so the
// member order matters: swapping the two flags at the end would still compile and change what the
// rows mean.
struct Entry {
    std::string part_id;
    std::string family;
    std::string operation;
    std::string mime_type;
    std::string protocol;
    std::string smime_type;
    bool detached_signature;
    bool encrypted;
};

// Returns copies of the entries, so the message and the report can go when it ends. The default
// limit lies far above the number of entries these messages produce.
std::vector<Entry> inventory(const std::string& raw, std::uint64_t max_entries = 256) {
    const ParsedMessage message = parse_message(ParserLimits{}, raw, "test.eml");
    AuthenticationReport report;
    inventory_secure_mail(message.root, report, max_entries);
    std::vector<Entry> entries;
    for (const SecureMailEntry& e : report.secure_mail) {
        // Entry has no warnings field, so they are checked here for each message the tests pass
        // through.
        EXPECT_TRUE(e.warnings.empty());
        entries.push_back({e.part_id, e.family, e.operation, e.mime_type, e.protocol, e.smime_type,
                           e.detached_signature, e.encrypted});
    }
    return entries;
}

// Has to return void, because ASSERT_EQ leaves by a plain return. A wrong count ends only this
// helper, before the loop can index past the shorter list, and the calling test goes on.
void expect_entries(const std::vector<Entry>& actual, const std::vector<Entry>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].part_id);
        EXPECT_EQ(actual[i].part_id, expected[i].part_id);
        EXPECT_EQ(actual[i].family, expected[i].family);
        EXPECT_EQ(actual[i].operation, expected[i].operation);
        EXPECT_EQ(actual[i].mime_type, expected[i].mime_type);
        EXPECT_EQ(actual[i].protocol, expected[i].protocol);
        EXPECT_EQ(actual[i].smime_type, expected[i].smime_type);
        EXPECT_EQ(actual[i].detached_signature, expected[i].detached_signature);
        EXPECT_EQ(actual[i].encrypted, expected[i].encrypted);
    }
}

// Each part brings its own headers, an empty line and its body. The boundary is fixed at b1 and
// added as the last parameter, so a multipart nested inside needs another one, like b2 in the
// nesting test.
std::string multipart(const std::string& content_type, const std::vector<std::string>& parts) {
    std::string raw = "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: " + content_type +
                      "; boundary=\"b1\"\r\n\r\n";
    // By the MIME rules the line break before a delimiter belongs to the delimiter, so the CRLF
    // added here is not part of the body.
    for (const std::string& part : parts) raw += "--b1\r\n" + part + "\r\n";
    return raw + "--b1--\r\n";
}

TEST(InventorySecureMail, OpenPgpSignedAndEncrypted) {
    // The container and its signature part each give an entry, while the text part gives none, so
    // the ids go from 0 to 2. The protocol is a parameter of the container and stays empty for the
    // signature part.
    expect_entries(inventory(multipart("multipart/signed; protocol=\"application/pgp-signature\"; micalg=pgp-sha256",
                                       {"Content-Type: text/plain\r\n\r\nhello",
                                        "Content-Type: application/pgp-signature\r\n\r\n-----BEGIN PGP SIGNATURE-----"})),
                   {{"0", "openpgp", "signed", "multipart/signed", "application/pgp-signature", "", true, false},
                    {"2", "openpgp", "detached-signature", "application/pgp-signature", "", "", true, false}});

    // The capitals in the type and the protocol must come out in lower case. Only the control part
    // is listed beside the container; the octet-stream part with the message itself is not.
    expect_entries(inventory(multipart("Multipart/Encrypted; PROTOCOL=\"Application/PGP-Encrypted\"",
                                       {"Content-Type: application/pgp-encrypted\r\n\r\nVersion: 1",
                                        "Content-Type: application/octet-stream\r\n\r\n-----BEGIN PGP MESSAGE-----"})),
                   {{"0", "openpgp", "encrypted", "multipart/encrypted", "application/pgp-encrypted", "", false, true},
                    {"1", "openpgp", "encrypted-control", "application/pgp-encrypted", "", "", false, true}});
}

TEST(InventorySecureMail, SmimeSignedDetachedAndOpaque) {
    // The x- spelling selects the same family and operations as the plain one in the next check,
    // but the reported type and protocol keep it.
    expect_entries(
        inventory(multipart("multipart/signed; protocol=\"application/x-pkcs7-signature\"; micalg=sha-256",
                            {"Content-Type: text/plain\r\n\r\nhello",
                             "Content-Type: application/x-pkcs7-signature; name=smime.p7s\r\n\r\nMIIB"})),
        {{"0", "smime", "signed", "multipart/signed", "application/x-pkcs7-signature", "", true, false},
         {"2", "smime", "detached-signature", "application/x-pkcs7-signature", "", "", true, false}});

    expect_entries(inventory(multipart("multipart/signed; protocol=\"application/pkcs7-signature\"",
                                       {"Content-Type: text/plain\r\n\r\nhello",
                                        "Content-Type: application/pkcs7-signature\r\n\r\nMIIB"})),
                   {{"0", "smime", "signed", "multipart/signed", "application/pkcs7-signature", "", true, false},
                    {"2", "smime", "detached-signature", "application/pkcs7-signature", "", "", true, false}});
}

TEST(InventorySecureMail, Pkcs7MimeByEachSmimeType) {
    // In this table only signed-data gives "signed", with both flags false: the signature is not
    // detached, since it shares one object with the content. The other values, and a missing
    // smime-type, give "encrypted-or-enveloped" with encrypted set. The value is matched and
    // reported in lower case, so Signed-Data becomes signed-data.
    struct Case {
        const char* content_type;
        Entry expected;
    } const cases[] = {
        {"application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m",
         {"0", "smime", "encrypted-or-enveloped", "application/pkcs7-mime", "", "enveloped-data", false, true}},
        {"application/x-pkcs7-mime; smime-type=enveloped-data",
         {"0", "smime", "encrypted-or-enveloped", "application/x-pkcs7-mime", "", "enveloped-data", false, true}},
        {"application/pkcs7-mime; smime-type=Signed-Data",
         {"0", "smime", "signed", "application/pkcs7-mime", "", "signed-data", false, false}},
        {"application/pkcs7-mime; smime-type=authEnveloped-data",
         {"0", "smime", "encrypted-or-enveloped", "application/pkcs7-mime", "", "authenveloped-data", false, true}},
        {"application/pkcs7-mime; smime-type=certs-only",
         {"0", "smime", "encrypted-or-enveloped", "application/pkcs7-mime", "", "certs-only", false, true}},
        {"application/pkcs7-mime; smime-type=compressed-data",
         {"0", "smime", "encrypted-or-enveloped", "application/pkcs7-mime", "", "compressed-data", false, true}},
        {"application/pkcs7-mime",
         {"0", "smime", "encrypted-or-enveloped", "application/pkcs7-mime", "", "", false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content_type);
        // There is no multipart around the content, so the root itself is the entry, with id 0.
        expect_entries(inventory(std::string("Content-Type: ") + c.content_type +
                                 "\r\nContent-Transfer-Encoding: base64\r\n\r\nMIIB\r\n"),
                       {c.expected});
    }
}

TEST(InventorySecureMail, ProtocolDecidesTheFamilyOfSignedAndEncrypted) {
    // Without a protocol the operation still follows from the multipart type, and only the family
    // falls back to "mime-security".
    expect_entries(inventory(multipart("multipart/signed", {"Content-Type: text/plain\r\n\r\nx"})),
                   {{"0", "mime-security", "signed", "multipart/signed", "", "", true, false}});
    // The PKCS #7 type as the protocol of multipart/encrypted does not make the family "smime"; it
    // is reported as given.
    expect_entries(inventory(multipart("multipart/encrypted; protocol=\"application/pkcs7-mime\"",
                                       {"Content-Type: text/plain\r\n\r\nx"})),
                   {{"0", "mime-security", "encrypted", "multipart/encrypted", "application/pkcs7-mime", "", false, true}});
}

TEST(InventorySecureMail, PreOrderThroughNestingAndTheEntryLimit) {
    // A signed message inside a mixed one, and an encrypted one after it.
    const std::string inner_signed =
        "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; boundary=\"b2\"\r\n\r\n"
        "--b2\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
        "--b2\r\nContent-Type: application/pgp-signature\r\n\r\nsig\r\n--b2--";
    // Part 1 is text, part 2 the signed multipart with children 2.1 and 2.2, and part 3 the
    // enveloped data. The mixed root and the two text parts leave no entry.
    const std::string raw = multipart(
        "multipart/mixed", {"Content-Type: text/plain\r\n\r\nintro", inner_signed,
                            "Content-Type: application/pkcs7-mime; smime-type=enveloped-data\r\n\r\nMIIB"});
    // A container comes before its children, and its whole subtree before the next sibling, hence
    // 2, 2.2, 3.
    const std::vector<Entry> all = {
        {"2", "openpgp", "signed", "multipart/signed", "application/pgp-signature", "", true, false},
        {"2.2", "openpgp", "detached-signature", "application/pgp-signature", "", "", true, false},
        {"3", "smime", "encrypted-or-enveloped", "application/pkcs7-mime", "", "enveloped-data", false, true},
    };
    expect_entries(inventory(raw), all);
    // The limit keeps the first entries of that order: 1 leaves the container without its
    // signature part, and 2 stops before part 3.
    expect_entries(inventory(raw, 1), {all[0]});
    expect_entries(inventory(raw, 2), {all[0], all[1]});
}

TEST(InventorySecureMail, PlainMessagesListNothing) {
    EXPECT_TRUE(inventory("Subject: x\r\n\r\nbody\r\n").empty());
    // Being a multipart is not enough for an entry; the root and both of its parts must stay
    // unlisted.
    EXPECT_TRUE(inventory(multipart("multipart/alternative", {"Content-Type: text/plain\r\n\r\nx",
                                                              "Content-Type: text/html\r\n\r\n<p>x</p>"}))
                    .empty());
}

}  // namespace
}  // namespace tarnwick
