// Authentication analysis: Authentication-Results, Received-SPF, DKIM, DMARC,
// the DNS TXT resolver and the S/MIME / OpenPGP inventory.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "message/message.h"
#include "util/util.h"

namespace tarnwick {

// What a TXT map file lists: the TXT strings of each normalised name (lower
// case, no trailing dot), in file order, and the names declared non-existent.
struct DnsTxtMap {
    std::unordered_map<std::string, std::vector<std::string>> txt_map;
    std::unordered_set<std::string> nxdomain_names;
};

// Reads and parses a TXT map file. Throws the messages of read_whole_file and
// "DNS TXT map value exceeds configured limit".
DnsTxtMap read_dns_txt_map(const std::filesystem::path& path, std::uint64_t max_value_bytes);

// The TXT map of one run: read and parsed when a message first asks for it,
// then handed to every later message's resolver, from any thread, read only.
// A map that could not be read fails every message with the first failure.
// Asked for another file or value limit, it reads that one afresh.
class DnsTxtMapCache {
public:
    std::shared_ptr<const DnsTxtMap> get(const std::filesystem::path& path, std::uint64_t max_value_bytes);

private:
    std::mutex mutex_;
    bool loaded_ = false;
    std::filesystem::path path_;
    std::uint64_t max_value_bytes_ = 0;
    std::shared_ptr<const DnsTxtMap> map_;
    std::exception_ptr failure_;
};

struct AuthAnalysisOptions {
    bool authres = false;
    bool verify_dkim = false;
    bool evaluate_dmarc = false;
    bool secure_mail = false;
    bool native_dns = true;
    std::filesystem::path dns_txt_file;
    std::uint64_t max_auth_headers = 64;
    std::uint64_t max_auth_methods = 256;
    std::uint64_t max_dkim_signatures = 32;
    std::uint64_t max_dns_queries = 32;
    std::uint64_t max_dns_txt_bytes = 65536;
    std::uint64_t max_secure_parts = 256;
    // Shared by the copies of these options, so that a run reads its
    // `dns_txt_file` once.
    std::shared_ptr<DnsTxtMapCache> txt_map_cache = std::make_shared<DnsTxtMapCache>();

    // Whether any authentication analysis is asked for; the limits and the
    // DNS settings alone start none.
    bool any() const { return authres || verify_dkim || evaluate_dmarc || secure_mail; }
};

struct AuthMethodResult {
    std::string method;
    std::string version;
    std::string result;
    std::string reason;
    std::vector<NameValue> properties;
    std::string raw;
};

struct AuthResultsHeader {
    std::string evidence_source = "reported-untrusted";
    std::string authserv_id;
    std::string version;
    std::vector<AuthMethodResult> methods;
    std::string raw;
    std::vector<std::string> warnings;
};

struct ReceivedSpfRecord {
    std::string evidence_source = "reported-untrusted";
    std::string result;
    std::string comment;
    std::string receiver;
    std::string client_ip;
    std::string envelope_from;
    std::string helo;
    std::string mechanism;
    std::string problem;
    std::string raw;
    std::vector<NameValue> properties;
    std::vector<std::string> warnings;
};

struct DkimSignatureResult {
    std::string evidence_source = "local-verification";
    std::string result = "not-checked";
    std::string reason;
    std::string algorithm;
    std::string domain;
    std::string selector;
    std::string identity;
    std::string header_canonicalization;
    std::string body_canonicalization;
    std::string query_name;
    std::vector<std::string> signed_headers;
    bool body_hash_match = false;
    bool signature_verified = false;
    std::string key_type = "rsa";
    std::uint64_t key_bits = 0;
    std::vector<std::string> warnings;
    std::uint64_t ordinal = 0;  // 1-based; never written by a report
};

struct DmarcResult {
    std::string evidence_source = "local-evaluation";
    std::string result = "not-checked";
    std::string reason;
    std::string author_domain;
    std::string policy_domain;
    std::string policy = "none";
    std::string dkim_alignment = "relaxed";
    std::string spf_alignment = "relaxed";
    bool dkim_aligned = false;
    bool spf_aligned = false;
    std::vector<std::string> aligned_dkim_domains;
    std::vector<std::string> aligned_spf_domains;
    std::string organizational_domain;
    std::string policy_source;
    bool author_domain_nonexistent = false;
    bool testing_mode = false;
    std::vector<std::string> tree_walk;
    std::vector<std::string> warnings;
};

struct SecureMailEntry {
    std::string part_id;
    std::string family;
    std::string operation;
    std::string mime_type;
    std::string protocol;
    std::string smime_type;
    bool detached_signature = false;
    bool encrypted = false;
    std::vector<std::string> warnings;
};

struct AuthenticationReport {
    std::vector<AuthResultsHeader> authentication_results;
    std::vector<ReceivedSpfRecord> received_spf;
    std::vector<DkimSignatureResult> dkim;
    DmarcResult dmarc;
    std::vector<SecureMailEntry> secure_mail;
    std::vector<std::string> warnings;
    std::uint64_t dns_queries = 0;
};

// ---- Header tokenisers and the mailbox domain ----
// Quoted strings (with backslash escapes) and parenthesised comments, nested,
// never split; the pieces keep their quotes, escapes and comments.
// The ';'-separated items, each trimmed; empty items are kept, so the result
// always holds at least one item.
std::vector<std::string> split_semicolon_items(std::string_view text);
// The SP- or TAB-separated tokens of one item; runs of blanks make no empty
// tokens and a comment travels whole in the token that holds it.
std::vector<std::string> split_whitespace_tokens(std::string_view text);
// Split at the first '=': the trimmed name lower-cased, the value unquoted;
// without '=' the whole text is the name and the value is empty.
NameValue split_name_value(std::string_view text);
// ---- DNS TXT resolver ----
struct DnsTxtAnswer {
    std::vector<std::string> values;  // one per TXT record, its strings joined
    bool nxdomain = false;            // the name does not exist
};

// Answers a TXT query from the system resolver for a name already checked to
// be a plain host name; records longer than `max_record_bytes` are left out.
using NativeTxtLookup = DnsTxtAnswer (*)(const std::string& name, std::uint64_t max_record_bytes);
DnsTxtAnswer native_txt_lookup(const std::string& name, std::uint64_t max_record_bytes);

// One per analysed message: the run's TXT map, shared, the names added to
// this resolver alone, and the count of queries made against the
// `max_dns_queries` limit.
struct DnsTxtResolver {
    explicit DnsTxtResolver(const AuthAnalysisOptions& run_options) : options(run_options) {}

    const AuthAnalysisOptions& options;
    std::shared_ptr<const DnsTxtMap> shared_map;                        // the run's map file, or none
    std::unordered_map<std::string, std::vector<std::string>> txt_map;  // normalised name -> strings
    std::unordered_set<std::string> nxdomain_names;
    std::uint64_t query_count = 0;
    // Every answer given for this message, NXDOMAIN and empty ones included,
    // by normalised name: a name costs one query however often it is asked.
    std::unordered_map<std::string, DnsTxtAnswer> answers;
    NativeTxtLookup native_lookup = &native_txt_lookup;
};

// Reads a TXT map file into the resolver's own names. Throws the messages of
// read_whole_file and "DNS TXT map value exceeds configured limit".
void load_dns_txt_map(DnsTxtResolver& resolver, const std::filesystem::path& path);
// One TXT query. The name is taken by value and normalised (trailing dots
// removed, ASCII lower-cased); the caller's own string keeps the name as
// built. Throws
// "DNS query limit exceeded" once `max_dns_queries` queries were made and
// the name was not answered before; a repeated name makes no new query.
DnsTxtAnswer query_dns_txt(DnsTxtResolver& resolver, std::string name);
// Whether every further query_dns_txt would throw the query-limit error, and
// that error's text.
inline bool dns_query_limit_reached(const DnsTxtResolver& resolver) {
    return resolver.query_count >= resolver.options.max_dns_queries;
}
inline constexpr const char* kDnsQueryLimitText = "DNS query limit exceeded";
// Whether a normalised name may go to the system resolver: 1 to 253 bytes of
// labels of 1 to 63 bytes, none holding a NUL, a backslash, a control byte, a
// blank or DEL.
bool is_queryable_dns_name(std::string_view name);

// ---- Reported evidence: Authentication-Results and Received-SPF ----
AuthResultsHeader parse_authentication_results(std::string_view value, std::uint64_t max_methods);
ReceivedSpfRecord parse_received_spf(std::string_view value);
void collect_reported_headers(const ParsedMessage& message, const AuthAnalysisOptions& options,
                              AuthenticationReport& report);

// ---- Secure-mail inventory ----
// Appends the S/MIME and OpenPGP structures of the subtree, in pre-order,
// while the list holds fewer than `max_entries` entries.
void inventory_secure_mail(const MimePart& part, AuthenticationReport& report, std::uint64_t max_entries);

// The one entry into authentication analysis for a parsed message. Keeps no
// state between calls; every call has its own DNS TXT resolver.
AuthenticationReport analyze_authentication(const ParsedMessage& message, const AuthAnalysisOptions& options);

}  // namespace tarnwick
