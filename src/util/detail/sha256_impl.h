// The two SHA-256 compression paths behind sha256_block, exposed inside the
// util room and to its tests and benchmarks so each path can be checked on
// its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "util/util.h"

namespace tarnwick::sha256_detail {

// Compresses `blocks` consecutive 64-byte blocks into `state`.
using BlocksFn = void (*)(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);

void sha256_blocks_portable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);
// Only callable when sha256_shani_available() is true.
void sha256_blocks_shani(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);
bool sha256_shani_available();

void sha256_block_portable(std::uint32_t state[8], const std::uint8_t block[64]);
void sha256_block_shani(std::uint32_t state[8], const std::uint8_t block[64]);

// The whole digest computed with one chosen block path.
Sha256Digest sha256_with(BlocksFn blocks_fn, std::string_view bytes);

// sha256_many on each path; the SHA-NI one only when sha256_shani_available().
void sha256_many_portable(std::span<const std::string_view> slices, std::span<Sha256Digest> digests);
void sha256_many_shani(std::span<const std::string_view> slices, std::span<Sha256Digest> digests);

}  // namespace tarnwick::sha256_detail
