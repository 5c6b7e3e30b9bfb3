// DKIM signature verification (RFC 6376, RFC 8301, RFC 8463) over the raw
// split of one message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "auth/auth.h"
#include "auth/detail/dkim_canonical.h"
#include "auth/detail/sha256_stream.h"
#include "message/message.h"

namespace tarnwick {

// What every signature of one message shares, built on first need: the raw
// fields indexed by name (so choosing the signed fields stays linear however
// many fields the header holds) and, per canonicalisation mode, the canonical
// body with its running hash (so the body is canonicalised and hashed once
// per mode, whatever l= each signature asks for).
class DkimMessage {
public:
    explicit DkimMessage(const RawMessageSplit& split) : split_(split) {}
    DkimMessage(const DkimMessage&) = delete;
    DkimMessage& operator=(const DkimMessage&) = delete;

    const RawMessageSplit& split() const { return split_; }
    // The positions of the raw fields with this lower-case name, top down.
    const std::vector<std::size_t>* fields_named(std::string_view name);
    // The fields held once that a reader ending lines otherwise than the
    // split sees (`hidden_single_fields` of the raw message); none unless set.
    void set_hidden_fields(std::vector<HiddenField> fields) { hidden_ = std::move(fields); }
    const std::vector<HiddenField>& hidden_fields() const { return hidden_; }
    std::size_t canonical_body_size(bool relaxed) { return body(relaxed).canonical.size(); }
    // The SHA-256 of the first `length` bytes of the canonical body
    // (at most canonical_body_size).
    Sha256Digest body_digest(bool relaxed, std::size_t length);

private:
    struct Checkpoint {
        std::size_t offset;
        Sha256Stream stream;
    };
    struct Body {
        CanonicalBody canonical;
        std::vector<Checkpoint> checkpoints;  // ascending offsets, the first at 0
        std::vector<std::pair<std::size_t, Sha256Digest>> digests;
    };
    Body& body(bool relaxed);

    const RawMessageSplit& split_;
    bool indexed_ = false;
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_name_;
    std::unique_ptr<Body> bodies_[2];
    std::vector<HiddenField> hidden_;
};

// Checks the signature in split.fields[index]; `ordinal` is its 1-based
// number among the signatures verified. Makes at most one DNS query (after the
// body hash has matched) and never throws for malformed mail or DNS trouble.
DkimSignatureResult verify_dkim_signature(DkimMessage& message, std::size_t index, std::uint64_t ordinal,
                                          DnsTxtResolver& resolver, const AuthAnalysisOptions& options);

// The order in which the signatures of a message spend the signature limit
// and the query budget, when DMARC needs some of them first: those `first`
// picks by their d= (as the result records it) are taken and verified
// first, then `first_verified` sees the results so far (the others still
// "not-checked"), then the rest are verified; `left_out` hears of each
// signature the limit left out.
struct DkimVerificationOrder {
    std::function<bool(std::string_view signing_domain)> first;
    std::function<void(const std::vector<DkimSignatureResult>& results)> first_verified;
    std::function<void(std::string_view signing_domain)> left_out;
};

// The DKIM step of the analysis: splits the raw message, verifies every
// DKIM-Signature up to max_dkim_signatures and appends the results (in header
// order, whatever `order` says) and the split and truncation warnings to the
// report. Only the first `max_fields` header fields count, as many as the
// message parser kept.
void verify_dkim_signatures(std::string_view raw_message, DnsTxtResolver& resolver,
                            const AuthAnalysisOptions& options, AuthenticationReport& report,
                            std::size_t max_fields = SIZE_MAX, const DkimVerificationOrder* order = nullptr);

}  // namespace tarnwick
