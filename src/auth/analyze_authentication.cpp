// The authentication analysis of one message: its reported evidence, its
// secure-mail structures, then the DNS-backed checks through one resolver
// whose query limit they share.
#include <optional>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "auth/detail/dkim_verify.h"
#include "auth/detail/dmarc.h"

namespace tarnwick {

AuthenticationReport analyze_authentication(const ParsedMessage& message, const AuthAnalysisOptions& options) {
    AuthenticationReport report;
    if (!options.any()) return report;

    if (options.authres || options.evaluate_dmarc) collect_reported_headers(message, options, report);
    if (options.secure_mail) inventory_secure_mail(message.root, report, options.max_secure_parts);

    // The map is read once per run and asked for by every message, even one
    // that makes no query, so a bad map fails each analysed message alike.
    DnsTxtResolver resolver(options);
    if (!options.dns_txt_file.empty()) {
        resolver.shared_map = options.txt_map_cache
                                  ? options.txt_map_cache->get(options.dns_txt_file, options.max_dns_txt_bytes)
                                  : std::make_shared<const DnsTxtMap>(
                                        read_dns_txt_map(options.dns_txt_file, options.max_dns_txt_bytes));
    }

    // The budget of queries is shared, so DMARC's come first: every author
    // domain's policy, then the signatures that may align with one, then the
    // rest; a signature's key could otherwise spend what the verdict needs.
    std::optional<DmarcEvaluation> dmarc;
    if (options.evaluate_dmarc) dmarc.emplace(message, resolver);
    if (options.verify_dkim) {
        DkimVerificationOrder order;
        if (dmarc) {
            order.first = [&dmarc](std::string_view signing_domain) { return dmarc->may_align(signing_domain); };
            order.first_verified = [&dmarc](const std::vector<DkimSignatureResult>& results) {
                dmarc->first_signatures_verified(results);
            };
            order.left_out = [&dmarc](std::string_view signing_domain) { dmarc->signature_left_out(signing_domain); };
        }
        // DKIM sees the header fields the parser kept, and no others.
        verify_dkim_signatures(message.raw, resolver, options, report, message.headers.size(),
                               dmarc ? &order : nullptr);
    }
    if (dmarc) dmarc->finish(report);

    report.dns_queries = resolver.query_count;
    return report;
}

}  // namespace tarnwick
