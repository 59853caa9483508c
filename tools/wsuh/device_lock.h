/* SPDX-License-Identifier: MIT */
// One command at a time on a device tree. Each command rewrites the library's files from
// what it read at its start, as the daemon does, and the daemon is the device's only
// writer: two commands that overlapped would each write their own view and lose the
// other's change while both report success.
#pragma once

#include <string>

#include "tools/wsuh/output.h"

namespace wsuh::sandbox {

// The lock file, at the tree's root: no device path.
inline constexpr char kLockFileName[] = ".wsuh.lock";

// How long a command waits for another one to finish, in seconds: longer than a user
// change that waits out the distribution exchange's bound. WSUH_LOCK_TIMEOUT overrides it.
inline constexpr int kLockWaitSeconds = 90;

// Holds the lock of one device tree until it is destroyed or the process ends.
class DeviceLock {
 public:
  DeviceLock() = default;
  ~DeviceLock();
  DeviceLock(const DeviceLock &) = delete;
  DeviceLock &operator=(const DeviceLock &) = delete;

  // Takes the lock of the tree at `root` before the command reads any of its files. A
  // directory that holds no tree is locked only when the command lays one out there
  // (`lays_out`, creating the directory); otherwise the command reports it itself. Waits
  // while another process holds the lock; false, printed with that process's id and
  // command, when the wait runs out or the lock cannot be taken.
  bool take(const Output &out, const std::string &root, bool lays_out);

 private:
  int fd_ = -1;
};

}  // namespace wsuh::sandbox
