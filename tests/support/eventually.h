/* SPDX-License-Identifier: MIT */
// Waiting for what another process or thread does in its own time (a line it writes, a
// call it records), with a bound, so that a test never reads it before it has come and
// never waits for ever when it does not come.
#pragma once

#include <chrono>
#include <thread>

namespace wsuh::test {

// Whether `done()` came to hold within `bound`, asked every few milliseconds.
template <typename Condition>
bool eventually(Condition done, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace wsuh::test
