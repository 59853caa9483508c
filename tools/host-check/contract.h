/* SPDX-License-Identifier: MIT */
// What the library relies on from the host functions (the README's host-function table),
// as checks run against a loaded host library.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "tools/host-check/host_library.h"

namespace wsuh::host_check {

// The call a check is about to make, written where the checker's parent process can read
// it when the call crashes or hangs.
class Trace {
 public:
  Trace(char *buffer, std::size_t size) : buffer_(buffer), size_(size) {}
  void call(std::string_view text);

 private:
  char *buffer_;
  std::size_t size_;
};

struct Verdict {
  bool passed = false;
  std::string detail;  // on failure the breaking input and what came back
};

struct Check {
  const char *title;
  Verdict (*run)(const HostFunctions &functions, Trace &trace);
};

// Every check, in the order the checker runs them; the first is the load check.
std::span<const Check> contract_checks();

// `bytes` in double quotes, C escapes for everything but printable ASCII.
std::string quoted(std::string_view bytes);

}  // namespace wsuh::host_check
