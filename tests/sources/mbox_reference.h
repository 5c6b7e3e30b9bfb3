// A plain, unbounded model of the mbox splitting rules over an in-memory file:
// whole lines, header lines kept for the Content-Length scan, the scan done by
// joining folded lines. The real reader must hand over exactly these records.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "sources/sources.h"
#include "util/util.h"

namespace tarnwick::testing_model {

// Limits and selection for one model run. In max_messages, 0 means no limit; max_message_bytes has
// no such special case, so 0 there refuses any record that has bytes.
struct MboxModelOptions {
    RecordSelection records;
    std::uint64_t max_messages = 0;
    std::uint64_t max_message_bytes = 268435456;
    // The handler answers false once it has seen this many records.
    std::uint64_t stop_after = std::numeric_limits<std::uint64_t>::max();
};

// Removes one line ending: "\r\n", "\n" or a lone "\r". Only one goes, so "a\r\r\n" becomes "a\r".
inline std::string_view model_strip(std::string_view line) {
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    } else if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// The match is case-sensitive and needs the space, so a "From:" header is no separator. No blank
// line has to come before it.
inline bool model_is_separator(std::string_view line) { return line.size() > 4 && line.substr(0, 5) == "From "; }

// Drops one '>' from a line of one or more '>' followed by "From ", so ">>From x" becomes ">From
// x". Other quoted lines, such as ">Fromage", stay as they are.
inline std::string model_unescape(std::string_view line) {
    std::size_t quotes = 0;
    while (quotes < line.size() && line[quotes] == '>') ++quotes;
    if (quotes == 0 || line.size() - quotes < 5 || line.substr(quotes, 5) != "From ") return std::string(line);
    return std::string(line.substr(1));
}

// Accepts decimal digits only, with no sign or blanks, and leaves out untouched on failure.
inline bool model_parse_u64(std::string_view text, std::uint64_t& out) {
    if (text.empty()) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. After 1844674407370955161, a digit 5 gives
        // exactly the maximum and passes; a digit 6 lowers the bound to 1844674407370955160 and is
        // refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

// Returns whether a valid Content-Length was found. value is written only in that case, and
// warnings are added in header order.
inline bool model_scan(const std::vector<std::string>& header_lines, std::vector<std::string>& warnings,
                       std::uint64_t& value) {
    std::vector<std::string> fields;
    for (const std::string& raw : header_lines) {
        const std::string_view line = model_strip(raw);
        // A continuation line joins the field before it with one space, so "Content-Length:"
        // followed by " 42" still yields 42. With no field to join, a leading indented line starts
        // a field of its own.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
            fields.back() += ' ';
            fields.back() += trim_whitespace(line);
        } else {
            fields.emplace_back(line);
        }
    }
    bool present = false;
    for (const std::string& field : fields) {
        const std::size_t colon = field.find(':');
        if (field.empty() || colon == std::string::npos) continue;
        if (!iequals(trim_whitespace(std::string_view(field).substr(0, colon)), "Content-Length")) continue;
        const std::string text = trim_whitespace(std::string_view(field).substr(colon + 1));
        std::uint64_t parsed = 0;
        if (!model_parse_u64(text, parsed)) {
            warnings.emplace_back("Ignored invalid mbox Content-Length header");
        } else if (!present) {
            present = true;
            value = parsed;
        } else if (parsed != value) {
            // Each valid value is compared with the last valid one: 5, 5, 7 warns once, while 5,
            // 7, 5 warns twice and ends at 5.
            warnings.emplace_back("Multiple differing mbox Content-Length headers; using the last valid value");
            value = parsed;
        }
    }
    return present;
}

// Each turn of the outer loop handles one record: find its separator, collect the header up to the
// blank line, then take the body by Content-Length, by scanning for the next separator, or by both
// in turn. Records that are not selected go through the same steps, because their end decides
// where the next one starts.
inline std::vector<SourceRecord> model_read_mbox(std::string_view file, const std::string& source,
                                                 const MboxModelOptions& options) {
    std::vector<SourceRecord> out;
    std::size_t offset = 0;
    struct Line {
        std::string bytes;
        std::uint64_t offset = 0;
    };
    // Hands out the next line with its ending still attached; a last line without a newline counts
    // too. At the end of the file it returns false and leaves line unchanged.
    auto read_line = [&](Line& line) {
        if (offset >= file.size()) return false;
        const std::size_t newline = file.find('\n', offset);
        const std::size_t end = newline == std::string_view::npos ? file.size() : newline + 1;
        line.offset = offset;
        line.bytes.assign(file.substr(offset, end - offset));
        offset = end;
        return true;
    };

    // counter numbers every separator, selected or not, while handed counts only the records put
    // into out.
    std::uint64_t counter = 0, handed = 0, preamble = 0;
    bool have_pending = false, found_any = false;
    Line pending;
    for (;;) {
        Line separator;
        // The previous record ended by reading this separator, so it must be used here rather than
        // read again.
        if (have_pending) {
            separator = pending;
            have_pending = false;
        } else {
            bool found = false;
            Line line;
            // Lines are skipped only before the first separator. A later record that leaves
            // nothing pending has reached the end of the file, so this loop then reads nothing.
            while (read_line(line)) {
                if (model_is_separator(line.bytes)) {
                    separator = line;
                    found = true;
                    break;
                }
                ++preamble;
            }
            if (!found) {
                // A file without any separator, an empty one included, gives a single error record
                // numbered 1, provided the selection includes 1.
                if (!found_any && options.records.selects(1)) {
                    SourceRecord record;
                    record.index = 1;
                    record.kind = "mbox";
                    record.source = source;
                    record.key = "mbox";
                    record.error = "No mbox separator line was found";
                    out.push_back(std::move(record));
                }
                return out;
            }
        }
        found_any = true;
        const std::uint64_t index = ++counter;
        const bool selected = options.records.selects(index);
        // The limit is tested only when a further selected record turns up, and records outside
        // the selection do not use it up.
        if (selected && options.max_messages != 0 && handed >= options.max_messages) return out;

        SourceRecord record;
        record.index = index;
        record.kind = "mbox";
        record.source = source;
        std::string number = std::to_string(index);
        // Pads to six digits: record 7 at byte 1234 gets the key "message-000007@1234". Longer
        // numbers are kept whole.
        if (number.size() < 6) number.insert(0, 6 - number.size(), '0');
        record.key = "message-" + number + "@" + std::to_string(separator.offset);
        record.envelope = std::string(model_strip(separator.bytes));
        if (index == 1 && preamble != 0) {
            record.warnings.push_back("Ignored " + std::to_string(preamble) +
                                      " preamble line(s) before the first mbox separator");
        }
        std::string raw;
        bool over = false;
        auto collect = [&](std::string_view piece) {
            if (over) return;
            // Testing piece.size() first keeps the subtraction from wrapping. With a limit of 10
            // and 6 bytes held, a piece of 4 fits (6 < 6 is false) and a piece of 5 does not (5 <
            // 6). After that, over drops every later piece, but reading goes on so that the next
            // separator is still found.
            if (piece.size() > options.max_message_bytes || options.max_message_bytes - piece.size() < raw.size()) {
                raw.clear();
                over = true;
                return;
            }
            raw += piece;
        };

        std::vector<std::string> header_lines;
        bool header_done = false, finished = false;
        Line line;
        while (true) {
            if (!read_line(line)) {
                finished = true;
                break;
            }
            // A separator inside the header ends the record at once: no Content-Length scan takes
            // place, and the header lines collected so far become the whole message.
            if (model_is_separator(line.bytes)) {
                pending = line;
                have_pending = true;
                record.warnings.emplace_back("Mbox record ended before the RFC 5322 header/body separator");
                finished = true;
                break;
            }
            // Collected before the blank-line test, so the line that ends the header is part of
            // raw as well.
            collect(line.bytes);
            if (model_strip(line.bytes).empty()) {
                header_done = true;
                break;
            }
            header_lines.push_back(line.bytes);
        }
        bool body_from_line = false;
        if (header_done) {
            std::uint64_t length = 0;
            if (model_scan(header_lines, record.warnings, length)) {
                // offset now stands at the first byte of the body.
                const std::uint64_t available = file.size() - offset;
                if (length > available) {
                    collect(file.substr(offset));
                    offset = file.size();
                    record.warnings.push_back("Mbox Content-Length body was truncated by " +
                                              std::to_string(length - available) + " byte(s)");
                    finished = true;
                } else {
                    // These bytes are copied as they stand: a "From " line among them does not end
                    // the record, and ">From " keeps its quote.
                    collect(file.substr(offset, static_cast<std::size_t>(length)));
                    offset += static_cast<std::size_t>(length);
                    // The line after the counted bytes decides whether the length is believed. If
                    // the length stops in the middle of a line, the rest of that line is what gets
                    // tested here.
                    if (!read_line(line)) {
                        finished = true;
                    } else if (model_is_separator(line.bytes)) {
                        pending = line;
                        have_pending = true;
                        finished = true;
                    } else {
                        record.warnings.emplace_back(
                            "Mbox Content-Length did not end immediately before a separator; delimiter scanning "
                            "resumed");
                        // line already holds unread body text, so the scan below must begin with
                        // it or it would be lost.
                        body_from_line = true;
                    }
                }
            }
            if (!finished) {
                bool first = body_from_line;
                while (true) {
                    if (!first && !read_line(line)) break;
                    first = false;
                    // A blank line before the separator has already been collected and stays in
                    // raw.
                    if (model_is_separator(line.bytes)) {
                        pending = line;
                        have_pending = true;
                        break;
                    }
                    collect(model_unescape(line.bytes));
                }
            }
        }
        if (selected) {
            // An oversized record is still handed over, with an error and no raw bytes, and it
            // counts towards both limits.
            if (over) {
                record.error = "Message exceeds configured maximum size";
            } else {
                record.raw = std::move(raw);
            }
            ++handed;
            out.push_back(std::move(record));
            // Tested after the push, so even a stop_after of 0 yields one record.
            if (handed >= options.stop_after) return out;
        }
    }
}

}  // namespace tarnwick::testing_model
