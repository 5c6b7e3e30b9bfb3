// The local DMARC verdict: the author domain of the From field, the policy
// that governs it, and whether a DKIM signature this program verified is
// aligned with it. SPF is not evaluated here, so only DKIM identifiers align.
#include <exception>
#include <set>
#include <unordered_set>

#include "auth/detail/dmarc.h"
#include "auth/detail/idna.h"
#include "util/util.h"

namespace tarnwick {
namespace {

// The mailboxes of a raw From value, cut at the commas outside quoted
// strings, comments and angle brackets. The raw value is cut, not the decoded
// one: an encoded display name may hold a comma once decoded, but never a
// raw one.
std::vector<std::string_view> raw_mailboxes(std::string_view raw) {
    std::vector<std::string_view> mailboxes;
    bool in_quotes = false;
    bool escape = false;
    bool in_angle = false;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (escape) {
            escape = false;
        } else if ((in_quotes || depth > 0) && c == '\\') {
            escape = true;
        } else if (depth == 0 && c == '"') {
            in_quotes = !in_quotes;
        } else if (in_quotes) {
            // a quoted display name never cuts the list
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if (depth == 0 && c == '<') {
            in_angle = true;
        } else if (depth == 0 && c == '>') {
            in_angle = false;
        } else if (depth == 0 && c == ',' && !in_angle) {
            mailboxes.push_back(raw.substr(start, i - start));
            start = i + 1;
        }
    }
    mailboxes.push_back(raw.substr(start));
    return mailboxes;
}

// What one mailbox holds outside comments and quoted strings. A display name
// or a comment cannot supply the address a verdict is about.
std::string bare_mailbox(std::string_view text) {
    std::string bare;
    bool in_quotes = false;
    bool escape = false;
    int depth = 0;
    for (char c : text) {
        if (escape) {
            escape = false;
            continue;
        }
        if ((in_quotes || depth > 0) && c == '\\') {
            escape = true;
            continue;
        }
        if (depth == 0 && c == '"') {
            in_quotes = !in_quotes;
            bare.push_back(' ');
            continue;
        }
        if (in_quotes) continue;
        if (c == '(') {
            ++depth;
            continue;
        }
        if (c == ')' && depth > 0) {
            if (--depth == 0) bare.push_back(' ');
            continue;
        }
        if (depth > 0) continue;
        bare.push_back(c);
    }
    return bare;
}

// Whether a list element holds only blanks, comments and empty quoted
// strings: such a null member (RFC 5322 obs-mbox-list) names no mailbox.
bool is_null_member(std::string_view text) {
    int depth = 0;
    bool escape = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (depth > 0) {
            if (escape) {
                escape = false;
            } else if (c == '\\') {
                escape = true;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')') {
                --depth;
            }
        } else if (c == '(') {
            depth = 1;
        } else if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
            ++i;
        } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            return false;
        }
    }
    return depth == 0;  // an unclosed comment may hide anything
}

bool is_blank(char c) { return kWhitespaceBytes[static_cast<unsigned char>(c)]; }

// The domain of every address in one list element, with its comments and
// quoted strings already blanked out: each angle address, and each address
// outside one (a reader takes "a@x b@y" or "a@x <b@y>" for a mailbox too, and
// may show either). Outside angle brackets a domain runs from its at sign
// (blanks after it skipped) to a blank that no dot stands beside, or to an
// angle bracket, an at sign or a group's ';'.
void append_element_domains(std::string_view bare, std::vector<std::string>& domains) {
    bool found = false;
    std::size_t i = 0;
    while (i < bare.size()) {
        if (bare[i] == '<') {
            const std::size_t close = bare.find('>', i + 1);
            const std::size_t stop = close == std::string_view::npos ? bare.size() : close;
            domains.push_back(mailbox_domain(bare.substr(i + 1, stop - i - 1)));
            found = true;
            i = stop + 1;
            continue;
        }
        if (bare[i] != '@') {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < bare.size() && is_blank(bare[end])) ++end;
        while (end < bare.size()) {
            const char c = bare[end];
            if (c == '<' || c == '>' || c == '@' || c == ';') break;
            if (!is_blank(c)) {
                ++end;
                continue;
            }
            std::size_t next = end;
            while (next < bare.size() && is_blank(bare[next])) ++next;
            if (bare[end - 1] != '.' && (next == bare.size() || bare[next] != '.')) break;
            end = next;
        }
        domains.push_back(mailbox_domain(bare.substr(i, end - i)));
        found = true;
        i = end;
    }
    if (!found) domains.push_back(mailbox_domain(bare));  // no address: no domain
}

// Outcomes from the least to the most restrictive for the message.
int strictness(const DmarcResult& result) {
    if (result.result == "pass") return 0;
    if (result.result == "none") return 1;
    if (result.result == "temperror") return 2;
    if (result.result == "permerror") return 3;
    const std::string& policy = result.policy;
    return policy == "reject" ? 6 : policy == "quarantine" ? 5 : 4;
}

// One author domain, the steps after the From field has been read.
void evaluate_domain(const std::string& from_domain, DnsTxtResolver& resolver, const AuthenticationReport& report,
                     DmarcResult& dmarc) {
    // The policy is looked up, and the domain compared and reported, in
    // A-label form. A name that is no host name, before or after the IDNA
    // mapping (an encoded word, a stray byte, an empty label), is no domain:
    // looking it up would only find no policy, and say "none".
    IdnaName idna = to_a_labels(from_domain);
    if (idna.status == IdnaStatus::unavailable) {
        dmarc.author_domain = from_domain;  // as written: no form of it was looked up
        dmarc.result = "temperror";
        dmarc.reason = libidn2_missing_text();
        return;
    }
    if (idna.status == IdnaStatus::ascii && !from_domain.empty() && !is_dns_name(from_domain)) {
        idna = IdnaName{IdnaStatus::invalid, {}};
    }
    if (idna.status == IdnaStatus::invalid) {
        dmarc.warnings.push_back("RFC5322.From domain is not a valid IDNA domain name: " + from_domain);
    }
    const std::string& author_domain = idna.name;
    dmarc.author_domain = author_domain;
    if (author_domain.empty()) {
        dmarc.result = "permerror";
        dmarc.reason = "Unable to determine a single RFC5322.From domain";
        return;
    }
    // What the walk's first query would throw, without the cost of a throw
    // for each further mailbox of a long From once the budget is spent.
    if (dns_query_limit_reached(resolver)) {
        dmarc.result = "temperror";
        dmarc.reason = kDnsQueryLimitText;
        return;
    }
    DmarcDiscovery discovery;
    try {
        discovery = discover_dmarc_policy(author_domain, resolver);
    } catch (const std::exception& error) {
        dmarc.result = "temperror";
        dmarc.reason = error.what();
        return;
    }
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
            return;
        }
        dmarc.policy = record->sp.empty() ? record->p : record->sp;
        dmarc.policy_source = "sp";
        if (!record->np.empty()) {
            try {
                const DnsTxtAnswer answer = query_dns_txt(resolver, author_domain);
                if (answer.nxdomain) {
                    dmarc.author_domain_nonexistent = true;
                    dmarc.policy = record->np;
                    dmarc.policy_source = "np";
                    dmarc.tree_walk.push_back("existence-check " + author_domain + ": nxdomain");
                } else {
                    dmarc.tree_walk.push_back("existence-check " + author_domain + ": exists");
                }
            } catch (const std::exception& error) {
                dmarc.result = "temperror";
                dmarc.reason = error.what();
                return;
            }
        }
    }
    dmarc.policy_domain = record->domain;
    dmarc.testing_mode = record->testing;
    if (dmarc.testing_mode) dmarc.warnings.emplace_back("Policy record is in testing mode (t=y)");
    dmarc.dkim_alignment = record->adkim == "s" ? "strict" : "relaxed";
    dmarc.spf_alignment = record->aspf == "s" ? "strict" : "relaxed";

    std::set<std::string> passing;
    for (const DkimSignatureResult& dkim : report.dkim) {
        if (dkim.result != "pass" || dkim.domain.empty()) continue;
        // The verifier looked a U-label domain up as its A-labels, so the
        // conversion holds here too; a domain it could not convert never passed.
        IdnaName signer = to_a_labels(ascii_lower(dkim.domain));
        if (signer.status == IdnaStatus::ascii || signer.status == IdnaStatus::converted) {
            passing.insert(std::move(signer.name));
        }
    }
    std::map<std::string, std::string> memo;
    const std::string author_org = ascii_lower(dmarc.organizational_domain);
    memo[ascii_lower(author_domain)] = author_org;
    try {
        for (const std::string& domain : passing) {
            const bool aligned = dmarc.dkim_alignment == "strict"
                                     ? iequals(domain, author_domain)
                                     : organizational_domain_of(memo, resolver, dmarc, domain) == author_org;
            if (aligned) {
                dmarc.dkim_aligned = true;
                dmarc.aligned_dkim_domains.push_back(domain);
            }
        }
    } catch (const std::exception& error) {
        dmarc.result = "temperror";
        dmarc.reason = error.what();
        return;
    }
    // No SPF identifier is evaluated, so spf_aligned stays false.
    if (dmarc.dkim_aligned || dmarc.spf_aligned) {
        dmarc.result = "pass";
        dmarc.reason = "At least one authenticated identifier is aligned";
    } else {
        dmarc.result = "fail";
        dmarc.reason = "No passing authenticated identifier is aligned";
    }
}

}  // namespace

std::vector<std::string> from_mailbox_domains(std::string_view raw_value) {
    std::vector<std::string> domains;
    for (std::string_view mailbox : raw_mailboxes(raw_value)) {
        if (is_null_member(mailbox)) continue;
        // Encoded words belong to display names and comments, never to an
        // address, so the domain is read from the raw mailbox: a name that
        // decodes to "<someone@elsewhere>" cannot stand in for the address.
        append_element_domains(bare_mailbox(mailbox), domains);
    }
    if (domains.empty()) domains.emplace_back();
    return domains;
}

std::string organizational_domain_of(std::map<std::string, std::string>& memo, DnsTxtResolver& resolver,
                                     DmarcResult& result, std::string_view domain) {
    const std::string key = ascii_lower(domain);
    const auto found = memo.find(key);
    if (found != memo.end()) return found->second;
    const DmarcDiscovery discovery = discover_dmarc_policy(key, resolver);
    for (const std::string& line : discovery.tree_walk) result.tree_walk.push_back("align " + line);
    result.warnings.insert(result.warnings.end(), discovery.notes.begin(), discovery.notes.end());
    std::string org = ascii_lower(discovery.organizational_domain);
    memo[key] = org;
    return org;
}

void evaluate_dmarc_policy(const ParsedMessage& message, DnsTxtResolver& resolver, AuthenticationReport& report) {
    DmarcResult& dmarc = report.dmarc;
    std::vector<std::string> from_warnings;
    const std::vector<const HeaderField*> from = find_headers(message.headers, "From");
    std::vector<std::string> domains;
    if (from.size() != 1) {
        from_warnings.emplace_back("DMARC requires exactly one RFC5322.From header");
        domains.emplace_back();
    } else {
        if (from.front()->value.find(',') != std::string::npos) {
            from_warnings.emplace_back(
                "RFC5322.From may contain multiple mailboxes; local DMARC result is indeterminate");
        }
        // A set of the domains seen keeps a From of many mailboxes linear.
        std::unordered_set<std::string> seen;
        for (std::string& domain : from_mailbox_domains(from.front()->raw_value)) {
            if (seen.insert(domain).second) domains.push_back(std::move(domain));
        }
    }

    // Every author domain is evaluated; the most restrictive outcome is the
    // message's, so one passing mailbox cannot vouch for another. Every field
    // of the record, the walk and the notes included, describes the one
    // evaluation chosen, so the record never mixes two domains.
    const DmarcResult start = dmarc;
    bool chosen = false;
    for (const std::string& domain : domains) {
        DmarcResult outcome = start;
        outcome.warnings = from_warnings;
        evaluate_domain(domain, resolver, report, outcome);
        if (!chosen || strictness(outcome) > strictness(dmarc)) dmarc = std::move(outcome);
        chosen = true;
    }
}

}  // namespace tarnwick
