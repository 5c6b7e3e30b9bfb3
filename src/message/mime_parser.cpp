// The MIME entity and message parser.
//
// Entities are parsed depth first, in pre-order, but without recursion: a
// multipart or embedded-message part waits on an explicit stack while its
// children are parsed, so the depth of the tree (bounded only by the user's
// nesting limit) never reaches the call stack.
#include <memory>
#include <vector>
#include <stdexcept>
#include <string>

#include "message/detail/digest_jobs.h"
#include "message/detail/header_block.h"
#include "message/detail/line_index.h"
#include "message/message.h"

namespace tarnwick {
namespace {

// Where an entity's bytes lie: the storage number its slices use and the
// address of that storage's first byte.
struct SliceOrigin {
    std::int32_t storage = 0;
    const char* base = nullptr;
};

class MimeParser {
public:
    MimeParser(const ParserLimits& limits, ParsedMessage& message, DigestJobs& digests)
        : limits_(limits), message_(message), digests_(digests) {}

    MimePart parse_root(const HeaderBodySplit& split) {
        const SliceOrigin origin{0, message_.raw.data()};
        MimePart result;
        if (!begin_entity(message_.raw, origin, "0", 0, &split, result)) run(result);
        return result;
    }

private:
    // A part whose children are still being parsed.
    struct Pending {
        MimePart part;
        std::vector<std::string_view> bodies;
        std::size_t next = 0;
        SliceOrigin child_origin;
        std::uint64_t depth = 0;
        bool embedded = false;
    };

    void run(MimePart& result) {
        while (!stack_.empty()) {
            Pending& top = stack_.back();
            if (top.next < top.bodies.size()) {
                const std::size_t position = ++top.next;
                std::string id;
                if (top.embedded) {
                    id = top.part.id + ".1";
                } else if (top.part.id == "0") {
                    id = std::to_string(position);
                } else {
                    id = top.part.id + "." + std::to_string(position);
                }
                const std::string_view bytes = top.bodies[position - 1];
                const SliceOrigin origin = top.child_origin;
                const std::uint64_t depth = top.depth + 1;
                MimePart child;
                // `top` may be gone after this call: the child can push itself.
                if (begin_entity(bytes, origin, std::move(id), depth, nullptr, child)) {
                    stack_.back().part.children.push_back(std::move(child));
                }
            } else {
                MimePart done = std::move(top.part);
                stack_.pop_back();
                if (stack_.empty()) {
                    result = std::move(done);
                } else {
                    stack_.back().part.children.push_back(std::move(done));
                }
            }
        }
    }

    LineIndex& index_of(const SliceOrigin& origin) {
        const auto k = static_cast<std::size_t>(origin.storage);
        if (indexes_.size() <= k) indexes_.resize(k + 1);
        if (!indexes_[k]) {
            const std::string& storage = k == 0 ? message_.raw : message_.decoded_contents[k - 1];
            indexes_[k] = std::make_unique<LineIndex>(storage);
        }
        return *indexes_[k];
    }

    // Parses the entity up to the point where its children would follow.
    // Returns true with `out` complete, or false when the part now waits on
    // the stack for its children.
    bool begin_entity(std::string_view bytes, SliceOrigin origin, std::string id, std::uint64_t depth,
                      const HeaderBodySplit* presplit, MimePart& out) {
        if (depth > limits_.max_depth) throw std::runtime_error("MIME nesting exceeds configured maximum depth");
        ++parts_created_;
        if (parts_created_ > limits_.max_parts) throw std::runtime_error("MIME part count exceeds configured maximum");
        HeaderBodySplit split;
        if (presplit) {
            split = *presplit;
        } else if (!split_header_body_within(bytes, limits_.max_header_bytes, split)) {
            throw std::runtime_error("MIME header block exceeds configured maximum size");
        }

        const std::uint64_t number = parts_created_;
        MimePart part(std::move(id));
        bool more = false;
        part.headers = parse_header_block(split.header, &part.warnings, limits_.max_header_count, more);
        // The top-level header block's warnings are the message's own too.
        if (depth == 0) message_.warnings = part.warnings;
        if (more) {
            part.malformed = true;
            add_warning(part.warnings, "Header count exceeds the configured maximum; excess dropped");
        }
        if (!bytes.empty()) {
            const auto begin = static_cast<std::uint64_t>(bytes.data() - origin.base);
            if (index_of(origin).has_long_line(begin, begin + bytes.size(), limits_.max_line_bytes)) {
                part.malformed = true;
                add_warning(part.warnings, "A physical line exceeds the configured maximum length");
            }
        }
        const std::string_view body = split.body;
        const std::uint64_t body_offset = body.empty() ? 0 : static_cast<std::uint64_t>(body.data() - origin.base);
        part.raw = ByteSlice{origin.storage, body_offset, body.size()};

        if (const HeaderField* field = find_header(part.headers, "Content-Type")) {
            part.content_type = parse_structured_value(field->raw_value, "text/plain");
        }
        part.charset = parameter_value(part.content_type, "charset");
        StructuredHeaderValue disposition;
        disposition.value.clear();
        if (const HeaderField* field = find_header(part.headers, "Content-Disposition")) {
            disposition = parse_structured_value(field->raw_value, "");
            part.disposition = disposition.value;
        }
        if (const HeaderField* field = find_header(part.headers, "Content-Transfer-Encoding")) {
            part.transfer_encoding = ascii_lower(trim_whitespace(field->raw_value));
        }
        std::string filename = parameter_value(disposition, "filename");
        if (filename.empty()) filename = parameter_value(part.content_type, "name");
        if (!filename.empty()) part.filename = decode_encoded_words(filename);

        const bool multipart = is_multipart(part);
        if (limits_.compute_digests) {
            // An identity leaf's decoded bytes are its raw bytes: one digest
            // serves both.
            const bool also_decoded = !multipart && is_identity_encoding(part.transfer_encoding);
            digests_.queue(body, number, DigestJobs::Target::raw, also_decoded);
        }
        if (multipart) return begin_multipart(std::move(part), body, body_offset, origin, depth, out);
        return begin_leaf(std::move(part), number, body, origin, depth, out);
    }

    bool begin_multipart(MimePart part, std::string_view body, std::uint64_t body_offset, SliceOrigin origin,
                         std::uint64_t depth, MimePart& out) {
        const std::string boundary = parameter_value(part.content_type, "boundary");
        if (boundary.empty()) {
            part.malformed = true;
            add_warning(part.warnings, "Multipart entity has no boundary parameter");
            out = std::move(part);
            return true;
        }
        MultipartBodies split;
        if (!body.empty()) split = index_of(origin).split_multipart(body_offset, body_offset + body.size(), boundary);
        if (split.bodies.empty()) {
            part.malformed = true;
            add_warning(part.warnings, "Multipart boundary was not found in the body");
            out = std::move(part);
            return true;
        }
        if (!split.closed) {
            part.malformed = true;
            add_warning(part.warnings, "Multipart closing boundary was not found");
        }
        part.children.reserve(split.bodies.size());
        stack_.push_back(Pending{std::move(part), std::move(split.bodies), 0, origin, depth, false});
        return false;
    }

    bool begin_leaf(MimePart part, std::uint64_t number, std::string_view body, SliceOrigin origin,
                    std::uint64_t depth, MimePart& out) {
        std::string_view content = body;
        SliceOrigin content_origin = origin;
        if (is_identity_encoding(part.transfer_encoding)) {
            part.decoded = part.raw;
        } else {
            const std::uint64_t allowed =
                decoded_bytes_spent_ < limits_.max_total_decoded_bytes
                    ? std::min(limits_.max_part_decoded_bytes, limits_.max_total_decoded_bytes - decoded_bytes_spent_)
                    : 0;
            bool ok = true;
            bool truncated = false;
            std::string decoded = decode_transfer_encoding(body, part.transfer_encoding, &ok, allowed, &truncated);
            if (!ok) {
                part.malformed = true;
                add_warning(part.warnings, "Content-Transfer-Encoding data is malformed");
            }
            if (truncated) {
                part.decode_truncated = true;
                part.malformed = true;
                add_warning(
                    part.warnings,
                    "Transfer-decoded content was truncated at the configured decode budget; decoded digest "
                    "withheld, extraction refused");
            }
            decoded_bytes_spent_ += decoded.size();
            // Views are taken only once the bytes sit in their final place.
            message_.decoded_contents.push_back(std::move(decoded));
            const std::string& kept = message_.decoded_contents.back();
            const auto k = static_cast<std::int32_t>(message_.decoded_contents.size());
            part.decoded = ByteSlice{k, 0, kept.size()};
            content = kept;
            content_origin = SliceOrigin{k, kept.data()};
            if (limits_.compute_digests && !part.decode_truncated) {
                digests_.queue(kept, number, DigestJobs::Target::decoded);
            }
        }

        if (is_embedded_message(part)) {
            if (!content.empty()) {
                part.children.reserve(1);
                stack_.push_back(Pending{std::move(part), {content}, 0, content_origin, depth, true});
                return false;
            }
        } else if (istarts_with(part.content_type.value, "text/")) {
            std::string_view shown = content;
            if (shown.size() > limits_.max_presentation_bytes) {
                add_warning(part.warnings, "Presentation text was truncated at the configured budget");
                shown = shown.substr(0, static_cast<std::size_t>(limits_.max_presentation_bytes));
            }
            part.text = charset_to_utf8(shown, part.charset);
        }
        out = std::move(part);
        return true;
    }

    const ParserLimits& limits_;
    ParsedMessage& message_;
    DigestJobs& digests_;
    std::uint64_t parts_created_ = 0;
    std::uint64_t decoded_bytes_spent_ = 0;
    std::vector<Pending> stack_;
    std::vector<std::unique_ptr<LineIndex>> indexes_;
};

void store_digest(const DigestJobs::Job& job, ParsedMessage& message, MimePart* part) {
    std::string hex = digest_hex(job.digest);
    if (job.target == DigestJobs::Target::message) {
        message.raw_sha256 = std::move(hex);
    } else if (job.target == DigestJobs::Target::decoded) {
        part->decoded_sha256 = std::move(hex);
    } else {
        if (job.also_decoded) part->decoded_sha256 = hex;
        part->raw_sha256 = std::move(hex);
    }
}

// Stores the jobs of part `number` (0: the message) from `next` on; returns
// the first job of a later part.
template <class Jobs>
std::size_t store_part_digests(const Jobs& jobs, std::size_t next, std::uint64_t number, ParsedMessage& message,
                               MimePart* part) {
    for (; next < jobs.size() && jobs[next].part == number; ++next) store_digest(jobs[next], message, part);
    return next;
}

// Hands each finished digest to its place: the message or the part of that
// number in pre-order (the order in which the parser began them). Both lists
// hold their jobs in the order they were queued, by rising part number, so
// one walk of the tree in pre-order meets each job's part in turn, and ends
// at the root when every job is the message's or the root's.
void store_digests(ParsedMessage& message, const DigestJobs& digests) {
    const std::vector<DigestJobs::Job>& kept = digests.kept_jobs();
    const std::deque<DigestJobs::Job>* handed = digests.handed_over() ? &digests.jobs() : nullptr;
    std::size_t next_kept = store_part_digests(kept, 0, 0, message, nullptr);
    std::size_t next_handed = handed ? store_part_digests(*handed, 0, 0, message, nullptr) : 0;
    std::vector<MimePart*> open;
    MimePart* part = &message.root;
    for (std::uint64_t number = 1;; ++number) {
        next_kept = store_part_digests(kept, next_kept, number, message, part);
        if (handed) next_handed = store_part_digests(*handed, next_handed, number, message, part);
        if (next_kept == kept.size() && (!handed || next_handed == handed->size())) return;
        for (auto child = part->children.rbegin(); child != part->children.rend(); ++child) open.push_back(&*child);
        if (open.empty()) break;
        part = open.back();
        open.pop_back();
    }
    throw std::logic_error("A digest belongs to a part the tree does not hold");
}

}  // namespace

ParsedMessage parse_message(const ParserLimits& limits, std::string raw, Provenance&& provenance) {
    if (raw.size() > limits.max_message_bytes) throw std::runtime_error("Message exceeds configured maximum size");
    ParsedMessage message;
    message.raw_size = raw.size();
    // The bytes reach their final owner before any view is taken of them.
    message.raw = std::move(raw);
    // Declared after the message: when the parse throws, the helpers end
    // before the bytes they read are released.
    DigestJobs digests(limits.digest_threads, limits.parallel_digest_bytes);
    if (limits.compute_digests) digests.queue(message.raw, 0, DigestJobs::Target::message);
    HeaderBodySplit split;
    if (!split_header_body_within(message.raw, limits.max_header_bytes, split)) {
        throw std::runtime_error("Message header block exceeds configured maximum size");
    }
    // The root entity parses the top-level header block and hands its
    // warnings to the message, so the block is parsed and decoded only once.
    MimeParser parser(limits, message, digests);
    message.root = parser.parse_root(split);
    if (!digests.empty()) {
        digests.finish();
        store_digests(message, digests);
    }
    prepend_warnings(message.warnings, std::move(provenance.warnings));
    message.headers = message.root.headers;
    message.provenance = std::move(provenance);
    message.provenance.warnings.clear();
    return message;
}

}  // namespace tarnwick
