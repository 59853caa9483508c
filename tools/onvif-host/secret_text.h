/* SPDX-License-Identifier: MIT */
// A text that holds a password, a token's or a user change's: on the heap only (never in
// a string's own small buffer, which moves leave behind), and wiped whole before its
// memory is freed.
#pragma once

#include <glib.h>

#include <cstring>
#include <string_view>
#include <utility>

namespace wsuh::onvif {

class SecretText {
 public:
  // None at all, which an empty text is not.
  SecretText() = default;
  explicit SecretText(std::string_view text)
      : data_(static_cast<char *>(g_malloc(text.size() + 1))), size_(text.size()) {
    if (!text.empty()) std::memcpy(data_, text.data(), text.size());
    data_[size_] = '\0';
  }
  SecretText(SecretText &&other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  SecretText &operator=(SecretText other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  SecretText(const SecretText &) = delete;
  ~SecretText() {
    if (data_ == nullptr) return;
    explicit_bzero(data_, size_);
    g_free(data_);
  }

  std::string_view view() const { return {c_str(), size_}; }
  const char *c_str() const { return data_ != nullptr ? data_ : ""; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool present() const { return data_ != nullptr; }

 private:
  char *data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace wsuh::onvif
