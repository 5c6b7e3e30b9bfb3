// Domain names in the A-label form that DNS lookups and alignment compare
// (RFC 8616): a name holding non-ASCII bytes is mapped and converted with
// UTS #46 non-transitional processing by libidn2, opened by soname on first
// such name, so that runs meeting only ASCII names never load it.
#pragma once

#include <string>
#include <string_view>

#include <idn2.h>

namespace tarnwick {

struct LibIdn2 {
    decltype(&::idn2_lookup_u8) idn2_lookup_u8;
    decltype(&::idn2_free) idn2_free;
};

// libidn2.so.0 loaded once per process, or none when it or one of these
// functions is missing; the failure is not retried.
const LibIdn2* libidn2();
// "An internationalised domain name requires libidn2 (Debian package libidn2-0)"
const std::string& libidn2_missing_text();

enum class IdnaStatus {
    ascii,        // nothing to convert: `name` is the input
    converted,    // `name` is the A-label form
    invalid,      // no valid host name after the mapping; `name` is empty
    unavailable,  // libidn2 could not be opened; `name` is empty
};

struct IdnaName {
    IdnaStatus status = IdnaStatus::ascii;
    std::string name;
};

bool is_ascii(std::string_view text);
// Labels of 1 to 63 letters, digits, hyphens and underscores, 253 bytes at most,
// no empty label and no final dot.
bool is_dns_name(std::string_view name);
// The A-label form of a domain (a name that is all ASCII passes as it is).
// `library` is libidn2(); none stands for a missing library.
IdnaName to_a_labels(std::string_view domain, const LibIdn2* library);
inline IdnaName to_a_labels(std::string_view domain) {
    return is_ascii(domain) ? IdnaName{IdnaStatus::ascii, std::string(domain)} : to_a_labels(domain, libidn2());
}

}  // namespace tarnwick
