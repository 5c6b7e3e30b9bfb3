// The mbox reader. The file goes through one fixed buffer; each line is
// classified from its first bytes and the bytes of a message are collected as
// runs of whole lines, so memory stays at the buffer plus the message being
// handed over (never more than the size limit), whatever the line lengths.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/platform.h"
#include "sources/detail/mbox_format.h"
#include "sources/sources.h"

namespace tarnwick {
namespace {

constexpr std::size_t kMaxEnvelopeBytes = std::size_t{1} << 20;
// A collected message left with more unused buffer than this is copied into
// one of its own size; below it the copy would cost more than it saves.
constexpr std::size_t kMaxSlackBytes = std::size_t{64} << 10;

constexpr const ByteSet& kSpace = kWhitespaceBytes;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

std::string message_key(std::uint64_t index, std::uint64_t offset) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, index).ptr;
    const std::size_t count = static_cast<std::size_t>(end - digits);
    std::string key = "message-";
    if (count < 6) key.append(6 - count, '0');
    key.append(digits, count);
    key += '@';
    key += std::to_string(offset);
    return key;
}

#if defined(__x86_64__)
// plain_lines' test 32 bytes at a time where the CPU has AVX2: the scan is
// most of what the reader, the one thread everything waits on, does with a
// byte. Returns the length as plain_lines does, or 0 with `i` where it
// stopped.
__attribute__((target("avx2"))) std::size_t plain_lines_avx2(const char* data, std::size_t size, std::size_t& i) {
    const __m256i newline = _mm256_set1_epi8('\n');
    const __m256i from = _mm256_set1_epi8('F');
    const __m256i quote = _mm256_set1_epi8('>');
    for (; i + 33 <= size; i += 32) {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 1));
        const __m256i hit = _mm256_and_si256(_mm256_cmpeq_epi8(here, newline),
                                             _mm256_or_si256(_mm256_cmpeq_epi8(next, from), _mm256_cmpeq_epi8(next, quote)));
        const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(hit));
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask)) + 1;
    }
    return 0;
}
#endif

// The length of the whole lines at the front of `data` (a line start) that
// the body takes as they are: up to the first line starting with 'F' or '>',
// which may be a separator or a quoted one, or up to the last line break
// when no such line starts within `size`; 0 when there is no line break at
// all. One test of every byte, where a search for each line's end costs a
// call a line.
std::size_t plain_lines(const char* data, std::size_t size) {
    std::size_t i = 0;
#if defined(__x86_64__)
    if (cpu_has_avx2()) {
        if (const std::size_t plain = plain_lines_avx2(data, size, i); plain != 0) return plain;
    }
#endif
#if defined(__SSE2__)
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i from = _mm_set1_epi8('F');
    const __m128i quote = _mm_set1_epi8('>');
    for (; i + 17 <= size; i += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
        const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(here, newline),
                                          _mm_or_si128(_mm_cmpeq_epi8(next, from), _mm_cmpeq_epi8(next, quote)));
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask))) + 1;
    }
#endif
    for (; i < size; ++i) {
        if (data[i] != '\n') continue;
        if (i + 1 == size || data[i + 1] == 'F' || data[i + 1] == '>') return i + 1;
    }
    const void* last = ::memrchr(data, '\n', size);
    return last == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(last) - data) + 1;
}

// The file as a stream of bytes in one buffer, and the collection of the
// current message's bytes.
class MboxSplitter {
public:
    MboxSplitter(const MboxByteSource& read, std::size_t capacity, std::uint64_t limit, const RecordGate& gate,
                 RecordBuffers* buffers, const std::function<void()>* wait_for_buffer)
        : read_(read),
          capacity_(std::max(capacity, kMinMboxBuffer)),
          buffer_(new char[capacity_]),
          limit_(limit),
          gate_(gate),
          buffers_(buffers),
          wait_for_buffer_(wait_for_buffer) {}

    std::uint64_t offset() const { return base_ + pos_; }

    bool at_eof() { return ensure(1) == 0; }

    // Position at a line start with at least one byte available.
    unsigned char first_byte() const { return static_cast<unsigned char>(buffer_[pos_]); }

    bool separator_here() {
        const std::size_t available = ensure(5);
        return is_mbox_separator(std::string_view(buffer_.get() + pos_, std::min<std::size_t>(available, 5)));
    }

    void skip_line() {
        consume_line([](const char*, std::size_t) {});
    }

    void read_envelope(std::string* out) {
        std::uint64_t total = 0;
        consume_line([&](const char* data, std::size_t size) {
            total += size;
            if (out != nullptr && out->size() < kMaxEnvelopeBytes + 2) {
                out->append(data, std::min(size, kMaxEnvelopeBytes + 2 - out->size()));
            }
        });
        if (out == nullptr) return;
        // Only a line kept whole still ends in its own line break.
        if (total == out->size()) out->resize(strip_line_break(*out).size());
        if (out->size() > kMaxEnvelopeBytes) out->resize(kMaxEnvelopeBytes);
    }

    void begin_message(bool collect) {
        collecting_ = collect;
        over_limit_ = false;
        large_ = false;
        raw_.clear();
    }

    // Hands over the collected bytes; false when the message passed the limit.
    bool end_message(std::string& raw) {
        flush_run();
        collecting_ = false;
        if (over_limit_) {
            std::string().swap(raw_);
            return false;
        }
        // Grown piece by piece, the buffer may be up to twice what it holds,
        // and the record waits in that buffer until a worker takes it: a
        // queue of large records would hold twice what the run counts. A
        // large record's buffer that goes round to the next is kept whole.
        if (!large_ && raw_.capacity() - raw_.size() > kMaxSlackBytes) raw_.shrink_to_fit();
        raw = std::move(raw_);
        raw_ = std::string();
        return true;
    }

    enum class HeaderEnd { complete, separator, eof };

    HeaderEnd read_header(ContentLengthScanner& scanner) {
        for (;;) {
            if (pos_ == end_ && !refill()) return HeaderEnd::eof;
            const unsigned char c = first_byte();
            if (c == 'F' && separator_here()) return HeaderEnd::separator;
            if (c == '\n') {
                take(1);
                return HeaderEnd::complete;
            }
            if (c == '\r') {
                const std::size_t available = ensure(2);
                if (available == 1) {
                    take(1);
                    return HeaderEnd::complete;
                }
                if (buffer_[pos_ + 1] == '\n') {
                    take(2);
                    return HeaderEnd::complete;
                }
            }
            scanner.start_line(c);
            consume_line([&](const char* data, std::size_t size) {
                collect(data, size);
                scanner.feed(data, size);
            });
        }
    }

    // Reads a counted body; returns how many bytes the file was short of it.
    std::uint64_t read_counted(std::uint64_t count) {
        while (count > 0) {
            if (pos_ == end_ && !refill()) return count;
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - pos_, count));
            take(piece);
            count -= piece;
        }
        return 0;
    }

    // Body lines up to the next separator line or the end of the file, with
    // quoted separator lines losing one '>'.
    void read_body() {
        for (;;) {
            if (pos_ == end_ && !refill()) return;
            const unsigned char c = first_byte();
            if (c == 'F') {
                if (separator_here()) return;
            } else if (c == '>') {
                const Quote quote = quoted_here();
                if (quote == Quote::long_run) {
                    read_long_quoted_line();
                    continue;
                }
                if (quote == Quote::quoted) ++pos_;
            }
            const std::size_t available = end_ - pos_;
            const std::size_t plain = plain_lines(buffer_.get() + pos_, available);
            if (plain > 0) {
                take(plain);
                continue;
            }
            take(available);
            consume_line([&](const char* data, std::size_t size) { collect(data, size); });
        }
    }

private:
    enum class Quote { plain, quoted, long_run };

    // Makes `want` bytes (at most the capacity) available from the current
    // position unless the file ends first; returns how many are.
    std::size_t ensure(std::size_t want) {
        while (end_ - pos_ < want && refill()) {
        }
        return end_ - pos_;
    }

    // Moves the unread bytes to the front and reads more. False at end of file.
    bool refill() {
        flush_run();
        if (eof_) return false;
        if (pos_ > 0) {
            std::memmove(buffer_.get(), buffer_.get() + pos_, end_ - pos_);
            base_ += pos_;
            end_ -= pos_;
            pos_ = 0;
        }
        if (end_ == capacity_) return true;
        // A run that takes no further record has the reader stop where it
        // stands, even inside a large message, as at the end of the file:
        // the message it was reading is never handed over.
        if (gate_.stopped()) {
            eof_ = true;
            return false;
        }
        const long got = read_(buffer_.get() + end_, capacity_ - end_);
        if (got < 0) throw std::runtime_error("Failed while reading mbox file");
        if (got == 0) {
            eof_ = true;
            return false;
        }
        end_ += static_cast<std::size_t>(got);
        return true;
    }

    // Hands every piece of the rest of the line, through its LF or to the end
    // of the file, to `piece` before consuming it.
    template <class Piece>
    void consume_line(Piece&& piece) {
        for (;;) {
            if (pos_ == end_ && !refill()) return;
            const char* start = buffer_.get() + pos_;
            const std::size_t available = end_ - pos_;
            const void* newline = std::memchr(start, '\n', available);
            if (newline != nullptr) {
                const std::size_t size = static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1;
                piece(start, size);
                pos_ += size;
                return;
            }
            piece(start, available);
            pos_ = end_;
        }
    }

    // At a line starting with '>': is it one or more '>' and then "From "?
    Quote quoted_here() {
        for (;;) {
            const char* start = buffer_.get() + pos_;
            const std::size_t available = end_ - pos_;
            std::size_t run = 1;
            while (run < available && start[run] == '>') ++run;
            if (run + 5 <= available) return std::memcmp(start + run, "From ", 5) == 0 ? Quote::quoted : Quote::plain;
            if (eof_) return Quote::plain;
            if (run + 5 > capacity_) return Quote::long_run;
            if (ensure(run + 5) < run + 5) return Quote::plain;
        }
    }

    // A line whose leading '>' run does not fit in the buffer. The run is
    // collected as it streams past, less one '>' that is owed until the
    // bytes after the run show whether the line is a quoted separator line;
    // all bytes of the run are the same, so paying it late keeps the order.
    void read_long_quoted_line() {
        ++pos_;
        bool owed = true;
        for (;;) {
            if (pos_ == end_ && !refill()) break;
            const char* start = buffer_.get() + pos_;
            const std::size_t available = end_ - pos_;
            std::size_t run = 0;
            while (run < available && start[run] == '>') ++run;
            take(run);
            if (run < available) {
                if (separator_here()) owed = false;
                break;
            }
        }
        if (owed) collect_copy(">", 1);
        consume_line([&](const char* data, std::size_t size) { collect(data, size); });
    }

    void take(std::size_t size) {
        collect(buffer_.get() + pos_, size);
        pos_ += size;
    }

    // Pieces next to each other in the buffer are merged into one run and
    // appended when the run ends or the buffer moves.
    void collect(const char* data, std::size_t size) {
        if (!collecting_ || over_limit_) return;
        if (data == run_end_) {
            run_end_ += size;
            return;
        }
        flush_run();
        run_begin_ = data;
        run_end_ = data + size;
    }

    void collect_copy(const char* data, std::size_t size) {
        if (!collecting_ || over_limit_) return;
        flush_run();
        append(data, size);
    }

    void flush_run() {
        if (run_begin_ != run_end_) append(run_begin_, static_cast<std::size_t>(run_end_ - run_begin_));
        run_begin_ = run_end_ = nullptr;
    }

    // The limit is tested on the running total, which passes it exactly when
    // the piece-by-piece test would.
    void append(const char* data, std::size_t size) {
        if (over_limit_) return;
        if (size > limit_ || limit_ - size < raw_.size()) {
            over_limit_ = true;
            std::string().swap(raw_);
            return;
        }
        if (buffers_ != nullptr && raw_.size() + size > raw_.capacity() &&
            raw_.size() + size >= RecordBuffers::min_bytes) {
            // Outgrowing its buffer, a large record moves to the buffer of
            // one done with, if that is large enough, rather than double up;
            // its buffer goes round in turn, whole. The first time, it waits
            // for one to come back where the run holds as many as are kept.
            if (!large_ && wait_for_buffer_ != nullptr) (*wait_for_buffer_)();
            large_ = true;
            std::string buffer = buffers_->take(raw_.size() + size);
            if (buffer.capacity() < raw_.size() + size) {
                // None: a buffer of its own, doubled as the string would,
                // and backed by huge pages where the kernel allows, since
                // each is faulted in afresh. It starts as a mapping of its
                // own: doubled up from a megabyte inside the reader's pool,
                // a 27 MB record left 31 MB of outgrown buffers there, held
                // for the rest of the run, while the pages of a mapping are
                // touched only as far as the record reaches and an outgrown
                // one goes back whole.
                reserve_buffer(buffer, std::max({2 * raw_.capacity(), raw_.size() + size, platform::mapped_block_bytes}));
            }
            buffer.append(raw_);
            raw_.swap(buffer);
        }
        raw_.append(data, size);
    }

    const MboxByteSource& read_;
    std::size_t capacity_;
    std::unique_ptr<char[]> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    std::uint64_t base_ = 0;

    std::uint64_t limit_;
    bool collecting_ = false;
    bool over_limit_ = false;
    bool large_ = false;  // the record's buffer goes round to later large records
    std::string raw_;
    const char* run_begin_ = nullptr;
    const char* run_end_ = nullptr;
    const RecordGate& gate_;
    RecordBuffers* buffers_;
    const std::function<void()>* wait_for_buffer_;
};

}  // namespace

bool is_mbox_separator(std::string_view line) { return line.size() > 4 && line.substr(0, 5) == "From "; }

bool looks_like_mbox(std::string_view bytes) {
    if (!is_mbox_separator(bytes)) return false;
    // The search finds the candidates; the separator test decides.
    for (std::size_t at = bytes.find("\nFrom "); at != std::string_view::npos; at = bytes.find("\nFrom ", at + 1)) {
        if (is_mbox_separator(bytes.substr(at + 1))) return true;
    }
    return false;
}

std::string_view strip_line_break(std::string_view line) {
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    } else if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// ---- Content-Length scan ----

void ContentLengthScanner::reset(std::vector<Warning>* warnings) {
    warnings_ = warnings;
    state_ = State::idle;
    name_size_ = 0;
    number_ = 0;
    overflow_ = false;
    dropped_ = 0;
    result_ = ContentLengthScan{};
}

void ContentLengthScanner::warn(Warning warning) {
    if (warnings_ == nullptr) return;
    if (warnings_->size() < kMaxWarnings) {
        warnings_->push_back(warning);
    } else {
        ++dropped_;
    }
}

void ContentLengthScanner::start_line(unsigned char first_byte) {
    // A folded line continues the open field; anything else starts a field.
    if ((first_byte == ' ' || first_byte == '\t') && state_ != State::idle) return;
    end_field();
    state_ = State::name_lead;
    name_size_ = 0;
    number_ = 0;
    overflow_ = false;
}

void ContentLengthScanner::feed(const char* data, std::size_t size) {
    static constexpr char kName[] = "content-length";
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        switch (state_) {
            case State::idle:
            case State::value_bad:
            case State::skip:
                return;
            case State::name_lead:
                if (kSpace[c]) break;
                if (c == ':') {
                    state_ = State::skip;
                    return;
                }
                name_[name_size_++] = static_cast<char>(ascii_lower_byte(c));
                state_ = State::name;
                break;
            case State::name:
            case State::name_space:
                if (c == ':') {
                    const bool match = name_size_ == sizeof kName - 1 && std::memcmp(name_, kName, name_size_) == 0;
                    state_ = match ? State::value_lead : State::skip;
                    if (!match) return;
                    break;
                }
                if (kSpace[c]) {
                    state_ = State::name_space;
                    break;
                }
                // Space inside the name, or a name longer than the one sought.
                if (state_ == State::name_space || name_size_ == sizeof kName - 1) {
                    state_ = State::skip;
                    return;
                }
                name_[name_size_++] = static_cast<char>(ascii_lower_byte(c));
                break;
            case State::value_lead:
            case State::value_digits:
                if (is_digit(c)) {
                    const auto digit = static_cast<std::uint64_t>(c - '0');
                    if (number_ > (UINT64_MAX - digit) / 10) overflow_ = true;
                    number_ = number_ * 10 + digit;
                    state_ = State::value_digits;
                    break;
                }
                if (kSpace[c]) {
                    if (state_ == State::value_digits) state_ = State::value_trail;
                    break;
                }
                state_ = State::value_bad;
                return;
            case State::value_trail:
                if (kSpace[c]) break;
                state_ = State::value_bad;
                return;
        }
    }
}

void ContentLengthScanner::end_field() {
    switch (state_) {
        case State::value_digits:
        case State::value_trail:
            if (overflow_) {
                warn(Warning::invalid);
            } else if (!result_.present) {
                result_.present = true;
                result_.value = number_;
            } else if (result_.value != number_) {
                warn(Warning::differing);
                result_.value = number_;
            }
            break;
        case State::value_lead:
        case State::value_bad:
            warn(Warning::invalid);
            break;
        default:
            break;
    }
    state_ = State::idle;
}

ContentLengthScan ContentLengthScanner::finish() {
    end_field();
    return result_;
}

const char* content_length_warning_text(ContentLengthScanner::Warning warning) {
    return warning == ContentLengthScanner::Warning::invalid
               ? "Ignored invalid mbox Content-Length header"
               : "Multiple differing mbox Content-Length headers; using the last valid value";
}

ContentLengthScan scan_mbox_content_length(const std::vector<std::string>& header_lines,
                                           std::vector<std::string>& warnings) {
    std::vector<ContentLengthScanner::Warning> kinds;
    ContentLengthScanner scanner;
    scanner.reset(&kinds);
    for (const std::string& line : header_lines) {
        scanner.start_line(line.empty() ? 0 : static_cast<unsigned char>(line[0]));
        scanner.feed(line.data(), line.size());
    }
    const ContentLengthScan result = scanner.finish();
    for (const auto kind : kinds) add_warning(warnings, content_length_warning_text(kind));
    add_omitted_warnings(warnings, scanner.dropped());
    return result;
}

// ---- The reader ----

void split_mbox(const MboxByteSource& read, const std::string& source, const SourceRequest& request,
                const RecordHandler& handler, std::size_t buffer_bytes) {
    RecordGate gate(request, handler);
    MboxSplitter input(read, buffer_bytes, request.max_message_bytes, gate, request.buffers, request.wait_for_buffer);

    std::uint64_t preamble = 0;
    for (;;) {
        if (input.at_eof()) {
            if (gate.admit(1) == RecordGate::Verdict::take) {
                SourceRecord record;
                record.index = 1;
                record.kind = source_kind_name(SourceKind::mbox);
                record.source = source;
                record.key = "mbox";
                record.error = "No mbox separator line was found";
                gate.hand_over(std::move(record));
            }
            return;
        }
        if (input.first_byte() == 'F' && input.separator_here()) break;
        input.skip_line();
        ++preamble;
    }

    std::uint64_t counter = 0;
    ContentLengthScanner scanner;
    std::vector<ContentLengthScanner::Warning> scan_warnings;
    for (;;) {
        // At a separator line.
        const std::uint64_t separator_offset = input.offset();
        const std::uint64_t index = ++counter;
        const RecordGate::Verdict verdict = gate.admit(index);
        if (verdict == RecordGate::Verdict::stop) return;
        const bool selected = verdict == RecordGate::Verdict::take;

        SourceRecord record;
        input.read_envelope(selected ? &record.envelope : nullptr);
        if (selected) {
            record.index = index;
            record.kind = source_kind_name(SourceKind::mbox);
            record.source = source;
            record.key = message_key(index, separator_offset);
            if (index == 1 && preamble != 0) {
                add_warning(record.warnings, "Ignored " + std::to_string(preamble) +
                                          " preamble line(s) before the first mbox separator");
            }
        }
        input.begin_message(selected);
        scan_warnings.clear();
        scanner.reset(selected ? &scan_warnings : nullptr);

        const MboxSplitter::HeaderEnd header_end = input.read_header(scanner);
        if (header_end == MboxSplitter::HeaderEnd::separator) {
            if (selected) add_warning(record.warnings, "Mbox record ended before the RFC 5322 header/body separator");
        } else if (header_end == MboxSplitter::HeaderEnd::complete) {
            const ContentLengthScan length = scanner.finish();
            if (selected) {
                for (const auto kind : scan_warnings) add_warning(record.warnings, content_length_warning_text(kind));
                add_omitted_warnings(record.warnings, scanner.dropped());
            }
            if (!length.present) {
                input.read_body();
            } else if (const std::uint64_t missing = input.read_counted(length.value); missing != 0) {
                if (selected) {
                    add_warning(record.warnings, "Mbox Content-Length body was truncated by " + std::to_string(missing) +
                                              " byte(s)");
                }
            } else if (!input.at_eof() && !(input.first_byte() == 'F' && input.separator_here())) {
                if (selected) {
                    add_warning(record.warnings,
                        "Mbox Content-Length did not end immediately before a separator; delimiter scanning resumed");
                }
                input.read_body();
            }
        }

        std::string raw;
        const bool within_limit = input.end_message(raw);
        if (selected) {
            if (within_limit) {
                record.raw = std::move(raw);
            } else {
                record.error = "Message exceeds configured maximum size";
            }
            if (!gate.hand_over(std::move(record))) return;
        }
        if (input.at_eof()) return;
    }
}

void read_mbox_buffered(const SourceRequest& request, const RecordHandler& handler, std::size_t buffer_bytes) {
    const std::string source = path_to_utf8(request.input_path);
    platform::UniqueFd file;
    if (platform::open_input(request.input_path, file) != 0) {
        throw std::runtime_error("Cannot open mbox file: " + source);
    }
    const int fd = file.get();
    const std::function<void()>* before_wait = request.before_input_wait;
    const MboxByteSource read = [fd, before_wait](char* data, std::size_t size) -> long {
        // A look that never waits: a regular file is always ready, and a pipe
        // with bytes in it too. A read that would wait waits here instead,
        // where a run that stops meanwhile ends the wait (the end of the
        // input, for the reader, which hands over nothing more), and so does
        // the run's time running out (its error, out of the source).
        if ((before_wait != nullptr || platform::waits_are_bounded()) && !platform::wait_socket(fd, false, 0).readable) {
            if (before_wait != nullptr) (*before_wait)();
            if (platform::wait_socket(fd, false, -1).stopped) return 0;
        }
        std::size_t got = 0;
        const int error = platform::read_some(fd, data, size, got);
        return error != 0 ? -static_cast<long>(error) : static_cast<long>(got);
    };
    split_mbox(read, source, request, handler, buffer_bytes);
}

void read_mbox(const SourceRequest& request, const RecordHandler& handler) {
    read_mbox_buffered(request, handler, kMboxBufferBytes);
}

}  // namespace tarnwick
