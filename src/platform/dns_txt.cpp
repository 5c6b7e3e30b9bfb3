// DNS TXT queries through the C library's resolver, each on a resolver state
// of its own so nothing carries from one query to the next.
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/platform.h"

namespace tarnwick::platform {
namespace {

// The largest DNS message; a TCP answer can be this long.
constexpr int kAnswerBytes = 65535;

struct ResolverState {
    struct __res_state state;
    bool open = false;
    ResolverState() { std::memset(&state, 0, sizeof state); }
    ~ResolverState() {
        if (open) res_nclose(&state);
    }
    ResolverState(const ResolverState&) = delete;
    ResolverState& operator=(const ResolverState&) = delete;
};

// The character-strings of one TXT record's data joined; false when a length
// byte points past the data.
bool join_character_strings(const unsigned char* data, std::size_t size, std::string& out) {
    std::size_t at = 0;
    while (at < size) {
        const std::size_t length = data[at++];
        if (length > size - at) return false;
        out.append(reinterpret_cast<const char*>(data + at), length);
        at += length;
    }
    return true;
}

}  // namespace

DnsTxtOutcome query_txt_records(const std::string& name, std::uint64_t max_record_bytes,
                                std::vector<std::string>& records) {
    records.clear();
    if (name.empty() || name.find('\0') != std::string::npos) return DnsTxtOutcome::failed;

    auto resolver = std::make_unique<ResolverState>();
    if (res_ninit(&resolver->state) != 0) return DnsTxtOutcome::failed;
    resolver->open = true;
    // A lookup the message asked for must not hold up the run: two seconds
    // for each server, tried twice (one retry), and large answers welcome.
    resolver->state.retrans = 2;
    resolver->state.retry = 2;
    resolver->state.options |= RES_USE_EDNS0;

    std::vector<unsigned char> answer(kAnswerBytes);
    const int length = res_nquery(&resolver->state, name.c_str(), ns_c_in, ns_t_txt, answer.data(),
                                  static_cast<int>(answer.size()));
    if (length < 0) {
        return resolver->state.res_h_errno == HOST_NOT_FOUND ? DnsTxtOutcome::nxdomain : DnsTxtOutcome::failed;
    }
    if (length > kAnswerBytes) return DnsTxtOutcome::failed;

    ns_msg message;
    if (ns_initparse(answer.data(), length, &message) != 0) return DnsTxtOutcome::failed;
    const int count = ns_msg_count(message, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr record;
        if (ns_parserr(&message, ns_s_an, i, &record) != 0) return DnsTxtOutcome::failed;
        if (ns_rr_type(record) != ns_t_txt || ns_rr_class(record) != ns_c_in) continue;
        std::string value;
        if (!join_character_strings(ns_rr_rdata(record), ns_rr_rdlen(record), value)) continue;
        if (value.size() > max_record_bytes) continue;
        records.push_back(std::move(value));
    }
    return DnsTxtOutcome::answered;
}

}  // namespace tarnwick::platform
