// SPDX-License-Identifier: MIT
#include "tools/onvif-host/tree_hold.h"

#include <cstdio>

#include "tools/tree-lock/tree_lock.h"

namespace wsuh::onvif {

// Takes the device tree's lock through a function-level static, so the lock object outlives the
// call, and turns each outcome into true or into false with a reason in error. While another
// holder is waited for, the note callback prints its name. A tree that needs no lock counts as
// success, without keep_for_life.
bool hold_device_tree(const std::string &tree, std::string &error) {
  // Kept for life (keep_for_life): the lock goes with the process.
  static tree_lock::TreeLock held;
  tree_lock::TreeLock *lock = &held;
  const auto note = [&tree](const std::string &holder) {
    (void)std::fprintf(stderr, "onvif-host: waiting for %s, which is using the device tree %s\n",
                       holder.c_str(), tree.c_str());
  };
  switch (lock->take(tree, tree_lock::Access::daemon, tree_lock::kDefaultWaitSeconds, note)) {
    case tree_lock::Outcome::taken:
      lock->keep_for_life();
      return true;
    case tree_lock::Outcome::not_needed:
      return true;
    case tree_lock::Outcome::daemon_runs:
      error = "another daemon runs on it, " + lock->holder();
      return false;
    case tree_lock::Outcome::busy:
      error = "it is in use by " + lock->holder() + ", which still held it after " +
              std::to_string(tree_lock::kDefaultWaitSeconds) + " s";
      return false;
    // Leaves the switch for the common ending, which passes on the lock's own error text.
    case tree_lock::Outcome::failed:
      break;
  }
  error = lock->error();
  return false;
}

}  // namespace wsuh::onvif
