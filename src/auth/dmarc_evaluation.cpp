// The local DMARC verdict: the author domain of the From field, the policy
// that governs it, and whether a DKIM signature this program verified is
// aligned with it. SPF is not evaluated here, so only DKIM identifiers align.
//
// The DNS queries of a message share one budget, so they run in the order
// the verdict needs them: every author domain's policy first, then (in the
// DKIM step) the signatures that may align and the walks their alignment
// needs, then everything else. Whatever the budget still cuts is reported as
// cut, never as a weaker verdict.
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>

#include "auth/detail/dmarc.h"
#include "auth/detail/idna.h"
#include "util/util.h"

namespace tarnwick {
namespace {

// Author domains the limit cut are named in a warning each, up to this many;
// the rest are counted, so a From of thousands of mailboxes cannot flood the
// report.
constexpr std::size_t kNamedCutDomains = 10;
// Likewise the fields another reader of the line ends sees.
constexpr std::size_t kNamedHiddenFields = 10;

int policy_level(std::string_view policy) { return policy == "reject" ? 2 : policy == "quarantine" ? 1 : 0; }

// Outcomes from the least to the most restrictive for the message. A verdict
// the query limit left open ranks just below a fail under the strictest
// policy it could end in: a policy never looked up could be any, and an
// alignment never finished ends at worst in its own policy's fail.
constexpr int kPass = 0, kNone = 1, kTemperror = 2, kPermerror = 3;
int cut_rank(std::string_view policy) { return 4 + 2 * policy_level(policy); }
int fail_rank(std::string_view policy) { return 5 + 2 * policy_level(policy); }
constexpr std::string_view kAnyPolicy = "reject";  // a policy not looked up may be any

void unresolvable(DmarcResult& dmarc) {
    dmarc.result = "permerror";
    dmarc.reason = "Unable to determine a single RFC5322.From domain";
}

// A signing domain as alignment compares it: the A-label form of d=, as the
// verifier looked its key up; a domain it could not convert never passed.
std::string comparable_signing_domain(std::string_view domain) {
    IdnaName signer = to_a_labels(ascii_lower(domain));
    if (signer.status == IdnaStatus::ascii || signer.status == IdnaStatus::converted) return std::move(signer.name);
    return std::string();
}

std::set<std::string> passing_domains(const std::vector<DkimSignatureResult>& dkim) {
    std::set<std::string> passing;
    for (const DkimSignatureResult& result : dkim) {
        if (result.result != "pass" || result.domain.empty()) continue;
        std::string domain = comparable_signing_domain(result.domain);
        if (!domain.empty()) passing.insert(std::move(domain));
    }
    return passing;
}

// Whether `domain` is `organizational` or a name below it. An organizational
// domain is always the name walked or one of its parents, so a signing domain
// outside the author's can never share it.
bool within(std::string_view domain, std::string_view organizational) {
    if (organizational.empty() || domain.size() < organizational.size()) return false;
    if (domain.size() == organizational.size()) return domain == organizational;
    return domain.substr(domain.size() - organizational.size()) == organizational &&
           domain[domain.size() - organizational.size() - 1] == '.';
}

// The policy is looked up, and the domain compared and reported, in
// A-label form. A name that is no host name, before or after the IDNA
// mapping (an encoded word, a stray byte, an empty label), is no domain:
// looking it up would only find no policy, and say "none".
IdnaName author_domain_name(const std::string& from_domain) {
    IdnaName idna = to_a_labels(from_domain);
    if (idna.status == IdnaStatus::ascii && !from_domain.empty() && !is_dns_name(from_domain)) {
        return IdnaName{IdnaStatus::invalid, {}};
    }
    return idna;
}

}  // namespace

const DmarcDiscoveries::Walk& DmarcDiscoveries::discover(const std::string& name, DnsTxtResolver& resolver) {
    const auto found = walks_.find(name);
    if (found != walks_.end()) return found->second;
    // What the walk's first query would throw, without the cost of a throw,
    // or of a walk kept, for each further name once the budget is spent: a
    // From of many mailboxes stays linear.
    static const Walk kCut{DmarcDiscovery{}, kDnsQueryLimitText};
    if (dns_query_limit_reached(resolver)) return kCut;
    Walk walk;
    try {
        walk.discovery = discover_dmarc_policy(name, resolver);
    } catch (const std::exception& error) {
        walk.discovery = DmarcDiscovery{};
        walk.error = error.what();
    }
    return walks_.emplace(name, std::move(walk)).first->second;
}

std::string organizational_domain_of(DmarcDiscoveries& memo, DnsTxtResolver& resolver, DmarcResult& result,
                                     std::string_view domain) {
    const DmarcDiscoveries::Walk& walk = memo.discover(ascii_lower(domain), resolver);
    if (!walk.error.empty()) throw std::runtime_error(walk.error);
    for (const std::string& line : walk.discovery.tree_walk) result.tree_walk.push_back("align " + line);
    result.warnings.insert(result.warnings.end(), walk.discovery.notes.begin(), walk.discovery.notes.end());
    return ascii_lower(walk.discovery.organizational_domain);
}

DmarcEvaluation::DmarcEvaluation(const ParsedMessage& message, DnsTxtResolver& resolver) : resolver_(resolver) {
    DmarcResult start;
    // A field held once that another reader of the line ends sees is one no
    // signature verified here covers: the signature that names it did not
    // pass, so no pass comes through it, and each such field is named.
    const std::vector<HiddenField> hidden = hidden_single_fields(message.raw);
    bool from_hidden = false;
    for (std::size_t i = 0; i < hidden.size(); ++i) {
        from_hidden = from_hidden || field_is(hidden[i].name, "From");
        if (i < kNamedHiddenFields) start.warnings.push_back(hidden_field_text(hidden[i]));
    }
    if (hidden.size() > kNamedHiddenFields) {
        start.warnings.push_back(std::to_string(hidden.size() - kNamedHiddenFields) +
                                 " more fields held once are seen by a reader ending lines otherwise than this parser");
    }
    // Counted over the whole header section: a second From past the header
    // count limit is still a second From, and so is one that only a reader
    // ending its lines at a lone CR or LF sees.
    const std::vector<HeaderField> from = header_section_fields(message.raw, "From");
    if (from.size() != 1 || from_hidden) {
        start.warnings.emplace_back("DMARC requires exactly one RFC5322.From header");
        unresolvable(start);
        keep(Outcome{0, kPermerror, std::move(start)});
        return;
    }
    if (from.front().value.find(',') != std::string::npos) {
        start.warnings.emplace_back("RFC5322.From may contain multiple mailboxes; local DMARC result is indeterminate");
    }
    FromMailboxes mailboxes = read_from_mailboxes(from.front().raw_value);
    if (!mailboxes.valid) {
        // A reader may show any address the value spells as the author, so
        // each domain an at sign names is evaluated, and one that is no host
        // name stays in as a permerror of its own: a reader may hide the
        // byte that spoils it, and dropping it would let the others decide.
        start.warnings.push_back("RFC5322.From is not a valid address list: the grammar stopped after " +
                                 std::to_string(mailboxes.stopped_at) + " of " +
                                 std::to_string(from.front().raw_value.size()) +
                                 " bytes; every domain an at sign names in it is evaluated");
    }
    if (mailboxes.domains.empty()) {
        unresolvable(start);
        keep(Outcome{0, kPermerror, std::move(start)});
        return;
    }
    // Every author domain is evaluated; the most restrictive outcome is the
    // message's, so one passing mailbox cannot vouch for another. A set of
    // the domains seen keeps a From of many mailboxes linear.
    std::unordered_set<std::string> seen;
    std::size_t mailbox = 0;
    for (const std::string& domain : mailboxes.domains) {
        if (seen.insert(domain).second) policy_of(mailbox++, domain, start);
    }
}

void DmarcEvaluation::keep(Outcome outcome) {
    // Of equally strict outcomes the first mailbox's stands. Every field of
    // the record, the walk and the notes included, describes the one
    // evaluation chosen, so the record never mixes two domains.
    if (outcome.rank > chosen_.rank || (outcome.rank == chosen_.rank && outcome.mailbox < chosen_.mailbox)) {
        chosen_ = std::move(outcome);
    }
}

void DmarcEvaluation::note_cut(const std::string& domain) {
    if (cut_.size() < kNamedCutDomains) cut_.push_back(domain);
    ++cut_count_;
}

// One author domain, up to the choice of its policy record: the queries of
// this step come before any DKIM key lookup.
void DmarcEvaluation::policy_of(std::size_t mailbox, const std::string& from_domain, const DmarcResult& start) {
    Outcome outcome{mailbox, kPermerror, start};
    DmarcResult& dmarc = outcome.result;
    const auto cut = [&](std::string reason) {
        dmarc.result = "temperror";
        dmarc.reason = std::move(reason);
        outcome.rank = cut_rank(kAnyPolicy);
        note_cut(dmarc.author_domain);
        keep(std::move(outcome));
    };
    IdnaName idna = author_domain_name(from_domain);
    if (idna.status == IdnaStatus::unavailable) {
        dmarc.author_domain = from_domain;  // as written: no form of it was looked up
        dmarc.result = "temperror";
        dmarc.reason = libidn2_missing_text();
        outcome.rank = kTemperror;
        keep(std::move(outcome));
        return;
    }
    if (idna.status == IdnaStatus::invalid) {
        dmarc.warnings.push_back("RFC5322.From domain is not a valid IDNA domain name: " + from_domain);
    }
    const std::string& author_domain = idna.name;
    dmarc.author_domain = author_domain;
    if (author_domain.empty()) {
        unresolvable(dmarc);
        keep(std::move(outcome));
        return;
    }
    // Two spellings of one name (capitals outside ASCII, fullwidth letters)
    // are one author domain, evaluated once: no other walk comes before the
    // authors' own.
    if (discoveries_.walked(author_domain)) return;

    const DmarcDiscoveries::Walk& walk = discoveries_.discover(author_domain, resolver_);
    if (!walk.error.empty()) return cut(walk.error);
    const DmarcDiscovery& discovery = walk.discovery;
    dmarc.warnings.insert(dmarc.warnings.end(), discovery.notes.begin(), discovery.notes.end());
    dmarc.organizational_domain = discovery.organizational_domain;
    dmarc.tree_walk.insert(dmarc.tree_walk.end(), discovery.tree_walk.begin(), discovery.tree_walk.end());

    const DmarcPolicyRecord* record = nullptr;
    if (discovery.queried_has_record) {
        record = &discovery.entries.front().second;
        dmarc.policy = record->p;
        dmarc.policy_source = "p";
    } else {
        record = find_dmarc_policy_record(discovery, dmarc.organizational_domain);
        if (record == nullptr) {
            dmarc.result = "none";
            dmarc.reason = "No applicable DMARC policy record found";
            outcome.rank = kNone;
            keep(std::move(outcome));
            return;
        }
        dmarc.policy = record->sp.empty() ? record->p : record->sp;
        dmarc.policy_source = "sp";
        if (!record->np.empty()) {
            try {
                const DnsTxtAnswer answer = query_dns_txt(resolver_, author_domain);
                if (answer.nxdomain) {
                    dmarc.author_domain_nonexistent = true;
                    dmarc.policy = record->np;
                    dmarc.policy_source = "np";
                    dmarc.tree_walk.push_back("existence-check " + author_domain + ": nxdomain");
                } else {
                    dmarc.tree_walk.push_back("existence-check " + author_domain + ": exists");
                }
            } catch (const std::exception& error) {
                return cut(error.what());
            }
        }
    }
    dmarc.policy_domain = record->domain;
    dmarc.testing_mode = record->testing;
    if (dmarc.testing_mode) dmarc.warnings.emplace_back("Policy record is in testing mode (t=y)");
    dmarc.dkim_alignment = record->adkim == "s" ? "strict" : "relaxed";
    dmarc.spf_alignment = record->aspf == "s" ? "strict" : "relaxed";
    const bool strict = dmarc.dkim_alignment == "strict";
    authors_.push_back(Author{mailbox, author_domain, ascii_lower(dmarc.organizational_domain), strict, std::move(dmarc)});
}

bool DmarcEvaluation::could_align(const Author& author, std::string_view domain) const {
    if (domain.empty()) return false;
    if (author.strict) return domain == author.domain;
    return domain == author.domain || within(domain, author.organizational);
}

bool DmarcEvaluation::may_align(std::string_view signing_domain) const {
    const std::string domain = comparable_signing_domain(signing_domain);
    for (const Author& author : authors_) {
        if (could_align(author, domain)) return true;
    }
    return false;
}

void DmarcEvaluation::signature_left_out(std::string_view signing_domain) {
    std::string domain = comparable_signing_domain(signing_domain);
    if (!domain.empty()) left_out_.push_back(std::move(domain));
}

void DmarcEvaluation::first_signatures_verified(const std::vector<DkimSignatureResult>& dkim) {
    const std::set<std::string> passing = passing_domains(dkim);
    for (const Author& author : authors_) {
        if (author.strict) continue;
        for (const std::string& domain : passing) {
            if (domain != author.domain && within(domain, author.organizational)) {
                discoveries_.discover(domain, resolver_);
            }
        }
    }
}

// The alignment of one author domain whose policy applies, and its verdict.
DmarcEvaluation::Outcome DmarcEvaluation::align(Author& author, const std::set<std::string>& passing,
                                                const std::vector<Unverified>& unverified) {
    Outcome outcome{author.mailbox, kPass, std::move(author.result)};
    DmarcResult& dmarc = outcome.result;
    const bool strict = dmarc.dkim_alignment == "strict";
    for (const std::string& domain : passing) {
        bool aligned = false;
        if (strict) {
            aligned = iequals(domain, author.domain);
        } else if (domain == author.domain) {
            aligned = true;  // its own organizational domain, walked already
        } else {
            try {
                aligned = organizational_domain_of(discoveries_, resolver_, dmarc, domain) == author.organizational;
            } catch (const std::exception& error) {
                // A signing domain outside the author's organizational domain
                // cannot align whatever its walk finds; one inside it might.
                if (!within(domain, author.organizational)) continue;
                dmarc.result = "temperror";
                dmarc.reason = error.what();
                outcome.rank = cut_rank(dmarc.policy);
                note_cut(author.domain);
                return outcome;  // alignments recorded before it stay
            }
        }
        if (aligned) {
            dmarc.dkim_aligned = true;
            dmarc.aligned_dkim_domains.push_back(domain);
        }
    }
    // No SPF identifier is evaluated, so spf_aligned stays false.
    if (dmarc.dkim_aligned || dmarc.spf_aligned) {
        dmarc.result = "pass";
        dmarc.reason = "At least one authenticated identifier is aligned";
        outcome.rank = kPass;
        return outcome;
    }
    // A fail says that no signature which may align verified; one that a
    // limit or a temporary error left open could still have.
    for (const Unverified& signature : unverified) {
        if (!could_align(author, signature.domain)) continue;
        dmarc.result = "temperror";
        dmarc.reason = signature.reason;
        dmarc.warnings.push_back(signature.warning);
        outcome.rank = cut_rank(dmarc.policy);
        return outcome;
    }
    dmarc.result = "fail";
    dmarc.reason = "No passing authenticated identifier is aligned";
    outcome.rank = fail_rank(dmarc.policy);
    return outcome;
}

void DmarcEvaluation::finish(AuthenticationReport& report) {
    const std::set<std::string> passing = passing_domains(report.dkim);
    const AuthAnalysisOptions& options = resolver_.options;
    std::vector<Unverified> unverified;
    for (const DkimSignatureResult& result : report.dkim) {
        if (result.result != "temperror") continue;
        std::string domain = comparable_signing_domain(result.domain);
        if (domain.empty()) continue;
        std::string warning = "DKIM signature of " + domain +
                              (result.reason == kDnsQueryLimitText
                                   ? " not verified within the DNS query limit of " +
                                         std::to_string(options.max_dns_queries)
                                   : " not verified: " + result.reason);
        unverified.push_back(Unverified{std::move(domain), result.reason, std::move(warning)});
    }
    for (std::string& domain : left_out_) {
        std::string warning = "DKIM signature of " + domain + " not verified within the signature limit of " +
                              std::to_string(options.max_dkim_signatures);
        unverified.push_back(Unverified{std::move(domain), "DKIM signature processing truncated by configured limit",
                                        std::move(warning)});
    }
    for (Author& author : authors_) keep(align(author, passing, unverified));
    authors_.clear();
    DmarcResult& dmarc = report.dmarc;
    dmarc = std::move(chosen_.result);
    for (const std::string& domain : cut_) {
        dmarc.warnings.push_back("RFC5322.From domain not evaluated within the DNS query limit: " + domain);
    }
    if (cut_count_ > cut_.size()) {
        dmarc.warnings.push_back(std::to_string(cut_count_ - cut_.size()) +
                                 " more RFC5322.From domains not evaluated within the DNS query limit");
    }
}

void evaluate_dmarc_policy(const ParsedMessage& message, DnsTxtResolver& resolver, AuthenticationReport& report) {
    DmarcEvaluation evaluation(message, resolver);
    evaluation.first_signatures_verified(report.dkim);
    evaluation.finish(report);
}

}  // namespace tarnwick
