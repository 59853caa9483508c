/* SPDX-License-Identifier: MIT */
// An owner of one file descriptor, closed when the owner goes. -1 is "no descriptor":
// 0 is a descriptor like any other, the one a process without standard input gets from
// its first open().
#pragma once

#include <unistd.h>

#include <utility>

namespace wsuh {

class Descriptor {
 public:
  Descriptor() noexcept = default;
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor &operator=(Descriptor &&other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Closes the descriptor now; the answer of close(2), 0 when there was none.
  int close() noexcept {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1));
  }

 private:
  void reset() noexcept { (void)close(); }

  int fd_ = -1;
};

}  // namespace wsuh
