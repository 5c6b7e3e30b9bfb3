// The DKIM view of arbitrary bytes: line ends, the simple and relaxed
// canonical forms held to plain line-by-line models (the block-at-a-time
// scans must agree with them on every input), the tag list held to a plain
// reading of its grammar (names by their exact case for DKIM, in either case
// for DMARC), and the whole verifier run
// over the result with the keys of the RFC 8463 example, which must never
// crash nor leave a result without its verdict word.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "auth/detail/dkim_canonical.h"
#include "auth/detail/dkim_verify.h"
#include "auth/detail/tag_list.h"
#include "util/util.h"

namespace {

using namespace tarnwick;

void require(bool condition) {
    if (!condition) std::abort();
}

bool wsp(char c) { return c == ' ' || c == '\t'; }

std::string model_normalize(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\n' && (i == 0 || in[i - 1] != '\r')) out += '\r';
        out += in[i];
    }
    return out;
}

std::string model_body(std::string_view body, bool relaxed) {
    const std::string text = model_normalize(body);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find("\r\n", start);
        lines.push_back(text.substr(start, end - start));
        start = end + 2;  // a line ends at CRLF; a lone CR is a byte of it
        if (end == std::string::npos) break;
    }
    if (text.empty()) lines.emplace_back();
    for (std::string& line : lines) {
        if (!relaxed) continue;
        std::string out;
        bool pending = false;
        for (char c : line) {
            if (wsp(c)) {
                pending = true;
                continue;
            }
            if (pending) out += ' ';
            pending = false;
            out += c;
        }
        line = out;  // a pending run at the end of the line is dropped
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.empty()) return relaxed ? "" : "\r\n";
    std::string out;
    for (const std::string& line : lines) out += line + "\r\n";
    return out;
}

// tag-list = tag-spec *(";" tag-spec) [";"], each tag-spec a name, "=" and a
// value with the blanks around each trimmed, read item by item.
TagList model_tag_list(std::string_view text, bool lower_names) {
    TagList list;
    const auto trim = [](std::string_view t) {
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
        while (!t.empty() && blank(t.front())) t.remove_prefix(1);
        while (!t.empty() && blank(t.back())) t.remove_suffix(1);
        return t;
    };
    std::vector<std::string_view> items;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ';') {
            items.push_back(trim(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    for (std::string_view item : items) {
        if (item.empty()) continue;
        const std::size_t equals = item.find('=');
        std::string name(trim(item.substr(0, equals)));
        if (lower_names) {
            for (char& c : name) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
        }
        if (name.empty()) {
            list.errors.emplace_back("Empty DKIM tag name");
            continue;
        }
        const std::string value = equals == std::string_view::npos ? std::string() : unquote(item.substr(equals + 1));
        if (list.tags.count(name) != 0) {
            list.errors.push_back("Duplicate tag: " + name);
        } else {
            list.tags.emplace(name, value);
        }
    }
    return list;
}

const char kEd25519[] = "v=DKIM1; k=ed25519; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
const char kRsa[] =
    "v=DKIM1; k=rsa; p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDkHlOQoBTzWRiGs5V6NpP3idY6Wk08a5qhdR6wy5bdOKb2jLQiY/"
    "J16JYi0Qvx/byYzCNb3W91y3FutACDfzwQ/BC/e/8uBsCR+yz1Lxj+PL6lHvqMKrM3rG4hstT5QjvHO9PzoxZyVYLzBfO2EeC3Ip3G+"
    "2kryOTIKT+l/K4w3QIDAQAB";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    require(normalize_line_endings(input) == model_normalize(input));
    if (size <= 4096) {
        require(canonicalize_dkim_body(input, "simple") == model_body(input, false));
        require(canonicalize_dkim_body(input, "relaxed") == model_body(input, true));
    }

    if (size <= 4096) {
        for (const bool lower : {false, true}) {
            const TagList parsed = parse_tag_list(input, lower ? TagNames::any_case : TagNames::exact);
            const TagList model = model_tag_list(input, lower);
            require(parsed.tags == model.tags);
            require(parsed.errors == model.errors);
        }
    }

    AuthAnalysisOptions options;
    options.native_dns = false;
    options.max_dkim_signatures = 8;
    DnsTxtResolver resolver(options);
    resolver.txt_map["brisbane._domainkey.football.example.com"] = {kEd25519};
    resolver.txt_map["test._domainkey.football.example.com"] = {kRsa};
    AuthenticationReport report;
    verify_dkim_signatures(input, resolver, options, report);
    require(report.dkim.size() <= 8);
    for (const DkimSignatureResult& result : report.dkim) {
        require(result.result == "pass" || result.result == "fail" || result.result == "permerror" ||
                result.result == "temperror" || result.result == "unsupported");
        require(!result.reason.empty());
    }
    return 0;
}
