// The S/MIME and OpenPGP structures of a message, told apart by media type
// and the protocol and smime-type parameters alone: nothing is decoded,
// decrypted or verified.
#include <vector>

#include "auth/auth.h"

namespace tarnwick {
namespace {

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Fills family, operation and flag; false for a media type that is not one of
// the secure-mail structures.
bool classify(SecureMailEntry& entry) {
    const std::string& type = entry.mime_type;
    if (type == "multipart/signed") {
        entry.family = contains(entry.protocol, "pgp-signature")     ? "openpgp"
                       : contains(entry.protocol, "pkcs7-signature") ? "smime"
                                                                     : "mime-security";
        entry.operation = "signed";
        entry.detached_signature = true;
    } else if (type == "multipart/encrypted") {
        entry.family = contains(entry.protocol, "pgp-encrypted") ? "openpgp" : "mime-security";
        entry.operation = "encrypted";
        entry.encrypted = true;
    } else if (type == "application/pkcs7-mime" || type == "application/x-pkcs7-mime") {
        entry.family = "smime";
        const bool signed_data = entry.smime_type == "signed-data";
        entry.operation = signed_data ? "signed" : "encrypted-or-enveloped";
        entry.encrypted = !signed_data;
    } else if (type == "application/pkcs7-signature" || type == "application/x-pkcs7-signature") {
        entry.family = "smime";
        entry.operation = "detached-signature";
        entry.detached_signature = true;
    } else if (type == "application/pgp-signature") {
        entry.family = "openpgp";
        entry.operation = "detached-signature";
        entry.detached_signature = true;
    } else if (type == "application/pgp-encrypted") {
        entry.family = "openpgp";
        entry.operation = "encrypted-control";
        entry.encrypted = true;
    } else {
        return false;
    }
    return true;
}

std::string parameter(const MimePart& part, std::string_view name) {
    for (const NameValue& parameter : part.content_type.parameters) {
        if (iequals(parameter.name, name)) return ascii_lower(parameter.value);
    }
    return std::string();
}

}  // namespace

void inventory_secure_mail(const MimePart& part, AuthenticationReport& report, std::uint64_t max_entries) {
    // Once the list is full nothing further is looked at.
    walk_mime_tree(part, [&](const MimePart& current, std::size_t, std::size_t) {
        if (report.secure_mail.size() >= max_entries) return false;
        SecureMailEntry entry;
        entry.part_id = current.id;
        entry.mime_type = ascii_lower(current.content_type.value);
        entry.protocol = parameter(current, "protocol");
        entry.smime_type = parameter(current, "smime-type");
        if (classify(entry)) report.secure_mail.push_back(std::move(entry));
        return true;
    });
}

}  // namespace tarnwick
