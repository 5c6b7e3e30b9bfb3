// The per-message DNS TXT resolver: the TXT map file first, then the system
// resolver unless it is switched off, all under one query limit.
#include <array>
#include <iterator>
#include <mutex>
#include <new>
#include <stdexcept>

#include "auth/auth.h"
#include "platform/platform.h"

namespace tarnwick {
namespace {

void remove_trailing_dots(std::string& name) {
    while (!name.empty() && name.back() == '.') name.pop_back();
}

std::string normalised_name(std::string_view text) {
    std::string name = ascii_lower(text);
    remove_trailing_dots(name);
    return name;
}

// Bytes that never belong in a host name handed to the resolver: a NUL would
// cut the name short, a backslash starts a presentation-format escape, and
// blanks, control bytes and DEL are no part of any name a signature or policy
// lookup needs.
constexpr std::array<bool, 256> make_forbidden_table() {
    std::array<bool, 256> table{};
    for (int c = 0; c <= 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
    table[0x7F] = true;
    table['\\'] = true;
    return table;
}
constexpr auto kForbidden = make_forbidden_table();

}  // namespace

bool is_queryable_dns_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        if (kForbidden[static_cast<unsigned char>(c)]) return false;
        if (++label > 63) return false;
    }
    return label != 0;
}

DnsTxtAnswer native_txt_lookup(const std::string& name, std::uint64_t max_record_bytes) {
    DnsTxtAnswer answer;
    const platform::DnsTxtOutcome outcome = platform::query_txt_records(name, max_record_bytes, answer.values);
    if (outcome != platform::DnsTxtOutcome::answered) answer.values.clear();
    answer.nxdomain = outcome == platform::DnsTxtOutcome::nxdomain;
    return answer;
}

DnsTxtMap read_dns_txt_map(const std::filesystem::path& path, std::uint64_t max_value_bytes) {
    const std::string content = read_whole_file(path);
    DnsTxtMap map;
    std::string_view rest = content;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string line = trim_whitespace(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        std::size_t separator = line.find('\t');
        if (separator == std::string::npos) separator = line.find('=');
        if (separator == std::string::npos) continue;
        const std::string name = normalised_name(trim_whitespace(std::string_view(line).substr(0, separator)));
        const std::string value = trim_whitespace(std::string_view(line).substr(separator + 1));
        if (value.size() > max_value_bytes) throw std::runtime_error("DNS TXT map value exceeds configured limit");
        if (name == "nxdomain") {
            map.nxdomain_names.insert(normalised_name(value));
        } else {
            map.txt_map[name].push_back(unquote(value));
        }
    }
    return map;
}

std::shared_ptr<const DnsTxtMap> DnsTxtMapCache::get(const std::filesystem::path& path,
                                                     std::uint64_t max_value_bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!loaded_ || path_ != path || max_value_bytes_ != max_value_bytes) {
        loaded_ = true;
        path_ = path;
        max_value_bytes_ = max_value_bytes;
        map_.reset();
        failure_ = nullptr;
        try {
            map_ = std::make_shared<const DnsTxtMap>(read_dns_txt_map(path, max_value_bytes));
        } catch (const std::bad_alloc&) {
            loaded_ = false;  // no property of the file: a later message tries again
            throw;
        } catch (const std::exception&) {
            failure_ = std::current_exception();  // every later message fails alike
            throw;
        }
    }
    if (failure_) std::rethrow_exception(failure_);
    return map_;
}

void load_dns_txt_map(DnsTxtResolver& resolver, const std::filesystem::path& path) {
    DnsTxtMap map = read_dns_txt_map(path, resolver.options.max_dns_txt_bytes);
    if (resolver.txt_map.empty() && resolver.nxdomain_names.empty()) {
        resolver.txt_map = std::move(map.txt_map);
        resolver.nxdomain_names = std::move(map.nxdomain_names);
        return;
    }
    for (auto& [name, values] : map.txt_map) {
        std::vector<std::string>& own = resolver.txt_map[name];
        own.insert(own.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
    }
    resolver.nxdomain_names.merge(map.nxdomain_names);
}

namespace {

DnsTxtAnswer resolve_txt(const DnsTxtResolver& resolver, const std::string& name) {
    if (auto found = resolver.txt_map.find(name); found != resolver.txt_map.end()) {
        return DnsTxtAnswer{found->second, false};
    }
    const DnsTxtMap* shared = resolver.shared_map.get();
    if (shared != nullptr) {
        if (auto found = shared->txt_map.find(name); found != shared->txt_map.end()) {
            return DnsTxtAnswer{found->second, false};
        }
    }
    if (resolver.nxdomain_names.contains(name)) return DnsTxtAnswer{{}, true};
    if (shared != nullptr && shared->nxdomain_names.contains(name)) return DnsTxtAnswer{{}, true};
    if (!resolver.options.native_dns) return DnsTxtAnswer{};
    // Names come from message bytes: one the resolver would read differently
    // from the name reported (a NUL cutting it short, an escape) is never sent.
    if (!is_queryable_dns_name(name)) return DnsTxtAnswer{};
    return resolver.native_lookup(name, resolver.options.max_dns_txt_bytes);
}

}  // namespace

DnsTxtAnswer query_dns_txt(DnsTxtResolver& resolver, std::string name) {
    remove_trailing_dots(name);
    name = ascii_lower(name);
    // A name asked again within the message (a selector repeated, a walk
    // shared) is answered as before, at no cost to the budget: a sender
    // cannot spend it by repeating one name.
    if (auto found = resolver.answers.find(name); found != resolver.answers.end()) return found->second;
    if (dns_query_limit_reached(resolver)) throw std::runtime_error(kDnsQueryLimitText);
    ++resolver.query_count;
    DnsTxtAnswer answer = resolve_txt(resolver, name);
    resolver.answers.emplace(std::move(name), answer);
    return answer;
}

}  // namespace tarnwick
