// SPDX-License-Identifier: MIT
#include "tools/wsuh/device_lock.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/glib_owners.h"
#include "tools/wsuh/device.h"

namespace wsuh::sandbox {
namespace {

// 20 ms between attempts: a waiting command goes on soon after the lock is free without keeping
// the processor busy.
constexpr gulong kPollMicroseconds = gulong{20} * 1000;
constexpr gint64 kNoteAfterMicroseconds = G_USEC_PER_SEC;

// Only a whole number from 0 to 3600 counts. "5s", "-1", an empty value or 4000 fall back to the
// 90 seconds of kLockWaitSeconds; 0 means a single attempt without waiting.
int wait_seconds() {
  const char *text = g_getenv("WSUH_LOCK_TIMEOUT");
  if (text == nullptr) return kLockWaitSeconds;
  gchar *end = nullptr;
  const gint64 seconds = g_ascii_strtoll(text, &end, 10);
  return end != text && *end == '\0' && seconds >= 0 && seconds <= 3600 ? static_cast<int>(seconds)
                                                                         : kLockWaitSeconds;
}

// A record lock over the whole file: the kernel drops it when the process ends, however
// it ends, and names the process that holds it.
struct flock whole_file(short type) {
  // The braces zero l_start and l_len, and a length of 0 reaches to the end of the file however
  // long it is, so an empty lock file can be locked too.
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

// The process holding the lock, as "process 1234 (wsuh user add bob)"; "another
// process" when the kernel does not say.
std::string holder(int fd) {
  struct flock probe = whole_file(F_WRLCK);
  // F_GETLK overwrites the probe with a lock that conflicts, or sets F_UNLCK if the holder let go
  // in the meantime.
  if (fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK || probe.l_pid <= 0)
    return "another process";
  std::string text = "process " + std::to_string(probe.l_pid);
  gchar *command = nullptr;
  gsize length = 0;
  const std::string cmdline = "/proc/" + std::to_string(probe.l_pid) + "/cmdline";
  if (g_file_get_contents(cmdline.c_str(), &command, &length, nullptr) && length > 0) {
    // The kernel ends each argument with a NUL. The last one is dropped here and the others become
    // spaces: "/usr/bin/wsuh", "users" reads as "wsuh users" once the directory is cut below.
    std::string words(command, length - 1);
    for (char &c : words)
      if (c == '\0') c = ' ';
    // Only the program's own name: its directory says nothing here.
    const GUniquePtr<gchar> program(g_path_get_basename(command));
    // `command` still has its NULs, so strlen gives the length of the program path alone, which is
    // the same stretch at the start of `words`.
    words.replace(0, std::strlen(command), program.get());
    text += " (" + words + ")";
  }
  g_free(command);
  return text;
}

}  // namespace

DeviceLock::~DeviceLock() {
  // Closing the descriptor releases the record lock. The lock file itself stays in the tree for
  // the next command.
  if (fd_ >= 0) close(fd_);
}

bool DeviceLock::take(const Output &out, const std::string &root, bool lays_out) {
  if (!holds_device_tree(root)) {
    if (!lays_out) return true;
    if (g_mkdir_with_parents(root.c_str(), 0755) != 0) {
      (void)out.failure("device", "cannot create " + root + ": " + g_strerror(errno));
      return false;
    }
  }
  const std::string path = root + "/" + kLockFileName;
  // A write lock needs a descriptor open for writing. Record locks belong to the process: closing
  // any other descriptor of this file in the same process would drop the lock early.
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) {
    (void)out.failure("device", "cannot open the lock file " + path + ": " + g_strerror(errno));
    return false;
  }
  const gint64 start = g_get_monotonic_time();
  const gint64 deadline = start + gint64{wait_seconds()} * G_USEC_PER_SEC;
  bool noted = false;
  // The lock is tried before the deadline is looked at, so even a wait of 0 seconds gets one
  // attempt.
  for (;;) {
    struct flock lock = whole_file(F_WRLCK);
    if (fcntl(fd_, F_SETLK, &lock) == 0) return true;
    // EACCES and EAGAIN both mean that another process holds the lock, and EINTR that a signal
    // came; these are tried again, other errors end the wait.
    if (errno != EACCES && errno != EAGAIN && errno != EINTR) {
      (void)out.failure("device", "cannot lock " + path + ": " + g_strerror(errno));
      return false;
    }
    const gint64 now = g_get_monotonic_time();
    if (now >= deadline) {
      (void)out.failure("device", "the device tree " + root + " is in use by " + holder(fd_) +
                                      ", which still held it after " +
                                      std::to_string((now - start) / G_USEC_PER_SEC) +
                                      " s; try again once it has finished");
      return false;
    }
    // Printed at most once, after a second of waiting, and only to a terminal, so scripts do not
    // find it in their error output.
    if (!noted && now - start >= kNoteAfterMicroseconds && isatty(STDERR_FILENO)) {
      (void)std::fprintf(stderr, "wsuh: waiting for %s, which is using the device tree %s\n",
                   holder(fd_).c_str(), root.c_str());
      noted = true;
    }
    g_usleep(kPollMicroseconds);
  }
}

}  // namespace wsuh::sandbox
