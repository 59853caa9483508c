/* SPDX-License-Identifier: MIT */
// Buses that stop answering, for the tests of the distribution exchange's bound. Needs
// nothing of the library, so that a test of the shipped shared library can use it too.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wsuh::test {

// A socket that accepts every connection and never sends a byte: a bus whose daemon
// hangs. While it lives, DBUS_SYSTEM_BUS_ADDRESS points at it. The accepted connections
// stay open until the end, so a client sees neither an answer nor a hang-up.
class SilentBus {
 public:
  SilentBus();
  ~SilentBus();
  SilentBus(const SilentBus &) = delete;
  SilentBus &operator=(const SilentBus &) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  int accepted() const;

 private:
  void accept_all();

  std::string directory_;
  std::optional<std::string> previous_address_;
  int listen_fd_ = -1;
  int stop_fds_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<int> accepted_;
  std::thread acceptor_;
};

// Stops a process (SIGSTOP) for its lifetime and lets it go on (SIGCONT) at the end,
// whatever the test found: a daemon that is alive but does not answer.
class StoppedProcess {
 public:
  explicit StoppedProcess(pid_t pid);
  ~StoppedProcess();
  StoppedProcess(const StoppedProcess &) = delete;
  StoppedProcess &operator=(const StoppedProcess &) = delete;

  // True once the kernel reports the process stopped.
  bool stopped() const { return stopped_; }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

// Milliseconds of the monotonic clock since some point: for "this took at least the
// bound", never for how fast something is.
long long monotonic_ms();

}  // namespace wsuh::test
