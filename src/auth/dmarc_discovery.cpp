// DMARC policy discovery: the TXT records at "_dmarc." plus a name and a
// bounded set of its parents, what each holds, and the organizational domain.
#include <array>

#include "auth/detail/dmarc.h"
#include "auth/detail/tag_list.h"
#include "util/util.h"

namespace tarnwick {
namespace {

// Used only to decide which tags get an "Unknown DMARC tag ignored" note. A tag listed here that
// the parser never reads, such as ruf or fo, is passed over without a note.
constexpr std::array<std::string_view, 14> kKnownTags = {"v",   "p",   "sp",  "np", "adkim", "aspf", "psd",
                                                         "t",   "rua", "ruf", "fo", "rf",    "ri",   "pct"};

// Empty labels are kept, so "a..b" gives "a", "" and "b", and an empty name gives one empty label;
// the result is never empty.
std::vector<std::string> split_labels(const std::string& name) {
    std::vector<std::string> labels;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = name.find('.', start);
        labels.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return labels;
}

std::string join_from(const std::vector<std::string>& labels, std::size_t first) {
    std::string out;
    for (std::size_t i = first; i < labels.size(); ++i) {
        if (!out.empty()) out.push_back('.');
        out += labels[i];
    }
    return out;
}

// The order matters to discover_dmarc_policy: the name itself comes first, then its parents from
// longest to shortest, so a lower position is always nearer the name asked about.
std::vector<std::string> candidates_of(const std::string& name) {
    const std::vector<std::string> labels = split_labels(name);
    std::vector<std::string> candidates = {name};
    // Long names are cut to their last four labels and below, so a deep name
    // cannot drive many queries.
    const std::size_t first = labels.size() <= 5 ? 1 : labels.size() - 4;
    // "a.b.c.d.e.f.g" has seven labels, so first is 3 and the list is the full name, "d.e.f.g",
    // "e.f.g", "f.g" and "g". Five candidates is the most any name yields; a single label yields
    // only itself.
    for (std::size_t i = first; i < labels.size(); ++i) candidates.push_back(join_from(labels, i));
    return candidates;
}

// Only the text before the first semicolon counts, and it must match exactly, capitals included:
// "v=DMARC1; p=none" passes, "v=dmarc1" and "v = DMARC1" do not.
bool is_dmarc_record(const std::string& text) {
    std::string trimmed = trim_whitespace(text);
    const std::size_t semicolon = trimmed.find(';');
    if (semicolon != std::string::npos) trimmed = trim_whitespace(std::string_view(trimmed).substr(0, semicolon));
    return trimmed == "v=DMARC1";
}

// Always returns a record, so the caller has to check usable before relying on it; notes are
// filled in either way.
DmarcPolicyRecord parse_dmarc_record(const std::string& text, const std::string& domain) {
    DmarcPolicyRecord record;
    record.domain = domain;
    const TagList list = parse_tag_list(text, TagNames::any_case);
    record.notes = list.errors;
    for (const auto& [name, value] : list.tags) {
        bool known = false;
        for (std::string_view tag : kKnownTags) known = known || tag == name;
        if (!known) record.notes.push_back("Unknown DMARC tag ignored: " + name);
    }
    // pct is in kKnownTags, so it gets this note instead of the unknown-tag one.
    if (find_dmarc_tag(list.tags, "pct")) record.notes.emplace_back("Legacy pct tag ignored (removed in RFC 9989)");

    const std::optional<std::string> p = find_dmarc_tag(list.tags, "p");
    // A missing p and an empty one both become the empty string and are handled alike below.
    const std::string policy = p ? ascii_lower(*p) : std::string();
    const std::optional<std::string> rua = find_dmarc_tag(list.tags, "rua");
    if (!policy.empty() && is_dmarc_policy_word(policy)) {
        record.p = policy;
    } else if (rua && !rua->empty()) {
        // A non-empty rua rescues the record: "p=bogus; rua=mailto:x" is kept as p=none, while
        // "p=bogus" alone is unusable.
        record.notes.emplace_back(policy.empty() ? "Missing p tag treated as p=none (rua present)"
                                                 : "Unknown p value treated as p=none (rua present)");
        record.p = "none";
    } else {
        record.notes.emplace_back("DMARC record unusable: missing or unknown p and no rua");
        return record;
    }

    // Each tag is paired with the field it fills. An unknown value leaves that field at its
    // default and costs only a note, not the record.
    for (const auto& [tag, member] : {std::pair<const char*, std::string*>{"sp", &record.sp}, {"np", &record.np}}) {
        if (const std::optional<std::string> value = find_dmarc_tag(list.tags, tag)) {
            const std::string lowered = ascii_lower(*value);
            if (is_dmarc_policy_word(lowered)) {
                *member = lowered;
            } else {
                record.notes.push_back(std::string("Unknown ") + tag + " value ignored: " + *value);
            }
        }
    }
    for (const auto& [tag, member] : {std::pair<const char*, std::string*>{"adkim", &record.adkim}, {"aspf", &record.aspf}}) {
        if (const std::optional<std::string> value = find_dmarc_tag(list.tags, tag)) {
            const std::string lowered = ascii_lower(*value);
            if (lowered == "r" || lowered == "s") {
                *member = lowered;
            } else {
                record.notes.push_back(std::string("Unknown ") + tag + " value ignored: " + *value);
            }
        }
    }
    // Three outcomes: y and n each set a flag that can end the search for the organizational
    // domain, while u, like a missing tag, sets neither.
    if (const std::optional<std::string> value = find_dmarc_tag(list.tags, "psd")) {
        const std::string lowered = ascii_lower(*value);
        if (lowered == "y") {
            record.psd = true;
        } else if (lowered == "n") {
            record.psd_no = true;
        } else if (lowered != "u") {
            record.notes.push_back("Unknown psd value ignored: " + *value);
        }
    }
    if (const std::optional<std::string> value = find_dmarc_tag(list.tags, "t")) {
        const std::string lowered = ascii_lower(*value);
        if (lowered == "y") {
            record.testing = true;
        } else if (lowered != "n") {
            record.notes.push_back("Unknown t value ignored: " + *value);
        }
    }
    record.usable = true;
    return record;
}

}  // namespace

// The comparison is case-sensitive, so callers lower-case the value first.
bool is_dmarc_policy_word(std::string_view text) { return text == "none" || text == "quarantine" || text == "reject"; }

// Keeps a missing tag (nullopt) apart from one present with an empty value.
std::optional<std::string> find_dmarc_tag(const std::map<std::string, std::string>& tags, std::string_view name) {
    const auto found = tags.find(std::string(name));
    if (found == tags.end()) return std::nullopt;
    return found->second;
}

// The pointer refers into discovery.entries, so it holds only while that discovery lives and its
// entries stay unchanged. Null means no usable record was found at that name.
const DmarcPolicyRecord* find_dmarc_policy_record(const DmarcDiscovery& discovery, std::string_view name) {
    for (const auto& [entry_name, record] : discovery.entries) {
        if (iequals(entry_name, name)) return &record;
    }
    return nullptr;
}

// Every candidate is queried, even once a record has turned up, because the organizational domain
// is chosen only afterwards from all entries. query_dns_txt throws when the query limit is
// reached; nothing is caught here, so the partial walk is lost to the caller.
DmarcDiscovery discover_dmarc_policy(const std::string& name, DnsTxtResolver& resolver) {
    DmarcDiscovery discovery;
    const std::vector<std::string> candidates = candidates_of(name);
    // Runs parallel to discovery.entries and gives each entry's index in candidates. The two
    // indexes differ as soon as one name has no usable record.
    std::vector<std::size_t> entry_positions;
    for (std::size_t position = 0; position < candidates.size(); ++position) {
        const std::string& candidate = candidates[position];
        const DnsTxtAnswer answer = query_dns_txt(resolver, "_dmarc." + candidate);
        std::vector<const std::string*> records;
        for (const std::string& text : answer.values) {
            if (is_dmarc_record(text)) records.push_back(&text);
        }
        // TXT values that are not DMARC records are filtered out above, so a name holding only
        // those is reported as nodata too.
        if (records.empty()) {
            discovery.tree_walk.push_back(candidate + (answer.nxdomain ? ": nxdomain" : ": nodata"));
            continue;
        }
        if (records.size() > 1) {
            discovery.tree_walk.push_back(candidate + ": multiple");
            discovery.notes.push_back("Multiple DMARC records at _dmarc." + candidate + "; that name publishes no policy");
            continue;
        }
        DmarcPolicyRecord record = parse_dmarc_record(*records.front(), candidate);
        // Notes move to the discovery before usable is checked, so an unusable record still
        // explains itself. Clearing them keeps the stored entry from carrying a second copy.
        discovery.notes.insert(discovery.notes.end(), record.notes.begin(), record.notes.end());
        record.notes.clear();
        if (record.usable) {
            // psd has to be read before the next line moves the record away.
            discovery.tree_walk.push_back(candidate + ": record" + (record.psd ? " (psd=y)" : ""));
            discovery.entries.emplace_back(candidate, std::move(record));
            entry_positions.push_back(position);
        } else {
            discovery.tree_walk.push_back(candidate + ": unusable-record");
        }
    }
    // The first entry may belong to a parent when the name itself has no usable record, hence the
    // name comparison.
    discovery.queried_has_record = !discovery.entries.empty() && discovery.entries.front().first == name;
    if (discovery.entries.empty()) {
        discovery.organizational_domain = name;
        return discovery;
    }
    // The lowest record that says where the organization ends decides:
    // psd=y puts it one label below that record's name, psd=n at the name
    // itself. Without that stop a record published by a public suffix would
    // make every name under it one organization.
    for (std::size_t i = 0; i < discovery.entries.size(); ++i) {
        const DmarcPolicyRecord& record = discovery.entries[i].second;
        if (!record.psd && !record.psd_no) continue;
        const std::size_t k = entry_positions[i];
        if (record.psd_no) {
            discovery.organizational_domain = candidates[k];
        } else {
            // For "a.b.example.com" with psd=y at "com", k is 3 and the result is candidates[2],
            // "example.com", whether or not that name has a record. At k = 0 nothing lies below,
            // so the name itself is used.
            discovery.organizational_domain = k == 0 ? name : candidates[k - 1];
        }
        return discovery;
    }
    // With no psd flag set, the shortest name holding a usable record wins: records at
    // "a.example.com" and "example.com" give "example.com".
    discovery.organizational_domain = discovery.entries.back().first;
    return discovery;
}

}  // namespace tarnwick
