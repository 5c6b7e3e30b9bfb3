#include "util/secret.h"

#include <algorithm>
#include <cstring>

namespace tarnwick {

void wipe_bytes(char* data, std::size_t size) noexcept {
    if (size == 0) return;
    // A volatile walk keeps the compiler from dropping stores to memory that
    // is about to be released.
    volatile char* bytes = data;
    for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

namespace {

// Zeroes the whole buffer, not only the live bytes: a moved-from or shortened
// string keeps earlier bytes in its storage, inline or on the heap.
void wipe_storage(std::string& text) noexcept {
    wipe_bytes(text.data(), text.capacity());
    text.clear();
}

}  // namespace

Secret Secret::adopt(std::string&& text) noexcept {
    Secret secret;
    // A heap buffer changes hands without a copy; a short text lives inside
    // the string object, is copied by the move, and is wiped at the source.
    secret.bytes_ = std::move(text);
    wipe_storage(text);
    return secret;
}

Secret& Secret::operator=(const Secret& other) {
    if (this != &other) assign(other.view());
    return *this;
}

Secret::Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { wipe_storage(other.bytes_); }

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        clear();
        bytes_.swap(other.bytes_);
        other.clear();
    }
    return *this;
}

void Secret::reserve(std::size_t capacity) {
    if (capacity <= bytes_.capacity()) return;
    std::string larger;
    larger.reserve(capacity);
    larger.append(bytes_);
    bytes_.swap(larger);
    // `larger` now holds the old buffer (or, for a short value, its copy).
    wipe_storage(larger);
}

void Secret::assign(std::string_view bytes) {
    clear();
    append(bytes);
}

void Secret::append(std::string_view bytes) {
    if (bytes.empty()) return;
    const std::size_t needed = bytes_.size() + bytes.size();
    if (needed > bytes_.capacity()) reserve(std::max(needed, bytes_.capacity() * 2));
    bytes_.append(bytes);
}

void Secret::truncate(std::size_t size) noexcept {
    if (size >= bytes_.size()) return;
    wipe_bytes(bytes_.data() + size, bytes_.size() - size);
    bytes_.resize(size);  // shrinking never reallocates
}

void Secret::clear() noexcept { wipe_storage(bytes_); }

}  // namespace tarnwick
