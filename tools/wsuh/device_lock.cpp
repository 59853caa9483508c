// SPDX-License-Identifier: MIT
#include "tools/wsuh/device_lock.h"

#include <glib.h>

#include <cerrno>
#include <cstdio>

#include "tools/wsuh/device.h"

namespace wsuh::sandbox {

// `exit_code` is written just when the result is nullopt; otherwise the caller's value stays as it
// was.
std::optional<int> lock_wait_seconds(const Output &out, int &exit_code) {
  const char *text = g_getenv("WSUH_LOCK_TIMEOUT");
  if (text == nullptr) return tree_lock::kDefaultWaitSeconds;
  if (const auto seconds = tree_lock::parse_wait_seconds(text)) return seconds;
  exit_code = out.usage_failure(
      "WSUH_LOCK_TIMEOUT is '" + std::string(text) +
      "': set it to how long a command waits for another one on its tree, a whole number of "
      "seconds from 0 (no wait) to " + std::to_string(tree_lock::kMaxWaitSeconds));
  return std::nullopt;
}

// True means the command may go on, not that a lock is held: a root without a tree passes unlocked
// when the command lays none out.
bool DeviceLock::take(const Output &out, const std::string &root, tree_lock::Access access,
                      bool lays_out, int wait_seconds) {
  if (!holds_device_tree(root)) {
    if (!lays_out) return true;
    // The lock file lies in the root itself, so the directory has to exist before the lock is
    // taken. It stays there if the lock then fails, which is why layout_refusal() has to be asked
    // earlier.
    if (g_mkdir_with_parents(root.c_str(), 0755) != 0) {
      (void)out.failure("device", "cannot create " + root + ": " + g_strerror(errno));
      return false;
    }
  }
  // The note goes to stderr, which keeps a JSON document on standard output whole. The newline is
  // added after printable() so that it is not escaped with the rest.
  const auto note = [&root](const std::string &holder) {
    print_to(stderr, printable("wsuh: waiting for " + holder + ", which is using the device tree " + root) + "\n");
  };
  switch (lock_.take(root, access, wait_seconds, note)) {
    case tree_lock::Outcome::taken:
    case tree_lock::Outcome::not_needed:
      return true;
    // Reported apart from a busy tree because trying again later does not help while the daemon
    // runs.
    case tree_lock::Outcome::daemon_runs:
      (void)out.failure("device", "the device tree " + root + " is held by the daemon running on it, " +
                                      lock_.holder() +
                                      ", so a change now would be lost at its next write: stop it "
                                      "first (commands that only read still run beside it)");
      return false;
    // With a wait of 5 the message says "which still held it after 5 s"; with 0 it names the
    // setting that ruled out a wait.
    case tree_lock::Outcome::busy:
      (void)out.failure("device",
                        "the device tree " + root + " is in use by " + lock_.holder() +
                            (wait_seconds == 0 ? std::string(" (WSUH_LOCK_TIMEOUT=0: no wait)")
                                               : ", which still held it after " +
                                                     std::to_string(wait_seconds) + " s") +
                            "; try again once it has finished");
      return false;
    // Leaves the switch for the shared ending, which prints the lock's own error and returns
    // false.
    case tree_lock::Outcome::failed:
      break;
  }
  (void)out.failure("device", lock_.error());
  return false;
}

}  // namespace wsuh::sandbox
