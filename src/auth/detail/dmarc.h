// DMARC: policy discovery by a walk up the DNS tree, and the local
// evaluation of the author domain against the DKIM results of the message.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth.h"

namespace tarnwick {

struct DmarcPolicyRecord {
    bool usable = false;
    std::string domain;  // where the record was found, without "_dmarc."
    std::string p;
    std::string sp;
    std::string np;
    std::string adkim = "r";
    std::string aspf = "r";
    bool psd = false;     // psd=y: the name is a public suffix
    bool psd_no = false;  // psd=n: the name is an organizational domain
    bool testing = false;
    std::vector<std::string> notes;
};

struct DmarcDiscovery {
    std::vector<std::pair<std::string, DmarcPolicyRecord>> entries;  // usable records, in walk order
    std::string organizational_domain;
    bool queried_has_record = false;
    std::vector<std::string> tree_walk;
    std::vector<std::string> notes;
};

// Queries "_dmarc." + each candidate; the resolver's exceptions (the query
// limit) pass to the caller.
DmarcDiscovery discover_dmarc_policy(const std::string& name, DnsTxtResolver& resolver);
const DmarcPolicyRecord* find_dmarc_policy_record(const DmarcDiscovery& discovery, std::string_view name);
std::optional<std::string> find_dmarc_tag(const std::map<std::string, std::string>& tags, std::string_view name);
bool is_dmarc_policy_word(std::string_view text);

// The author domains of a From value as written (encoded words not yet
// decoded), lower-cased. A valid address list gives the domain of each of its
// addr-specs and nothing else; any other value gives every domain an at sign
// names anywhere in it, and in its decoded encoded words.
struct FromMailboxes {
    std::vector<std::string> domains;
    bool valid = false;
    std::size_t stopped_at = 0;  // where the grammar stopped, when not valid
};
FromMailboxes read_from_mailboxes(std::string_view raw_value);

// The DMARC walks of one message by name, each made at most once and shared
// by the author domains and the alignment of the signing domains. A walk the
// query limit cut is remembered by its error.
class DmarcDiscoveries {
public:
    struct Walk {
        DmarcDiscovery discovery;
        std::string error;  // non-empty: the walk was cut, with this message
    };
    const Walk& discover(const std::string& name, DnsTxtResolver& resolver);
    bool walked(const std::string& name) const { return walks_.find(name) != walks_.end(); }

private:
    std::map<std::string, Walk> walks_;
};

// Lower-cased organizational domain of `domain`, through the walks made so
// far; the walk's lines go to the result's tree walk behind "align ". Throws
// the walk's error when the query limit cut it.
std::string organizational_domain_of(DmarcDiscoveries& memo, DnsTxtResolver& resolver, DmarcResult& result,
                                     std::string_view domain);

// The DMARC evaluation of one message in the order its queries run: the
// constructor reads the From field and discovers every author domain's
// policy, before any DKIM key is looked up; the DKIM step verifies first the
// signatures that may_align, then hands them to first_signatures_verified,
// which walks what their relaxed alignment needs; finish aligns and decides.
class DmarcEvaluation {
public:
    DmarcEvaluation(const ParsedMessage& message, DnsTxtResolver& resolver);

    // Whether a signature by this d= (as the DKIM result records it) could
    // align with an author domain whose policy applies.
    bool may_align(std::string_view signing_domain) const;
    // The DKIM results so far; those not yet verified are "not-checked".
    void first_signatures_verified(const std::vector<DkimSignatureResult>& dkim);
    // A signature (by its d=) that the signature limit left unverified.
    void signature_left_out(std::string_view signing_domain);
    // Fills report.dmarc from the finished DKIM list.
    void finish(AuthenticationReport& report);

private:
    struct Outcome {
        std::size_t mailbox = 0;  // position among the From's distinct domains
        int rank = -1;            // higher is stricter for the message
        DmarcResult result;
    };
    // An author domain whose policy applies: its alignment decides.
    struct Author {
        std::size_t mailbox = 0;
        std::string domain;          // A-label form
        std::string organizational;  // lower-cased
        bool strict = false;         // adkim=s
        DmarcResult result;
    };
    void keep(Outcome outcome);
    void policy_of(std::size_t mailbox, const std::string& from_domain, const DmarcResult& start);
    // A signature that may align but was not verified: its d= (A-label
    // form), the reason, and the warning that says which limit stopped it.
    struct Unverified {
        std::string domain;
        std::string reason;
        std::string warning;
    };
    Outcome align(Author& author, const std::set<std::string>& passing, const std::vector<Unverified>& unverified);
    bool could_align(const Author& author, std::string_view domain) const;
    void note_cut(const std::string& domain);

    DnsTxtResolver& resolver_;
    DmarcDiscoveries discoveries_;
    std::vector<Author> authors_;
    Outcome chosen_;
    std::vector<std::string> left_out_;  // d= of the signatures the signature limit left out
    std::vector<std::string> cut_;       // the first few author domains the limit cut
    std::size_t cut_count_ = 0;
};

// The whole evaluation at once, for a report whose DKIM list is finished.
void evaluate_dmarc_policy(const ParsedMessage& message, DnsTxtResolver& resolver, AuthenticationReport& report);

}  // namespace tarnwick
