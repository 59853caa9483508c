/* SPDX-License-Identifier: MIT */
// The lock of a device tree, which every program that runs the library on one takes: the
// sandbox's commands and the ONVIF host. Each rewrites the library's files from what it
// read at its start, as the daemon does, and the daemon is the device's only writer: two
// writers that overlapped would each write their own view and lose the other's change
// while both report success.
//
// The lock is a pair of record locks on the file `.wsuh.lock` at the tree's root:
//
//   byte 0  the files: shared by readers and by a daemon, exclusive for a change;
//   byte 1  a daemon runs on the tree: exclusive, held for as long as the daemon lives.
//
// So readers run beside each other and beside a daemon; a change waits for readers and
// for another change (up to a bound), and is refused at once while a daemon runs, since
// the daemon would write its own view over it at its next write. The kernel names the
// process that holds a record lock and drops the lock when that process ends, however
// it ends.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wsuh::tree_lock {

// At the tree's root: no device path.
inline constexpr char kLockFileName[] = ".wsuh.lock";

// How long a taker waits for another one by default, in seconds: longer than a user
// change that waits out the distribution exchange's bound.
inline constexpr int kDefaultWaitSeconds = 90;
inline constexpr int kMaxWaitSeconds = 3600;

// The wait of WSUH_LOCK_TIMEOUT's form: decimal digits alone, 0 to kMaxWaitSeconds;
// nullopt for anything else ("1s", "-1", "1.5", "0x10", "").
std::optional<int> parse_wait_seconds(std::string_view text);

enum class Access {
  read,    // reads the files
  change,  // rewrites them from what it read
  daemon,  // runs on the tree for as long as it lives, writing whenever it is asked
};

enum class Outcome {
  taken,
  // A reader or a daemon on a tree this process cannot write (a mounted firmware image):
  // nothing it does can overlap a write of its own, so it runs without the lock.
  not_needed,
  busy,         // another process held the files for the whole wait: holder()
  daemon_runs,  // a daemon runs on the tree; a change (or another daemon) is refused at once
  failed,       // the lock file cannot be opened or locked: error()
};

class TreeLock {
 public:
  TreeLock() = default;
  // Releases the lock (closing its descriptor), unless keep_for_life() was called.
  ~TreeLock();
  TreeLock(const TreeLock &) = delete;
  TreeLock &operator=(const TreeLock &) = delete;

  // Takes the lock of the tree at `root` for `access`, waiting up to `wait_seconds` while
  // another process holds what this one needs. `waiting`, when given, is called once,
  // with holder(), after a second of waiting. A change that meets a daemon does not wait.
  Outcome take(const std::string &root, Access access, int wait_seconds,
               const std::function<void(const std::string &holder)> &waiting = {});

  // Who held what this process needed, for busy and daemon_runs: "process 1234
  // (onvif-host --device /tmp/cam)", or "another process" when the kernel does not say.
  const std::string &holder() const { return holder_; }
  pid_t holder_pid() const { return holder_pid_; }
  // Why the lock could not be taken, for failed; why none was needed, for not_needed.
  const std::string &error() const { return error_; }
  // For a daemon: the lock stays held until the process ends. Its descriptor is never
  // closed, lies above the standard ones and is closed on exec; record locks belong to
  // the process, so every thread's work is covered and no child inherits them.
  void keep_for_life();

 private:
  int fd_ = -1;
  bool kept_ = false;
  std::string holder_;
  pid_t holder_pid_ = 0;
  std::string error_;
};

}  // namespace wsuh::tree_lock
