// DKIM-Signature verification: the checks run in a fixed order and the first
// one that fails decides the result word and reason. No key is fetched before
// the body hash has matched and the header digest is settled.
#include "auth/detail/dkim_verify.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "auth/detail/dkim_crypto.h"
#include "auth/detail/idna.h"
#include "auth/detail/tag_list.h"
#include "message/message.h"
#include "util/util.h"

namespace tarnwick {
namespace {

// The running body hash keeps a copy of its state every this many bytes, so
// any l= prefix costs at most this much hashing beyond the one full pass.
constexpr std::size_t kCheckpointSpacing = 16 * 1024;

std::string_view digest_view(const Sha256Digest& digest) {
    return std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Feeds bytes [from, to) of the canonical body, the CRLF that simple mode may
// add after the text included.
void feed_body(const CanonicalBody& body, std::size_t from, std::size_t to, Sha256Stream& stream) {
    const std::string_view text = body.text();
    if (from < text.size()) {
        const std::size_t end = to < text.size() ? to : text.size();
        stream.update(text.substr(from, end - from));
        from = end;
    }
    if (to > from) stream.update(std::string_view("\r\n").substr(from - text.size(), to - from));
}

bool ends_with_subdomain_of(std::string_view name, std::string_view domain) {
    if (name.size() <= domain.size()) return false;
    return name[name.size() - domain.size() - 1] == '.' && iequals(name.substr(name.size() - domain.size()), domain);
}

// Reads 1 to `max_digits` decimal digits whose value fits 64 bits: l= (76
// digits) and t= (12, RFC 6376 section 3.5).
bool parse_decimal(std::string_view text, std::size_t max_digits, std::uint64_t& value) {
    if (text.empty() || text.size() > max_digits) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// Reads x=: 1 to 40 decimal digits. A value beyond 64 bits is a time so far
// ahead that it stands for no expiry, and is held as the largest one.
bool parse_expiry(std::string_view text, std::uint64_t& value) {
    if (text.empty() || text.size() > 40) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    return true;
}

constexpr ByteSet kIdentityAtext =
    make_byte_set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&'*+-/=?^_`{|}~");

bool is_let_dig(unsigned char c) {
    // A byte of UTF-8 is left only in a name libidn2 was not there to
    // convert, which is compared as written.
    return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// i= by its own grammar (RFC 6376 section 3.5, with the UTF-8 of RFC 8616):
//   [ Local-part ] "@" domain-name
//   Local-part    = Dot-string / Quoted-string           (RFC 5321)
//   Dot-string    = Atom *("." Atom); Atom = 1*atext
//   Quoted-string = DQUOTE *(qtextSMTP / "\\" %d32-126) DQUOTE
//   domain-name   = sub-domain 1*("." sub-domain)
//   sub-domain    = Let-dig [Ldh-str]
// There is no comment, no folding white space and no domain literal in it, so
// nothing around the address can name a second domain.

// The text after the local part's "@", or nothing when the value has no
// local part of that grammar before one.
std::optional<std::string_view> identity_domain_text(std::string_view value) {
    std::size_t p = 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(value[i]); };
    if (p < value.size() && value[p] == '"') {
        for (++p;; ++p) {
            if (p >= value.size()) return std::nullopt;
            const unsigned char c = byte(p);
            if (c == '"') break;
            if (c == '\\') {
                if (++p >= value.size() || byte(p) < 32 || byte(p) > 126) return std::nullopt;
            } else if (c < 32 || c == 127) {
                return std::nullopt;
            }
        }
        ++p;
    } else if (p < value.size() && value[p] != '@') {
        for (;;) {
            const std::size_t atom = p;
            while (p < value.size() && (byte(p) >= 0x80 || kIdentityAtext[byte(p)])) ++p;
            if (p == atom) return std::nullopt;
            if (p >= value.size() || value[p] != '.') break;
            ++p;
        }
    }
    if (p >= value.size() || value[p] != '@') return std::nullopt;
    return value.substr(p + 1);
}

// Whether a domain in the form it is compared in (A-labels; as written when
// libidn2 is missing) is a domain-name of the grammar above.
bool is_identity_domain_name(std::string_view domain) {
    std::size_t labels = 0;
    for (std::size_t begin = 0; begin <= domain.size(); ++labels) {
        std::size_t end = domain.find('.', begin);
        if (end == std::string_view::npos) end = domain.size();
        if (end == begin) return false;
        for (std::size_t i = begin; i < end; ++i) {
            const unsigned char c = static_cast<unsigned char>(domain[i]);
            const bool inner = i != begin && i + 1 != end;
            if (!is_let_dig(c) && !(inner && c == '-')) return false;
        }
        begin = end + 1;
    }
    return labels >= 2;
}

// The A-label form of a domain, through which a signing domain and the
// domain of an identity are compared whichever form each is written in. A
// name that is no valid IDNA name gives `invalid` (an identity in no domain;
// the signing domain's own check refuses that one later), and without
// libidn2 the name is compared as written.
std::string comparable_domain(const std::string& domain, const std::string& invalid) {
    IdnaName idna = to_a_labels(domain);
    if (idna.status == IdnaStatus::ascii || idna.status == IdnaStatus::converted) return ascii_lower(idna.name);
    return idna.status == IdnaStatus::invalid ? invalid : domain;
}

std::uint64_t now_seconds() {
    const std::time_t now = std::time(nullptr);
    return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

bool tag_present(const TagList& list, const char* name) { return list.tags.find(name) != list.tags.end(); }

// The name as the field writes it: the text before its colon, trimmed.
std::string_view written_name(const RawHeaderField& field) {
    const std::string_view raw = field.raw;
    return trim_view(raw.substr(0, raw.find(':')));
}

// Decoded keys, each with its verification context, are kept per thread by
// the p= text they came from: decoding an RSA key and setting up its context
// cost more than the check itself, and a mailbox is mostly signed by a
// handful of keys. Only keys whose p= was valid Base64 and decoded are kept.
class KeyCache {
public:
    const std::shared_ptr<SignatureVerifier>* find(const std::string& type, const std::string& text) {
        const auto found = keys_.find(name_of(type, text));
        return found == keys_.end() ? nullptr : &found->second;
    }
    void store(const std::string& type, const std::string& text, std::shared_ptr<SignatureVerifier> verifier) {
        if (keys_.size() >= kMaxKeys) keys_.clear();
        keys_.emplace(name_of(type, text), std::move(verifier));
    }

private:
    static std::string name_of(const std::string& type, const std::string& text) {
        std::string name = type;
        name.push_back('\0');
        name.append(text);
        return name;
    }
    static constexpr std::size_t kMaxKeys = 64;
    std::unordered_map<std::string, std::shared_ptr<SignatureVerifier>> keys_;
};

KeyCache& key_cache() {
    thread_local KeyCache cache;
    return cache;
}

}  // namespace

// ---- Per-message state ----

const std::vector<std::size_t>* DkimMessage::fields_named(std::string_view name) {
    if (!indexed_) {
        for (std::size_t i = 0; i < split_.fields.size(); ++i) by_name_[split_.fields[i].name].push_back(i);
        indexed_ = true;
    }
    const auto found = by_name_.find(name);
    return found == by_name_.end() ? nullptr : &found->second;
}

DkimMessage::Body& DkimMessage::body(bool relaxed) {
    std::unique_ptr<Body>& slot = bodies_[relaxed ? 1 : 0];
    if (!slot) {
        slot = std::make_unique<Body>();
        canonicalize_normalized_body(split_.body, relaxed, slot->canonical);
        slot->checkpoints.push_back(Checkpoint{0, Sha256Stream{}});
    }
    return *slot;
}

Sha256Digest DkimMessage::body_digest(bool relaxed, std::size_t length) {
    Body& body = this->body(relaxed);
    for (const auto& [done, digest] : body.digests) {
        if (done == length) return digest;
    }
    std::vector<Checkpoint>& checkpoints = body.checkpoints;
    Sha256Stream stream;
    const std::size_t frontier = checkpoints.back().offset;
    if (length >= frontier) {
        // Carry the frontier forward, leaving a checkpoint at every spacing.
        stream = checkpoints.back().stream;
        std::size_t at = frontier;
        for (std::size_t next = frontier + kCheckpointSpacing; next <= length; next += kCheckpointSpacing) {
            feed_body(body.canonical, at, next, stream);
            checkpoints.push_back(Checkpoint{next, stream});
            at = next;
        }
        feed_body(body.canonical, at, length, stream);
    } else {
        const Checkpoint& start = checkpoints[length / kCheckpointSpacing];
        stream = start.stream;
        feed_body(body.canonical, start.offset, length, stream);
    }
    const Sha256Digest digest = stream.digest();
    // Few lengths per message in practice; a bound keeps a hostile one linear.
    if (body.digests.size() < 16) body.digests.emplace_back(length, digest);
    return digest;
}

// ---- One signature ----

DkimSignatureResult verify_dkim_signature(DkimMessage& message, std::size_t index, std::uint64_t ordinal,
                                          DnsTxtResolver& resolver, const AuthAnalysisOptions&) {
    const RawMessageSplit& split = message.split();
    const RawHeaderField& field = split.fields[index];
    DkimSignatureResult result;
    result.ordinal = ordinal;
    result.key_type.clear();  // set at the key-type check

    const TagList tags = parse_tag_list(unfold_header_value(field.raw), TagNames::exact);
    result.warnings = tags.errors;
    result.algorithm = ascii_lower(dkim_tag_value(tags, "a"));
    result.domain = ascii_lower(dkim_tag_value(tags, "d"));
    result.selector = dkim_tag_value(tags, "s");
    result.identity = dkim_tag_value(tags, "i");
    result.signed_headers = split_header_name_list(dkim_tag_value(tags, "h"));
    result.query_name = result.selector + "._domainkey." + result.domain;
    const std::string canonicalization = ascii_lower(dkim_tag_value(tags, "c"));
    std::string header_mode = "simple";
    std::string body_mode = "simple";
    if (!canonicalization.empty()) {
        const std::size_t slash = canonicalization.find('/');
        header_mode = canonicalization.substr(0, slash);
        if (slash != std::string::npos) body_mode = canonicalization.substr(slash + 1);
    }
    result.header_canonicalization = header_mode;
    result.body_canonicalization = body_mode;

    const auto decide = [&result](const char* word, std::string reason) {
        result.result = word;
        result.reason = std::move(reason);
        return std::move(result);
    };
    const auto valid_mode = [](const std::string& mode) { return mode == "simple" || mode == "relaxed"; };

    if (has_duplicate_tag_error(tags)) return decide("permerror", "Duplicate DKIM signature tag");
    if (dkim_tag_value(tags, "v") != "1") return decide("permerror", "Missing or unsupported DKIM version");
    if (!valid_mode(header_mode) || !valid_mode(body_mode)) {
        return decide("permerror", "Unsupported DKIM canonicalization algorithm");
    }
    const std::string query_methods = dkim_tag_value(tags, "q");
    if (!query_methods.empty() && !header_name_list_contains(query_methods, "dns/txt")) {
        return decide("unsupported", "No supported DKIM public-key query method");
    }
    bool signs_from = false;
    for (const std::string& name : result.signed_headers) signs_from = signs_from || name == "from";
    if (!signs_from) return decide("permerror", "DKIM signature does not sign the From header");
    std::string identity_domain;
    if (!result.identity.empty()) {
        if (const std::optional<std::string_view> domain = identity_domain_text(result.identity)) {
            identity_domain = comparable_domain(ascii_lower(*domain), std::string());
            if (!is_identity_domain_name(identity_domain)) identity_domain.clear();
        }
    }
    if (!result.identity.empty() && identity_domain.empty()) return decide("permerror", "Invalid DKIM i= identity");
    const std::string signing_name =
        result.identity.empty() ? std::string() : comparable_domain(result.domain, result.domain);
    if (!result.identity.empty() &&
        !(iequals(identity_domain, signing_name) || ends_with_subdomain_of(identity_domain, signing_name))) {
        return decide("permerror", "DKIM identity domain is not within the signing domain");
    }
    const bool rsa = result.algorithm == "rsa-sha256";
    if (!rsa && result.algorithm != "ed25519-sha256") {
        if (result.algorithm == "rsa-sha1") return decide("permerror", "rsa-sha1 is prohibited by RFC 8301");
        return decide("unsupported", "Unsupported DKIM algorithm");
    }
    const std::string body_hash_text = dkim_tag_value(tags, "bh");
    const std::string signature_text = dkim_tag_value(tags, "b");
    if (result.domain.empty() || result.selector.empty() || body_hash_text.empty() || signature_text.empty()) {
        return decide("permerror", "Required DKIM tag is missing");
    }

    // The key is looked up under the A-labels of a U-label signing domain
    // (RFC 8616); a domain that is no IDNA2008 name names no key.
    const IdnaName signing_domain = to_a_labels(result.domain);
    if (signing_domain.status == IdnaStatus::invalid) {
        return decide("permerror", "DKIM signing domain is not a valid IDNA domain name");
    }
    if (signing_domain.status == IdnaStatus::unavailable) return decide("temperror", libidn2_missing_text());
    if (signing_domain.status == IdnaStatus::converted) {
        result.query_name = result.selector + "._domainkey." + signing_domain.name;
    }

    // A signature past its own x= expiry is not accepted (RFC 6376 section
    // 3.5): reporting it as verified would vouch for mail its signer stopped
    // vouching for. Nor is one whose x= is not after its t=, which that
    // section forbids outright.
    // An x= or t= that cannot be read is refused rather than ignored, which
    // would make the signature one that never expires, or one whose expiry
    // is never held against its timestamp.
    std::uint64_t timestamp = 0;
    const bool has_timestamp = tag_present(tags, "t");
    if (has_timestamp && !parse_decimal(dkim_tag_value(tags, "t"), 12, timestamp)) {
        return decide("permerror", "Invalid DKIM t= timestamp");
    }
    std::uint64_t expiry = 0;
    if (tag_present(tags, "x")) {
        if (!parse_expiry(dkim_tag_value(tags, "x"), expiry)) return decide("permerror", "Invalid DKIM x= expiry");
        if (expiry < now_seconds()) return decide("permerror", "DKIM signature has expired");
        if (has_timestamp && expiry <= timestamp) {
            return decide("permerror", "DKIM signature expiry is not after its timestamp");
        }
    }

    // Body.
    const bool relaxed_body = body_mode == "relaxed";
    std::size_t body_length = message.canonical_body_size(relaxed_body);
    const std::string length_text = dkim_tag_value(tags, "l");
    if (!length_text.empty()) {
        std::uint64_t length = 0;
        if (!parse_decimal(length_text, 76, length) || length > body_length) {
            return decide("permerror", "Invalid DKIM l= body length");
        }
        // The signer chose to sign a prefix; what follows it is shown in the
        // report beside the verdict, so the verdict says it is not covered.
        if (length < body_length) {
            result.warnings.push_back("DKIM signature leaves " + std::to_string(body_length - length) +
                                      " bytes of the body unsigned (l=" + std::to_string(length) + ")");
        }
        body_length = static_cast<std::size_t>(length);
    }
    const Sha256Digest body_digest = message.body_digest(relaxed_body, body_length);
    bool body_hash_valid = false;
    const std::string body_hash = decode_base64(strip_folding_whitespace(body_hash_text), &body_hash_valid);
    if (!body_hash_valid) return decide("permerror", "Invalid DKIM body hash encoding");
    result.body_hash_match = body_hash == digest_view(body_digest);
    if (!result.body_hash_match) return decide("fail", "DKIM body hash mismatch");

    // Header digest: each h= name takes the bottom-most field of that name
    // not yet taken; the signature field itself is never one of them.
    Sha256Stream header_hash;
    std::unordered_map<std::string_view, std::size_t> next_from_bottom;
    for (const std::string& name : result.signed_headers) {
        const std::vector<std::size_t>* fields = message.fields_named(name);
        if (fields == nullptr) continue;
        auto [cursor, fresh] = next_from_bottom.try_emplace(name, fields->size());
        std::size_t& left = cursor->second;
        (void)fresh;
        while (left > 0 && (*fields)[left - 1] == index) --left;
        if (left == 0) continue;
        --left;
        header_hash.update(canonicalize_dkim_header(split.fields[(*fields)[left]], header_mode, true));
    }
    const RawHeaderField unsigned_field{field.name, remove_dkim_signature_value(field.raw)};
    header_hash.update(canonicalize_dkim_header(unsigned_field, header_mode, false));
    const Sha256Digest header_digest = header_hash.digest();

    // A field the message holds once (`is_single_field`: the fields the
    // parser and the reports read from one copy) but holds more often than h=
    // names it: the signed copies are the bottom-most, while the parser and
    // the report show the topmost, which no signature covers (RFC 6376
    // section 8.15). The topmost such field is named. A field h= does not
    // name at all is outside what the signature claims, and changes nothing.
    std::size_t unsigned_index = SIZE_MAX;
    for (const auto& [name, left] : next_from_bottom) {
        if (left == 0 || !is_single_field(name)) continue;
        unsigned_index = std::min(unsigned_index, message.fields_named(name)->front());
    }
    if (unsigned_index != SIZE_MAX) {
        return decide("fail", "DKIM signature leaves a " + std::string(written_name(split.fields[unsigned_index])) +
                                  " field unsigned");
    }
    // A field held once of which a reader that ends lines otherwise (at a
    // lone CR, as Python's email does) sees a copy this split does not: that
    // copy is hidden inside another line here, so no hash took it in, and
    // such a reader shows it. A signature that names the field claims what
    // is shown of it, so it does not pass; one that does not name it claims
    // nothing of it, as above. The topmost such field is named.
    if (!message.hidden_fields().empty()) {
        const std::unordered_set<std::string_view> signed_names(result.signed_headers.begin(),
                                                                result.signed_headers.end());
        for (const HiddenField& hidden : message.hidden_fields()) {
            if (signed_names.count(ascii_lower(hidden.name)) == 0) continue;
            result.warnings.push_back(hidden_field_text(hidden));
            return decide("fail", "DKIM signature does not cover the " + hidden.name + " field another reader sees");
        }
    }

    // Key record.
    DnsTxtAnswer answer;
    try {
        answer = query_dns_txt(resolver, result.query_name);
    } catch (const std::exception& error) {
        return decide("temperror", error.what());
    }
    const std::string record = select_dkim_key_record(answer.values, result.warnings);
    if (record.empty()) {
        return decide("permerror", answer.values.empty() ? "DKIM key record not found" : "Ambiguous DKIM key records");
    }
    const TagList key_tags = parse_tag_list(record, TagNames::exact);
    result.warnings.insert(result.warnings.end(), key_tags.errors.begin(), key_tags.errors.end());
    if (has_duplicate_tag_error(key_tags)) return decide("permerror", "Duplicate DKIM public-key tag");
    if (tag_present(key_tags, "v") && !iequals(dkim_tag_value(key_tags, "v"), "DKIM1")) {
        return decide("permerror", "Unsupported DKIM public-key version");
    }
    result.key_type = tag_present(key_tags, "k") ? ascii_lower(dkim_tag_value(key_tags, "k")) : std::string("rsa");
    if (result.key_type != (rsa ? "rsa" : "ed25519")) {
        return decide("permerror", "DKIM key type does not match the signature algorithm");
    }
    if (tag_present(key_tags, "h") && !header_name_list_contains(dkim_tag_value(key_tags, "h"), "sha256")) {
        return decide("permerror", "DKIM key does not permit SHA-256");
    }
    if (tag_present(key_tags, "s")) {
        const std::string services = dkim_tag_value(key_tags, "s");
        if (!header_name_list_contains(services, "email") && !header_name_list_contains(services, "*")) {
            return decide("permerror", "DKIM key is not authorized for email service");
        }
    }
    if (tag_present(key_tags, "t") && header_name_list_contains(dkim_tag_value(key_tags, "t"), "s") &&
        !result.identity.empty() && !iequals(identity_domain, signing_name)) {
        return decide("permerror", "DKIM key requires a strict identity domain");
    }
    const std::string key_text = dkim_tag_value(key_tags, "p");
    if (key_text.empty()) return decide("permerror", "DKIM key is missing or revoked");

    // Key and signature.
    KeyCache& cache = key_cache();
    const std::shared_ptr<SignatureVerifier>* cached = cache.find(result.key_type, key_text);
    bool key_valid = cached != nullptr;
    std::string key_bytes;
    if (cached == nullptr) key_bytes = decode_base64(strip_folding_whitespace(key_text), &key_valid);
    bool signature_valid = false;
    const std::string signature = decode_base64(strip_folding_whitespace(signature_text), &signature_valid);
    if (!key_valid || !signature_valid) return decide("permerror", "Invalid DKIM key or signature base64");
    std::shared_ptr<SignatureVerifier> key = cached != nullptr ? *cached : nullptr;
    if (key == nullptr) {
        PublicKey decoded = rsa ? decode_rsa_public_key(key_bytes) : decode_ed25519_public_key(key_bytes);
        if (!decoded) return decide("permerror", "Unable to parse DKIM public key");
        key = std::make_shared<SignatureVerifier>(std::move(decoded), rsa);
        cache.store(result.key_type, key_text, key);
    }
    result.key_bits = key->bits();
    if (rsa && result.key_bits < 1024) return decide("permerror", "RSA key is shorter than 1024 bits");
    result.signature_verified = key->verify(digest_view(header_digest), signature);
    if (!result.signature_verified) return decide("fail", "Cryptographic signature verification failed");
    return decide("pass", "Signature verified");
}

// ---- The DKIM step of one message ----

namespace {

// The d= of a signature field as its result records it, read ahead of the
// verification to choose the order.
std::string signing_domain_of(const RawHeaderField& field) {
    return ascii_lower(dkim_tag_value(parse_tag_list(unfold_header_value(field.raw), TagNames::exact), "d"));
}

}  // namespace

void verify_dkim_signatures(std::string_view raw_message, DnsTxtResolver& resolver,
                            const AuthAnalysisOptions& options, AuthenticationReport& report, std::size_t max_fields,
                            const DkimVerificationOrder* order) {
    RawMessageSplit split = split_raw_message(raw_message);
    report.warnings.insert(report.warnings.end(), split.warnings.begin(), split.warnings.end());
    // The parser keeps the first `max_fields` fields; what it drops is no
    // field of the message as reported, signature fields included.
    std::size_t named = 0;
    for (std::size_t i = 0; i < split.fields.size(); ++i) {
        if (split.fields[i].name.empty()) continue;
        if (named++ == max_fields) {
            split.fields.resize(i);
            break;
        }
    }
    DkimMessage message(split);
    std::vector<std::size_t> signatures;  // field positions, in header order
    for (std::size_t i = 0; i < split.fields.size(); ++i) {
        if (field_is(split.fields[i].name, "DKIM-Signature")) signatures.push_back(i);
    }
    if (!signatures.empty()) message.set_hidden_fields(hidden_single_fields(raw_message));
    // The signature limit takes first the signatures that may align, so that
    // signatures anyone can add above the real one cannot spend it; then the
    // rest, in header order.
    std::vector<bool> first(signatures.size(), false);
    std::vector<bool> take(signatures.size(), false);
    std::uint64_t taken_count = 0;
    if (order != nullptr) {
        for (std::size_t k = 0; k < signatures.size() && taken_count < options.max_dkim_signatures; ++k) {
            first[k] = order->first(signing_domain_of(split.fields[signatures[k]]));
            if (first[k]) {
                take[k] = true;
                ++taken_count;
            }
        }
    }
    for (std::size_t k = 0; k < signatures.size(); ++k) {
        if (take[k]) continue;
        if (taken_count == options.max_dkim_signatures) {
            if (order != nullptr && order->left_out) order->left_out(signing_domain_of(split.fields[signatures[k]]));
            continue;
        }
        take[k] = true;
        ++taken_count;
    }
    if (taken_count < signatures.size()) {
        report.warnings.emplace_back("DKIM signature processing truncated by configured limit");
    }
    // The results stand in header order, numbered in it.
    std::vector<std::size_t> taken;
    std::vector<bool> taken_first;
    for (std::size_t k = 0; k < signatures.size(); ++k) {
        if (!take[k]) continue;
        taken.push_back(signatures[k]);
        taken_first.push_back(first[k]);
    }
    std::vector<DkimSignatureResult> results(taken.size());
    std::vector<bool> verified(taken.size(), false);
    const auto verify = [&](std::size_t k) {
        results[k] = verify_dkim_signature(message, taken[k], k + 1, resolver, options);
        verified[k] = true;
    };
    if (order != nullptr) {
        for (std::size_t k = 0; k < taken.size(); ++k) {
            if (taken_first[k]) verify(k);
        }
        order->first_verified(results);
    }
    for (std::size_t k = 0; k < taken.size(); ++k) {
        if (!verified[k]) verify(k);
    }
    for (DkimSignatureResult& result : results) report.dkim.push_back(std::move(result));
}

}  // namespace tarnwick
