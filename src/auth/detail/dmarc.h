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

// The mailboxes of a From value as written (encoded words not yet decoded).
// Mailboxes are cut at commas outside comments, quoted strings, domain
// literals and angle brackets; every address of an element (each angle
// address, each address outside one) counts as a mailbox, and a comment or a
// quoted string never supplies one.
struct FromMailboxes {
    std::vector<std::string> domains;  // one per address, "" for a mailbox with none; never empty
    // Empty when the value parsed to its end; else what was left open:
    // "comment", "quoted string", "angle address" or "domain literal".
    std::string_view unclosed;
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
        DmarcResult result;
    };
    void keep(Outcome outcome);
    void policy_of(std::size_t mailbox, const std::string& from_domain, const DmarcResult& start);
    Outcome align(Author& author, const std::set<std::string>& passing);
    void note_cut(const std::string& domain);

    DnsTxtResolver& resolver_;
    DmarcDiscoveries discoveries_;
    std::vector<Author> authors_;
    Outcome chosen_;
    std::vector<std::string> cut_;  // the first few author domains the limit cut
    std::size_t cut_count_ = 0;
};

// The whole evaluation at once, for a report whose DKIM list is finished.
void evaluate_dmarc_policy(const ParsedMessage& message, DnsTxtResolver& resolver, AuthenticationReport& report);

}  // namespace tarnwick
