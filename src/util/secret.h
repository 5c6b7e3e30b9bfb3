// Passwords, tokens and stored secrets. The bytes are overwritten with zeros
// whenever this value lets go of them: on destruction, on assignment, when it
// is moved from, and when it grows into a larger buffer, so no stale copy of a
// secret is left behind in freed memory by the type itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

// Overwrites `size` bytes with zeros in a way the compiler may not drop.
void wipe_bytes(char* data, std::size_t size) noexcept;

class Secret {
public:
    Secret() = default;
    explicit Secret(std::string_view bytes) { assign(bytes); }
    // Takes the text's bytes; the source is wiped and left empty.
    static Secret adopt(std::string&& text) noexcept;

    Secret(const Secret& other) { assign(other.view()); }
    Secret& operator=(const Secret& other);
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    ~Secret() { clear(); }

    std::string_view view() const noexcept { return bytes_; }
    // NUL-terminated, for interfaces that copy a C string (libcurl, libsecret).
    const char* c_str() const noexcept { return bytes_.c_str(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }

    void assign(std::string_view bytes);
    void append(std::string_view bytes);
    void push_back(char byte) { append(std::string_view(&byte, 1)); }
    // Makes room up front so that later appends do not move the bytes.
    void reserve(std::size_t capacity);
    // Keeps the first `size` bytes (no more than there are) and wipes the rest.
    void truncate(std::size_t size) noexcept;
    // Wipes the bytes and empties the value. Never fails.
    void clear() noexcept;

    friend bool operator==(const Secret& a, const Secret& b) noexcept { return a.bytes_ == b.bytes_; }

private:
    std::string bytes_;
};

}  // namespace tarnwick
