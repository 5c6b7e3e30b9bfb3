// Hostile server and folder values through the URL builder. A URL that comes
// back holds no CR, LF, NUL, TAB or space (nothing can reach a command line
// libcurl sends), and other control bytes only from the server, where
// libcurl's own parser then refuses the URL; otherwise it names no user,
// query or fragment and reads back through libcurl's parser as the scheme,
// host, port and folder that went in (dot segments kept as written).
// Byte 0 picks protocol, TLS mode, folder use and port; byte 1 the server's
// length; then the server, then the folder.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "remote/detail/curl_api.h"
#include "remote/remote.h"

namespace {

[[noreturn]] void fail(int line) {
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
}
#define require(condition) ((condition) ? void(0) : fail(__LINE__))

using tarnwick::remote_detail::curl_api;

bool has_control(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos; }

bool has_blank(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n\t ", 5)) != std::string_view::npos; }

// The other control bytes and DEL: libcurl's URL parser refuses a URL that
// holds any of them, so a transfer to it fails before connecting.
bool has_junk(std::string_view s) {
    for (const char c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    }
    return false;
}

bool libcurl_accepts(const std::string& url) {
    CURLU* handle = curl_api().url();
    require(handle != nullptr);
    const CURLUcode code = curl_api().url_set(handle, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
    curl_api().url_cleanup(handle);
    return code == CURLUE_OK;
}

// One part of `url` as libcurl reads it back; `code` gets libcurl's answer.
std::string part_of(const std::string& url, CURLUPart part, unsigned flags, CURLUcode& code) {
    CURLU* handle = curl_api().url();
    require(handle != nullptr);
    require(curl_api().url_set(handle, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) == CURLUE_OK);
    char* text = nullptr;
    code = curl_api().url_get(handle, part, &text, flags);
    std::string out = text != nullptr ? text : "";
    if (text != nullptr) curl_api().free(text);
    curl_api().url_cleanup(handle);
    return out;
}

std::string percent_decoded(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The address inside brackets, without a zone; false when it is none.
bool ipv6_of(std::string_view text, in6_addr& address) {
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
    text = text.substr(1, text.size() - 2);
    text = text.substr(0, text.find('%'));
    return inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

// libcurl writes an IPv6 literal in its shortest form ("[::0]" as "[::]") and
// reads the numeric IPv4 forms ("063.0.0.1", "0x7f.1", "2130706433") as
// inet_aton does, writing the dotted quad; any other host comes back as given.
bool same_host(const std::string& host, const std::string& server) {
    if (host == server) return true;
    // A '%' stays "%25" in the URL; the hex digits of what follows may change case.
    if (server.find('%') != std::string::npos && tarnwick::iequals(host, server)) return true;
    in6_addr a{};
    in6_addr b{};
    if (ipv6_of(host, a) && ipv6_of(server, b)) return std::memcmp(&a, &b, sizeof a) == 0;
    return server.find_first_not_of("0123456789abcdefABCDEFxX.") == std::string::npos &&
           host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnwick;
    if (size < 2) return 0;
    static constexpr SourceKind kProtocols[4] = {SourceKind::imap, SourceKind::pop3, SourceKind::smtp, SourceKind::imap};
    RemoteOptions options;
    options.protocol = kProtocols[data[0] & 3];
    options.tls_mode = static_cast<TlsMode>((data[0] >> 2) & 3);
    const bool with_folder = (data[0] & 16) != 0;
    options.port = (data[0] & 32) != 0 ? static_cast<std::uint16_t>(1 + data[1]) : 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::size_t server_length = std::min<std::size_t>(data[1] % 64, rest.size());
    options.server = std::string(rest.substr(0, server_length));
    options.folder = std::string(rest.substr(server_length));
    const bool uses_folder = with_folder && options.protocol == SourceKind::imap;

    for (const std::string* value : {&options.server, &options.folder}) {
        bool refused = false;
        try {
            check_remote_parameter(*value, "X");
        } catch (const std::runtime_error&) {
            refused = true;
        }
        require(refused == (value->empty() || has_control(*value)));
    }

    std::string url;
    try {
        url = build_remote_url(options, with_folder);
    } catch (const std::runtime_error&) {
        return 0;
    }
    require(!has_control(options.server));
    require(!uses_folder || !has_control(options.folder));
    require(!has_blank(url));
    if (has_junk(url)) {
        // Only the server goes in unencoded; the folder is percent-encoded.
        require(has_junk(options.server) && !libcurl_accepts(url));
        return 0;
    }
    require(libcurl_accepts(url));

    CURLUcode code;
    require(part_of(url, CURLUPART_SCHEME, 0, code) == remote_scheme(options.protocol, options.tls_mode));
    std::string host = part_of(url, CURLUPART_HOST, 0, code);
    require(code == CURLUE_OK);
    // libcurl keeps an IPv6 zone apart; it may have been written "%25".
    const std::string zone = part_of(url, CURLUPART_ZONEID, 0, code);
    if (code == CURLUE_OK && !zone.empty() && host.size() >= 2) {
        std::string encoded = host;
        host.insert(host.size() - 1, "%" + zone);
        encoded.insert(encoded.size() - 1, "%25" + zone);
        if (encoded == options.server) host = encoded;
    }
    require(same_host(host, options.server));
    const std::string port = part_of(url, CURLUPART_PORT, 0, code);
    require(code == CURLUE_OK && std::stoul(port) != 0);
    if (options.port != 0) require(port == std::to_string(options.port));
    part_of(url, CURLUPART_USER, 0, code);
    require(code == CURLUE_NO_USER);
    part_of(url, CURLUPART_QUERY, 0, code);
    require(code == CURLUE_NO_QUERY);
    part_of(url, CURLUPART_FRAGMENT, 0, code);
    require(code == CURLUE_NO_FRAGMENT);
    // Decoded here: libcurl's own decoding refuses control bytes, which the
    // folder may hold (its IMAP code then refuses the URL).
    const std::string path = percent_decoded(part_of(url, CURLUPART_PATH, 0, code));
    require(code == CURLUE_OK);
    if (uses_folder) {
        require(path == "/" + options.folder || path == options.folder);
    } else {
        require(path == "/");
    }

    if (options.protocol == SourceKind::pop3) {
        const std::string number = std::to_string(server_length * 7919u + 1u);
        const std::string message_url = build_pop3_message_url(url, number);
        require(!has_blank(message_url) && !has_junk(message_url));
        // The base is read back through libcurl, which may rewrite a numeric host.
        require(message_url == url + number || same_host(part_of(message_url, CURLUPART_HOST, 0, code), host));
        require(part_of(message_url, CURLUPART_PATH, 0, code) == "/" + number);
        require(part_of(message_url, CURLUPART_PORT, 0, code) == port);
    }
    return 0;
}
