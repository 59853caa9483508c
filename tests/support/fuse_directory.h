/* SPDX-License-Identifier: MIT */
// A directory whose file system gives the faults a disk seldom shows on demand: a
// directory sync or a file sync that fails with EIO, and write() calls that take only
// part of what they are given (and then whole ones). A forked child mounts a file system
// of its own over `directory` (FUSE, served by a thread of the child from memory; in a
// private mount namespace, so nothing outside the child sees it; not root, in a user
// namespace where the machine allows one) and runs `body` there. The directory holds
// regular files only. The child's answer comes back to the test; gtest assertions do not
// work inside it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "tests/support/full_disk.h"

namespace wsuh::test {

struct FuseFaults {
  bool failing_directory_sync = false;  // fsync() of the directory: EIO
  bool failing_file_sync = false;       // fsync() of a file: EIO
  // The first this many write() calls of more than one byte take half of it; later
  // calls take all.
  std::size_t short_writes = 0;
};

// What the file system saw since `body` began.
struct FuseSeen {
  std::size_t short_writes = 0;  // writes answered with part of their bytes
  std::size_t whole_writes = 0;  // writes that took all
  std::size_t mode_changes = 0;  // chmod(), fchmod()
};

// `prepare` puts files there while the file system gives no faults; then `body` runs
// with them, gets a way to ask what the file system has seen since, and returns "" when
// every check held.
ChildOutcome on_fuse_directory(const std::string &directory, FuseFaults faults, const std::function<void()> &prepare,
                               const std::function<std::string(const std::function<FuseSeen()> &seen)> &body);

}  // namespace wsuh::test
