/* SPDX-License-Identifier: MIT */
// A disk that is really full: a forked child mounts a tiny tmpfs of its own over a
// directory (in a private mount namespace, so nothing outside the child sees it; not
// root, in a user namespace where the machine allows one: user_namespace.h), lets
// `prepare` put files there while there is room, fills the rest, and runs `body`. The
// child's answer comes back to the test; gtest assertions do not work inside it.
#pragma once

#include <functional>
#include <string>

namespace wsuh::test {

struct ChildOutcome {
  bool skipped = false;  // the child could not mount: `failure` says why
  std::string failure;   // empty when every check of `body` held
};

ChildOutcome on_full_disk(const std::string &directory, const std::function<void()> &prepare,
                          const std::function<std::string()> &body);

}  // namespace wsuh::test
