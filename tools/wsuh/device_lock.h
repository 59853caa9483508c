/* SPDX-License-Identifier: MIT */
// The sandbox's commands on the tree's lock (tools/tree-lock): one change at a time,
// readers beside each other and beside a daemon running on the tree.
#pragma once

#include <optional>
#include <string>

#include "tools/tree-lock/tree_lock.h"
#include "tools/wsuh/output.h"

namespace wsuh::sandbox {

using tree_lock::kLockFileName;

// The wait of WSUH_LOCK_TIMEOUT, else the default; nullopt, printed with exit status 2,
// when the variable is set to anything but a whole number of seconds from 0 to 3600.
std::optional<int> lock_wait_seconds(const Output &out, int &exit_code);

// Holds the lock of one device tree until it is destroyed or the process ends.
class DeviceLock {
 public:
  // Takes the lock of the tree at `root` before the command reads any of its files,
  // waiting up to `wait_seconds` for another command. A directory that holds no tree is
  // locked only when the command lays one out there (`lays_out`, creating the
  // directory); otherwise the command reports it itself. False, printed with the process
  // that holds the tree, when the wait runs out, when a daemon runs there and the command
  // would change the tree, or when the lock cannot be taken.
  bool take(const Output &out, const std::string &root, tree_lock::Access access, bool lays_out,
            int wait_seconds);

 private:
  tree_lock::TreeLock lock_;
};

}  // namespace wsuh::sandbox
