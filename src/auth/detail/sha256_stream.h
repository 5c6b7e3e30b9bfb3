// SHA-256 fed piece by piece over the project's block function. The state is
// a plain value, so a half-fed hash can be copied and carried on from
// (one body hash serves every l= prefix of the same canonical body).
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "util/util.h"

namespace tarnwick {

class Sha256Stream {
public:
    void update(std::string_view bytes) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        std::size_t size = bytes.size();
        total_ += size;
        if (buffered_ > 0) {
            const std::size_t take = size < 64 - buffered_ ? size : 64 - buffered_;
            std::memcpy(buffer_ + buffered_, data, take);
            buffered_ += take;
            data += take;
            size -= take;
            if (buffered_ < 64) return;
            sha256_block(state_, buffer_);
            buffered_ = 0;
        }
        for (; size >= 64; size -= 64, data += 64) sha256_block(state_, data);
        if (size > 0) std::memcpy(buffer_, data, size);
        buffered_ = size;
    }

    std::uint64_t size() const { return total_; }

    // The digest of everything fed so far; the stream itself is unchanged.
    Sha256Digest digest() const {
        Sha256Stream tail = *this;
        const std::uint64_t bits = total_ * 8;
        std::uint8_t pad[72] = {0x80};
        const std::size_t pad_size = (buffered_ < 56 ? 56 - buffered_ : 120 - buffered_);
        for (int i = 0; i < 8; ++i) pad[pad_size + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
        tail.update(std::string_view(reinterpret_cast<const char*>(pad), pad_size + 8));
        Sha256Digest out{};
        for (int i = 0; i < 8; ++i) {
            out[4 * i] = static_cast<std::uint8_t>(tail.state_[i] >> 24);
            out[4 * i + 1] = static_cast<std::uint8_t>(tail.state_[i] >> 16);
            out[4 * i + 2] = static_cast<std::uint8_t>(tail.state_[i] >> 8);
            out[4 * i + 3] = static_cast<std::uint8_t>(tail.state_[i]);
        }
        return out;
    }

private:
    std::uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::uint8_t buffer_[64] = {};
    std::size_t buffered_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace tarnwick
