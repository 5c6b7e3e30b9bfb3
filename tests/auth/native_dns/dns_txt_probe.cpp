// Asks the DNS TXT resolver, with native DNS on, for each name on the command
// line and prints what it answered. Run only inside the test's own network
// namespace, whose resolv.conf names the test's dnsmasq.
//
//   dns_txt_probe MAX_TXT_BYTES NAME...
//
// One line per name: the name, then "nxdomain" or "values N"; each value
// follows on its own line behind two blanks, with bytes outside printable
// ASCII written as \xHH. A refused query prints "error: " and the message.
#include <cstdio>
#include <exception>
#include <string>

#include "auth/auth.h"

namespace {

std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: dns_txt_probe MAX_TXT_BYTES NAME...\n");
        return 2;
    }
    tarnwick::AuthAnalysisOptions options;
    options.max_dns_txt_bytes = std::stoull(argv[1]);
    options.max_dns_queries = 1000;
    tarnwick::DnsTxtResolver resolver(options);
    for (int i = 2; i < argc; ++i) {
        const std::string name = argv[i];
        try {
            const tarnwick::DnsTxtAnswer answer = tarnwick::query_dns_txt(resolver, name);
            if (answer.nxdomain) {
                std::printf("%s nxdomain\n", printable(name).c_str());
            } else {
                std::printf("%s values %zu\n", printable(name).c_str(), answer.values.size());
            }
            for (const std::string& value : answer.values) std::printf("  %s\n", printable(value).c_str());
        } catch (const std::exception& error) {
            std::printf("%s error: %s\n", printable(name).c_str(), error.what());
        }
    }
    std::printf("queries %llu\n", static_cast<unsigned long long>(resolver.query_count));
    return 0;
}
