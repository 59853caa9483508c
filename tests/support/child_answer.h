/* SPDX-License-Identifier: MIT */
// Work in a forked child that answers in text: what it changes (its namespaces, its
// mounts) stays out of the test process, and gtest assertions, which do not work inside
// it, give way to an answer the parent checks. Safe before main() and before any thread
// starts (enter_user_namespace_at_start calls it from a static constructor): it keeps no
// static state of its own.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace wsuh::test {

struct ChildAnswer {
  // Why no child ran ("pipe: ...", "fork: ..."), or empty.
  std::string failure;
  // What `body` returned, as far as the child wrote it.
  std::string answer;
  // The child's wait status: it exits 0 once its whole answer is written.
  int status = 0;
  // False when the child gave no whole answer within the bound and was killed.
  bool in_time = true;
};

// Runs `body` in a forked child, reads the child's answer to its end and waits for the
// child. With a `bound`, a child that has not finished its answer by then is killed.
ChildAnswer child_answer(const std::function<std::string()> &body,
                         std::optional<std::chrono::milliseconds> bound = std::nullopt);

}  // namespace wsuh::test
