// RFC 5322 address lists (section 3.4, the obsolete forms of section 4.4,
// RFC 6854 groups in From, RFC 6532 UTF-8), read production by production:
// each member function below is one production and says in its comment which.
// What a sender can steer (the author domain of a From) is taken only from
// addr-specs that parsed; a display name or a comment never supplies one.
//
// Alternatives are tried in turn from a saved position; a failed one gives
// its addresses and its rewrites back. No alternative reads past the list
// element it started in, so a value is read in time linear in its length.
// Comments nest without recursion (a depth count), so the stack never grows
// with the input.
#include <algorithm>
#include <unordered_map>

#include "message/message.h"

namespace tarnwick {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// RFC 6532 extends every text class with the bytes of UTF8-non-ascii.
constexpr ByteSet with_high_bytes(ByteSet set) {
    for (int c = 0x80; c < 0x100; ++c) set[static_cast<std::size_t>(c)] = true;
    return set;
}
constexpr ByteSet byte_range(ByteSet set, int from, int to) {
    for (int c = from; c <= to; ++c) set[static_cast<std::size_t>(c)] = true;
    return set;
}
// obs-NO-WS-CTL: %d1-8 / %d11 / %d12 / %d14-31 / %d127.
constexpr ByteSet with_obs_controls(ByteSet set) {
    set = byte_range(set, 1, 8);
    set = byte_range(set, 11, 12);
    set = byte_range(set, 14, 31);
    set[127] = true;
    return set;
}
constexpr ByteSet kAtext = with_high_bytes(
    make_byte_set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&'*+-/=?^_`{|}~"));
// ctext: %d33-39 / %d42-91 / %d93-126 / obs-ctext.
constexpr ByteSet kCtext =
    with_high_bytes(with_obs_controls(byte_range(byte_range(byte_range(ByteSet{}, 33, 39), 42, 91), 93, 126)));
// qtext: %d33 / %d35-91 / %d93-126 / obs-qtext.
constexpr ByteSet kQtext =
    with_high_bytes(with_obs_controls(byte_range(byte_range(byte_range(ByteSet{}, 33, 33), 35, 91), 93, 126)));
// dtext: %d33-90 / %d94-126 / obs-dtext (its quoted-pair is read apart).
constexpr ByteSet kDtext = with_high_bytes(with_obs_controls(byte_range(byte_range(ByteSet{}, 33, 90), 94, 126)));

bool in(const ByteSet& set, char c) { return set[static_cast<unsigned char>(c)]; }
bool is_wsp(char c) { return c == ' ' || c == '\t'; }

// Where a word of a phrase or a comment that may be an encoded word stands.
// Only the place is noted while the grammar reads (an alternative that fails
// is read again); the shown value decodes each word once, in text order.
struct Rewrite {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool phrase = false;  // else a comment
};

// `word` exactly one RFC 2047 encoded word that decodes: its UTF-8 text.
bool decode_whole_word(std::string_view word, std::string& out) {
    if (word.size() < 8 || word.substr(0, 2) != "=?" || word.substr(word.size() - 2) != "?=") return false;
    const std::size_t q1 = word.find('?', 2);
    const std::size_t q2 = q1 == npos ? npos : word.find('?', q1 + 1);
    if (q2 == npos || q2 + 1 > word.size() - 2) return false;
    // The encoded text holds no "?=" of its own: the word ends at its first.
    if (word.find("?=", q2 + 1) != word.size() - 2) return false;
    return decode_encoded_word(word.substr(2, q1 - 2), word.substr(q1 + 1, q2 - q1 - 1),
                               word.substr(q2 + 1, word.size() - 2 - q2 - 1), out);
}

class AddressReader {
public:
    AddressReader(std::string_view text, std::vector<Rewrite>* rewrites) : s_(text), rewrites_(rewrites) {}

    // address-list = (address *("," address)) / obs-addr-list
    // obs-addr-list = *([CFWS] ",") address *("," [address / CFWS])
    bool address_list() {
        std::size_t addresses = 0;
        for (;;) {
            const Mark start = mark();
            if (address()) {
                ++addresses;
            } else {
                reset(start);
                cfws();  // an empty element of the obsolete list
            }
            if (!take(',')) break;
        }
        return addresses > 0 && at_end();
    }

    std::vector<AddrSpec>& addresses() { return addresses_; }
    std::size_t furthest() const { return std::max(furthest_, p_); }

private:
    struct Mark {
        std::size_t p;
        std::size_t addresses;
        std::size_t rewrites;
    };
    Mark mark() const { return Mark{p_, addresses_.size(), rewrites_ ? rewrites_->size() : 0}; }
    void reset(const Mark& m) {
        furthest_ = std::max(furthest_, p_);
        p_ = m.p;
        addresses_.resize(m.addresses);
        if (rewrites_) rewrites_->resize(m.rewrites);
    }
    bool at_end() const { return p_ >= s_.size(); }
    bool next_is(char c) const { return p_ < s_.size() && s_[p_] == c; }
    bool take(char c) {
        if (!next_is(c)) return false;
        ++p_;
        return true;
    }

    // FWS = ([*WSP CRLF] 1*WSP) / obs-FWS; obs-FWS = 1*WSP *(CRLF 1*WSP).
    // The value is unfolded already, but a CRLF before a blank is a fold.
    bool fws() {
        const std::size_t start = p_;
        for (;;) {
            while (p_ < s_.size() && is_wsp(s_[p_])) ++p_;
            if (p_ + 2 < s_.size() && s_[p_] == '\r' && s_[p_ + 1] == '\n' && is_wsp(s_[p_ + 2])) {
                p_ += 2;
                continue;
            }
            break;
        }
        return p_ > start;
    }

    // quoted-pair = ("\" (VCHAR / WSP)) / obs-qp; obs-qp = "\" (%d0 /
    // obs-NO-WS-CTL / LF / CR): with UTF-8, a backslash quotes any byte.
    bool quoted_pair() {
        if (!next_is('\\') || p_ + 1 >= s_.size()) return false;
        p_ += 2;
        return true;
    }

    // comment = "(" *([FWS] ccontent) [FWS] ")"
    // ccontent = ctext / quoted-pair / comment
    bool comment() {
        if (!next_is('(')) return false;
        const Mark start = mark();
        std::size_t depth = 0;
        // The current run of ctext, and whether a quoted pair touches it: an
        // encoded word in a comment stands between blanks and parentheses.
        std::size_t word = npos;
        bool touched = false;
        const auto end_word = [&](std::size_t end) {
            if (word != npos && !touched && rewrites_) note_encoded_word(word, end, false);
            word = npos;
            touched = false;
        };
        while (p_ < s_.size()) {
            const char c = s_[p_];
            if (c == '(' || c == ')') {
                end_word(p_);
                ++p_;
                if (c == '(') {
                    ++depth;
                } else if (--depth == 0) {
                    return true;
                }
            } else if (c == '\\') {
                if (!quoted_pair()) break;
                touched = true;
            } else if (in(kCtext, c)) {
                if (word == npos) word = p_;
                ++p_;
            } else if (const std::size_t end = p_; fws()) {
                end_word(end);
            } else {
                break;
            }
        }
        reset(start);
        return false;
    }

    // CFWS = (1*([FWS] comment) [FWS]) / FWS
    bool cfws() {
        const std::size_t start = p_;
        for (;;) {
            fws();
            if (!comment()) break;
        }
        return p_ > start;
    }

    // atom = [CFWS] 1*atext [CFWS]; the atext run is [begin, end). An atom
    // of a phrase is noted before the comments after it, so that the notes
    // stay in text order.
    bool atom(std::size_t& begin, std::size_t& end, bool in_phrase = false) {
        const Mark start = mark();
        cfws();
        begin = p_;
        while (p_ < s_.size() && in(kAtext, s_[p_])) ++p_;
        end = p_;
        if (end == begin) {
            reset(start);
            return false;
        }
        if (in_phrase && rewrites_) note_encoded_word(begin, end, true);
        cfws();
        return true;
    }

    // The shape quoted-string and domain-literal share: [CFWS] open
    // *([FWS] (text / quoted-pair)) [FWS] close [CFWS]; [begin, end) runs
    // from open to close, both included.
    bool delimited(char open, char close, const ByteSet& text, std::size_t& begin, std::size_t& end) {
        const Mark start = mark();
        cfws();
        begin = p_;
        if (!take(open)) {
            reset(start);
            return false;
        }
        while (!take(close)) {
            if (p_ < s_.size() && in(text, s_[p_])) {
                ++p_;
            } else if (!quoted_pair() && !fws()) {
                reset(start);
                return false;
            }
        }
        end = p_;
        cfws();
        return true;
    }

    // quoted-string = [CFWS] DQUOTE *([FWS] qcontent) [FWS] DQUOTE [CFWS]
    // qcontent = qtext / quoted-pair
    bool quoted_string(std::size_t& begin, std::size_t& end) { return delimited('"', '"', kQtext, begin, end); }

    // word = atom / quoted-string. In a phrase, an atom that is one encoded
    // word (RFC 2047 section 5 (3)) is noted for the shown value.
    bool word(bool in_phrase, std::size_t& begin, std::size_t& end) {
        if (atom(begin, end, in_phrase)) return true;
        return quoted_string(begin, end);
    }

    // display-name = phrase; phrase = 1*word / obs-phrase;
    // obs-phrase = word *(word / "." / CFWS)
    bool phrase() {
        std::size_t begin = 0, end = 0;
        if (!word(true, begin, end)) return false;
        for (;;) {
            if (word(true, begin, end) || take('.') || cfws()) continue;
            return true;
        }
    }

    // local-part = dot-atom / quoted-string / obs-local-part;
    // obs-local-part = word *("." word), which holds the other two.
    // The text is the words as written joined by dots, as a domain's atoms
    // are: a comment between them is no part of the address.
    bool local_part(std::string& text) {
        std::size_t begin = 0, end = 0;
        if (!word(false, begin, end)) return false;
        text.assign(s_.substr(begin, end - begin));
        for (;;) {
            const Mark before_dot = mark();
            if (take('.') && word(false, begin, end)) {
                text.push_back('.');
                text.append(s_.substr(begin, end - begin));
                continue;
            }
            reset(before_dot);
            break;
        }
        return true;
    }

    // domain = dot-atom / domain-literal / obs-domain; obs-domain = atom
    // *("." atom) holds dot-atom. The text is the atoms joined by dots.
    bool domain(std::string& text) {
        const Mark start = mark();
        if (domain_literal(text)) return true;
        reset(start);
        std::size_t begin = 0, end = 0;
        if (!atom(begin, end)) return false;
        text.assign(s_.substr(begin, end - begin));
        for (;;) {
            const Mark before_dot = mark();
            if (take('.') && atom(begin, end)) {
                text.push_back('.');
                text.append(s_.substr(begin, end - begin));
                continue;
            }
            reset(before_dot);
            return true;
        }
    }

    // domain-literal = [CFWS] "[" *([FWS] dtext) [FWS] "]" [CFWS]
    // dtext = %d33-90 / %d94-126 / obs-dtext; obs-dtext = obs-NO-WS-CTL / quoted-pair
    bool domain_literal(std::string& text) {
        std::size_t begin = 0, end = 0;
        if (!delimited('[', ']', kDtext, begin, end)) return false;
        text.assign(s_.substr(begin, end - begin));
        return true;
    }

    // addr-spec = local-part "@" domain
    bool addr_spec() {
        const Mark start = mark();
        AddrSpec spec;
        if (local_part(spec.local_part) && take('@') && domain(spec.domain)) {
            addresses_.push_back(std::move(spec));
            return true;
        }
        reset(start);
        return false;
    }

    // obs-route = obs-domain-list ":"
    // obs-domain-list = *(CFWS / ",") "@" domain *("," [CFWS] ["@" domain])
    // Route domains are no addresses: they are read and left out.
    bool obs_route() {
        const Mark start = mark();
        while (cfws() || take(',')) {
        }
        std::string ignored;
        if (!take('@') || !domain(ignored)) {
            reset(start);
            return false;
        }
        while (take(',')) {
            cfws();
            const Mark before_at = mark();
            if (take('@') && domain(ignored)) continue;
            reset(before_at);
        }
        if (!take(':')) {
            reset(start);
            return false;
        }
        return true;
    }

    // angle-addr = [CFWS] "<" addr-spec ">" [CFWS] / obs-angle-addr
    // obs-angle-addr = [CFWS] "<" obs-route addr-spec ">" [CFWS]
    bool angle_addr() {
        const Mark start = mark();
        cfws();
        if (!take('<')) {
            reset(start);
            return false;
        }
        obs_route();
        if (!addr_spec() || !take('>')) {
            reset(start);
            return false;
        }
        cfws();
        return true;
    }

    // name-addr = [display-name] angle-addr
    bool name_addr() {
        const Mark start = mark();
        if (!phrase()) reset(start);
        if (angle_addr()) return true;
        reset(start);
        return false;
    }

    // mailbox = name-addr / addr-spec
    bool mailbox() {
        const Mark start = mark();
        if (addr_spec()) return true;
        reset(start);
        return name_addr();
    }

    // group = display-name ":" [group-list] ";" [CFWS]
    // group-list = mailbox-list / CFWS / obs-group-list
    // mailbox-list = (mailbox *("," mailbox)) / obs-mbox-list
    // obs-mbox-list = *([CFWS] ",") mailbox *("," [mailbox / CFWS])
    // obs-group-list = 1*([CFWS] ",") [CFWS]
    // Together: elements that are each a mailbox or CFWS, cut at commas.
    bool group() {
        const Mark start = mark();
        if (!phrase() || !take(':')) {
            reset(start);
            return false;
        }
        for (;;) {
            const Mark element = mark();
            if (!mailbox()) {
                reset(element);
                cfws();
            }
            if (!take(',')) break;
        }
        if (!take(';')) {
            reset(start);
            return false;
        }
        cfws();
        return true;
    }

    // address = mailbox / group
    bool address() {
        const Mark start = mark();
        if (mailbox()) return true;
        reset(start);
        return group();
    }

    void note_encoded_word(std::size_t begin, std::size_t end, bool in_phrase) {
        if (end - begin < 8 || s_[begin] != '=' || s_[begin + 1] != '?') return;
        rewrites_->push_back(Rewrite{begin, end, in_phrase});
    }

    std::string_view s_;
    std::size_t p_ = 0;
    std::size_t furthest_ = 0;
    std::vector<AddrSpec> addresses_;
    std::vector<Rewrite>* rewrites_;
};

// A control byte a word decoded to (CR, LF, NUL and the rest of C0; a TAB is
// white space) has no form that readers take back: quoted or not, a CR LF
// ends the field wherever the value is written into a header. Each stands as
// U+FFFD.
void replace_controls(std::string& text) {
    const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; };
    if (std::none_of(text.begin(), text.end(), control)) return;
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        if (control(c)) {
            out.append("\xEF\xBF\xBD");
        } else {
            out.push_back(c);
        }
    }
    text = std::move(out);
}

// Whether text[i] is the '?' of a "=?", which a quoted pair keeps from
// opening an encoded word.
bool opens_encoded_word(std::string_view text, std::size_t i) { return text[i] == '?' && i > 0 && text[i - 1] == '='; }

// A decoded phrase stands as it decoded when it is atoms between single
// blanks; anything else (specials, quotes, TABs, an empty text) becomes
// one quoted-string, so that it stays one display name. So does a text that
// holds "=?": bare, it could be an encoded word, and be decoded a second time;
// its '?' is quoted too, for the readers that decode inside quoted-strings.
void append_shown_phrase(std::string_view text, std::string& out) {
    bool bare = !text.empty() && !is_wsp(text.front()) && !is_wsp(text.back()) && text.find("=?") == npos;
    for (std::size_t i = 0; bare && i < text.size(); ++i) {
        bare = in(kAtext, text[i]) || (text[i] == ' ' && text[i + 1] != ' ');
    }
    if (bare) {
        out.append(text);
        return;
    }
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"' || c == '\\' || opens_encoded_word(text, i)) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('"');
}

// Decoded comment text: whatever would open, close or quote inside the
// comment is quoted, so the comment ends where it ended; and the '?' of a
// "=?" is, so that no encoded word is read in it again.
void append_shown_comment(std::string_view text, std::string& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '(' || c == ')' || c == '\\' || opens_encoded_word(text, i)) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
}

bool only_blanks(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return is_wsp(c) || c == '\r' || c == '\n'; });
}

}  // namespace

AddressListReading read_address_list(std::string_view value) {
    AddressReader reader(value, nullptr);
    AddressListReading reading;
    reading.valid = reader.address_list();
    reading.addresses = std::move(reader.addresses());
    reading.stopped_at = reading.valid ? value.size() : std::min(reader.furthest(), value.size());
    if (!reading.valid) reading.addresses.clear();
    return reading;
}

std::string shown_address_value(std::string_view raw_value) {
    if (raw_value.find("=?") == npos) return std::string(raw_value);
    std::vector<Rewrite> rewrites;
    AddressReader reader(raw_value, &rewrites);
    // What did not parse has no phrase or comment to decode in: it is shown
    // as written.
    if (!reader.address_list() || rewrites.empty()) return std::string(raw_value);
    // One pass over the notes, in text order: each word is decoded once, and
    // the value is copied up to it, so the work is linear in the value.
    std::string out;
    out.reserve(raw_value.size());
    std::string decoded;
    std::string word_text;
    std::size_t p = 0;
    for (std::size_t i = 0; i < rewrites.size();) {
        const Rewrite& first = rewrites[i];
        word_text.clear();
        if (first.begin < p || !decode_whole_word(raw_value.substr(first.begin, first.end - first.begin), word_text)) {
            ++i;
            continue;
        }
        decoded = word_text;
        // Adjacent encoded words of one phrase or comment join without the
        // blanks between them (RFC 2047 section 6.2).
        std::size_t last = i;
        std::size_t j = i + 1;
        for (; j < rewrites.size(); ++j) {
            const Rewrite& next = rewrites[j];
            if (next.phrase != first.phrase ||
                !only_blanks(raw_value.substr(rewrites[last].end, next.begin - rewrites[last].end))) {
                break;
            }
            word_text.clear();
            if (!decode_whole_word(raw_value.substr(next.begin, next.end - next.begin), word_text)) {
                ++j;  // a word that does not decode is text, never tried again
                break;
            }
            decoded += word_text;
            last = j;
        }
        i = j;
        replace_controls(decoded);
        const std::size_t end = rewrites[last].end;
        // A charset that widens its bytes could make the decoded text longer
        // than the words it stands for; such words stay as written, so the
        // shown value never outgrows the raw one by more than its quotes and
        // escapes.
        if (decoded.size() > end - first.begin) continue;
        out.append(raw_value.substr(p, first.begin - p));
        if (first.phrase) {
            append_shown_phrase(decoded, out);
        } else {
            append_shown_comment(decoded, out);
        }
        p = end;
    }
    out.append(raw_value.substr(p));
    return out;
}

std::vector<std::string> domains_named_by_at_signs(std::string_view value) {
    std::vector<std::string> domains;
    if (value.find('@') == npos) return domains;
    // Where each '(' closes, found once, so that every reader below steps
    // over a comment at once and the whole scan stays linear.
    std::unordered_map<std::size_t, std::size_t> closes;
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\') {
            ++i;
        } else if (value[i] == '(') {
            open.push_back(i);
        } else if (value[i] == ')' && !open.empty()) {
            closes[open.back()] = i + 1;
            open.pop_back();
        }
    }
    static constexpr ByteSet kStop = make_byte_set(" \t\r\n()<>[]:;@\\,\"");
    const auto skip_cfws = [&](std::size_t j) {
        while (j < value.size()) {
            if (is_whitespace_byte(value[j])) {
                ++j;
            } else if (value[j] == '(') {
                const auto found = closes.find(j);
                if (found == closes.end()) return value.size();
                j = found->second;
            } else {
                break;
            }
        }
        return j;
    };
    for (std::size_t at = value.find('@'); at != npos; at = value.find('@', at + 1)) {
        std::size_t j = skip_cfws(at + 1);
        std::string domain;
        if (j < value.size() && value[j] == '[') {
            const std::size_t close = value.find_first_of("[]", j + 1);
            domain.assign(value.substr(j, close == npos ? npos : close + 1 - j));
        } else {
            for (;;) {
                const std::size_t run = j;
                while (j < value.size() && !in(kStop, value[j])) ++j;
                domain.append(value.substr(run, j - run));
                const std::size_t next = skip_cfws(j);
                if (next >= value.size() || domain.empty()) break;
                if (value[next] == '.' || (domain.back() == '.' && !in(kStop, value[next]))) {
                    j = next;
                    continue;
                }
                break;
            }
        }
        if (domain.empty()) {
            // What follows the at sign cannot be read as a domain (a
            // backslash, a quote, a comment that never closes, a special, the
            // end), yet a reader may show it as one: it stands as a domain of
            // its own, the text up to the next blank or at sign, which is no
            // host name, so that it fails.
            std::size_t k = at + 1;
            while (k < value.size() && is_whitespace_byte(value[k])) ++k;
            const std::size_t begin = k;
            while (k < value.size() && !is_whitespace_byte(value[k]) && value[k] != '@') ++k;
            domain.assign(value.substr(begin, k - begin));
        }
        domains.push_back(ascii_lower(domain));
    }
    return domains;
}

bool is_address_field(std::string_view name) {
    static constexpr std::string_view kAddressFields[] = {
        "From",        "Sender",        "Reply-To",  "To",        "Cc",         "Bcc",
        "Resent-From", "Resent-Sender", "Resent-To", "Resent-Cc", "Resent-Bcc",
    };
    return std::any_of(std::begin(kAddressFields), std::end(kAddressFields),
                       [name](std::string_view field) { return iequals(name, field); });
}

}  // namespace tarnwick
