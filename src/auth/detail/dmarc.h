// DMARC: policy discovery by a walk up the DNS tree, and the local
// evaluation of the author domain against the DKIM results of the message.
#pragma once

#include <map>
#include <optional>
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

// The domain of each mailbox of a From value as written (encoded words not
// yet decoded): mailboxes are cut at commas outside quoted strings, comments
// and angle brackets; '<' and '@' count only outside comments and quoted
// strings, and every address of an element (each angle address, each address
// outside one) counts as a mailbox.
std::vector<std::string> from_mailbox_domains(std::string_view raw_value);

// Lower-cased organizational domain of `domain`, through the memo.
std::string organizational_domain_of(std::map<std::string, std::string>& memo, DnsTxtResolver& resolver,
                                     DmarcResult& result, std::string_view domain);

// Fills report.dmarc from the message's From field and the finished DKIM list.
void evaluate_dmarc_policy(const ParsedMessage& message, DnsTxtResolver& resolver, AuthenticationReport& report);

}  // namespace tarnwick
