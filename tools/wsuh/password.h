/* SPDX-License-Identifier: MIT */
// Passwords come from a terminal prompt without echo or from standard input, never from
// the command line, and are wiped from memory when done with.
#pragma once

#include <string>

namespace wsuh::sandbox {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  ~Secret();
  Secret(Secret &&other) noexcept;
  Secret &operator=(Secret &&other) noexcept;
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;

  const std::string &text() const { return text_; }

 private:
  void wipe();
  std::string text_;
};

// One line of standard input, its line end removed. Reads at most 4096 bytes: anything
// longer is no password the library takes, and it says so. A line holding a NUL byte is
// refused here (false, `error` set).
bool read_password_stdin(Secret &password, std::string &error);

// Asks on the terminal, without echo, twice when `confirm`; refuses a NUL byte as well.
bool prompt_password(const std::string &prompt, bool confirm, Secret &password, std::string &error);

}  // namespace wsuh::sandbox
