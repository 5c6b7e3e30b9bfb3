#include <algorithm>
#include <span>
#include <string>

#include "sources/sources.h"

namespace tarnwick {

std::string RecordBuffers::take(std::size_t size) {
    std::string buffer;
    const std::lock_guard lock(mutex_);
    // The smallest kept buffer that has the room.
    std::string* best = nullptr;
    for (std::string& kept : std::span(kept_, keep_)) {
        if (kept.capacity() >= std::max(size, min_bytes) && (best == nullptr || kept.capacity() < best->capacity())) {
            best = &kept;
        }
    }
    if (best != nullptr) buffer.swap(*best);
    return buffer;
}

void RecordBuffers::give(std::string&& buffer) {
    if (buffer.capacity() < min_bytes || keep_ == 0) return;
    buffer.clear();
    const std::lock_guard lock(mutex_);
    // An empty place, else the smallest kept buffer, if this one is larger.
    std::string* place = &kept_[0];
    for (std::string& kept : std::span(kept_, keep_)) {
        if (kept.capacity() < place->capacity()) place = &kept;
    }
    if (buffer.capacity() > place->capacity()) place->swap(buffer);
}

}  // namespace tarnwick
