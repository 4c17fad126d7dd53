#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <sodium.h>

namespace zelq_common {

// Bytes that hold key material or a password. The storage is wiped (in a way the compiler
// cannot elide) whenever it is released, replaced or moved from.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size) {}
    explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    explicit SecretBytes(std::string_view text) : bytes_(text.begin(), text.end()) {}

    SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
    SecretBytes& operator=(const SecretBytes& other) {
        if (this != &other) assign(other.bytes_);
        return *this;
    }
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
            other.wipe();
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::span<std::uint8_t> span() { return bytes_; }
    std::span<const std::uint8_t> span() const { return bytes_; }
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

    // Replaces the content; the old storage is wiped first.
    void assign(std::span<const std::uint8_t> bytes) {
        wipe();
        bytes_.assign(bytes.begin(), bytes.end());
    }
    // Appends without leaving a copy of the old content behind in freed storage.
    void append(std::span<const std::uint8_t> bytes) {
        std::vector<std::uint8_t> grown;
        grown.reserve(bytes_.size() + bytes.size());
        grown.insert(grown.end(), bytes_.begin(), bytes_.end());
        grown.insert(grown.end(), bytes.begin(), bytes.end());
        wipe();
        bytes_ = std::move(grown);
    }
    void wipe() {
        if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
        bytes_.clear();
        bytes_.shrink_to_fit();
    }

    // Constant-time when the sizes are equal.
    friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
        return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// Text that may hold key material while it is built or read (a record file, its TOML text).
// Growing moves the content to a larger buffer and wipes the old one, so no copy is left in
// freed memory; the buffer is wiped when released.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text) { append(text); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    SecretText(SecretText&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    SecretText& operator=(SecretText&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    ~SecretText() { release(); }

    std::string_view view() const { return {data_, size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void reserve(std::size_t capacity) {
        if (capacity > capacity_) move_to(capacity);
    }
    void append(std::string_view text) {
        if (text.empty()) return;
        if (text.size() > capacity_ - size_) grow(text.size());
        std::memcpy(data_ + size_, text.data(), text.size());
        size_ += text.size();
    }
    void push_back(char c) {
        if (size_ == capacity_) grow(1);
        data_[size_++] = c;
    }
    SecretText& operator+=(std::string_view text) {
        append(text);
        return *this;
    }
    SecretText& operator+=(char c) {
        push_back(c);
        return *this;
    }
    // Room for `n` more bytes after the content, to be filled and then committed.
    char* spare(std::size_t n) {
        if (n > capacity_ - size_) grow(n);
        return data_ + size_;
    }
    void commit(std::size_t n) { size_ += n; }
    // Wipes the content and keeps the buffer.
    void clear() {
        if (data_ != nullptr) sodium_memzero(data_, capacity_);
        size_ = 0;
    }

private:
    void grow(std::size_t more) { move_to(std::max({size_ + more, capacity_ * 2, std::size_t{64}})); }
    void move_to(std::size_t capacity) {
        char* fresh = new char[capacity];
        if (size_ > 0) std::memcpy(fresh, data_, size_);
        release();
        data_ = fresh;
        capacity_ = capacity;
    }
    // Wipes and frees the buffer; the size is kept for move_to.
    void release() {
        if (data_ == nullptr) return;
        sodium_memzero(data_, capacity_);
        delete[] data_;
        data_ = nullptr;
        capacity_ = 0;
    }

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// A fixed-size key that wipes itself like SecretBytes.
template <std::size_t N>
class SecretArray {
public:
    SecretArray() { bytes_.fill(0); }
    explicit SecretArray(std::span<const std::uint8_t, N> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }
    SecretArray(const SecretArray& other) = default;
    SecretArray& operator=(const SecretArray& other) = default;
    SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    SecretArray& operator=(SecretArray&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.wipe();
        }
        return *this;
    }
    ~SecretArray() { wipe(); }

    static constexpr std::size_t size() { return N; }
    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::span<std::uint8_t, N> span() { return bytes_; }
    std::span<const std::uint8_t, N> span() const { return bytes_; }
    void wipe() { sodium_memzero(bytes_.data(), N); }

    friend bool operator==(const SecretArray& a, const SecretArray& b) {
        return sodium_memcmp(a.data(), b.data(), N) == 0;
    }

private:
    std::array<std::uint8_t, N> bytes_;
};

}  // namespace zelq_common
