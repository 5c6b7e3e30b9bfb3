// Splits arbitrary bytes as an mbox file through a small read buffer and small
// limits, and checks every record against the plain line-by-line rules.
//
// The first input byte picks the settings: bits 0-3 the buffer size (8 to 23
// bytes), bits 4-5 the message size limit (none, 0, 16 or 64 bytes), bit 6 a
// count limit of 2, bit 7 a selection from record 2 on. The rest is the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../tests/sources/mbox_reference.h"
#include "sources/detail/mbox_format.h"
#include "sources/sources.h"

namespace {

// One scratch directory per process, removed at exit.
struct ScratchDir {
    std::filesystem::path dir;
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tw-mbox-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

const std::filesystem::path& scratch_file() {
    static const ScratchDir scratch;
    static const std::filesystem::path path = scratch.dir / "input.mbox";
    return path;
}

bool same(const tarnwick::SourceRecord& a, const tarnwick::SourceRecord& b) {
    return a.index == b.index && a.kind == b.kind && a.source == b.source && a.key == b.key && a.flags == b.flags &&
           a.warnings == b.warnings && a.envelope == b.envelope && a.metadata == b.metadata && a.raw == b.raw &&
           a.error == b.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t settings = data[0];
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::filesystem::path& path = scratch_file();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) std::abort();
    }

    const std::size_t buffer = tarnwick::kMinMboxBuffer + (settings & 0x0F);
    static constexpr std::uint64_t kLimits[] = {268435456, 0, 16, 64};
    tarnwick::SourceRequest request;
    request.kind = tarnwick::SourceKind::mbox;
    request.input_path = path;
    request.max_message_bytes = kLimits[(settings >> 4) & 3];
    if (settings & 0x40) request.max_messages = 2;
    if (settings & 0x80) request.records.ranges.push_back(tarnwick::RecordRange{2, std::nullopt});

    std::vector<tarnwick::SourceRecord> records;
    tarnwick::read_mbox_buffered(request, [&](tarnwick::SourceRecord&& record) {
        records.push_back(std::move(record));
        return true;
    }, buffer);

    tarnwick::testing_model::MboxModelOptions model;
    model.records = request.records;
    model.max_messages = request.max_messages;
    model.max_message_bytes = request.max_message_bytes;
    const auto expected = tarnwick::testing_model::model_read_mbox(bytes, path.native(), model);
    if (expected.size() != records.size()) {
        std::fprintf(stderr, "record count %zu, expected %zu\n", records.size(), expected.size());
        std::abort();
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!same(records[i], expected[i])) {
            std::fprintf(stderr, "record %zu differs from the plain rules\n", i + 1);
            std::abort();
        }
    }
    return 0;
}
