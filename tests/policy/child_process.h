/* SPDX-License-Identifier: MIT */
// Runs test work in a forked child, so that what it changes (a mount namespace) or how
// it ends (a deadlock) stays out of the test process.
#pragma once

#include <chrono>
#include <functional>

namespace wsuh::test {

inline constexpr int kChildTimedOut = -1;

// The child's exit code (128 + signal when a signal ended it), or kChildTimedOut when it
// did not end within `timeout`; it is then killed. Call while the process has one thread.
int run_in_child(const std::function<int()> &body, std::chrono::milliseconds timeout);

}  // namespace wsuh::test
