// SPDX-License-Identifier: MIT
#include "tools/tree-lock/tree_lock.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wsuh::tree_lock {
namespace {

constexpr off_t kFilesByte = 0;
constexpr off_t kDaemonByte = 1;
constexpr gulong kPollMicroseconds = gulong{20} * 1000;
constexpr gint64 kNoteAfterMicroseconds = G_USEC_PER_SEC;

struct flock one_byte(short type, off_t byte) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return lock;
}

enum class Attempt { taken, conflict, error };

Attempt try_lock(int fd, short type, off_t byte) {
  for (;;) {
    struct flock lock = one_byte(type, byte);
    if (fcntl(fd, F_SETLK, &lock) == 0) return Attempt::taken;
    if (errno == EINTR) continue;
    return errno == EACCES || errno == EAGAIN ? Attempt::conflict : Attempt::error;
  }
}

// The process whose lock on `byte` keeps this one from taking `type` there: 0 when none
// does (any more), -1 when the kernel does not say who (a process of another PID
// namespace).
pid_t conflicting(int fd, short type, off_t byte) {
  struct flock probe = one_byte(type, byte);
  if (fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return 0;
  return probe.l_pid > 0 ? probe.l_pid : -1;
}

// "process 1234 (wsuh user add bob)"; "another process" when the kernel does not say.
std::string describe(pid_t pid) {
  if (pid <= 0) return "another process";
  std::string text = "process " + std::to_string(pid);
  gchar *command = nullptr;
  gsize length = 0;
  const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
  if (g_file_get_contents(cmdline.c_str(), &command, &length, nullptr) && length > 0) {
    std::string words(command, length - 1);
    for (char &c : words)
      if (c == '\0') c = ' ';
    // Only the program's own name: its directory says nothing here.
    gchar *program = g_path_get_basename(command);
    words.replace(0, std::strlen(command), program);
    g_free(program);
    text += " (" + words + ")";
  }
  g_free(command);
  return text;
}

std::string failed_to(const std::string &what, int error) { return what + ": " + g_strerror(error); }

}  // namespace

std::optional<int> parse_wait_seconds(std::string_view text) {
  const std::string copy(text);
  guint64 seconds = 0;
  if (!g_ascii_string_to_unsigned(copy.c_str(), 10, 0, kMaxWaitSeconds, &seconds, nullptr))
    return std::nullopt;
  return static_cast<int>(seconds);
}

TreeLock::~TreeLock() {
  if (fd_ >= 0 && !kept_) close(fd_);
}

void TreeLock::keep_for_life() { kept_ = true; }

Outcome TreeLock::take(const std::string &root, Access access, int wait_seconds,
                       const std::function<void(const std::string &)> &waiting) {
  const std::string path = root + "/" + kLockFileName;
  // Non-blocking, so that a FIFO put at the name cannot hold the open; no link followed.
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0644);
  if (fd < 0 && access != Access::change && (errno == EROFS || errno == EACCES)) {
    const int write_error = errno;
    // A read lock needs a descriptor for reading only, of a lock file that is there.
    if (access == Access::read) fd = open(path.c_str(), O_RDONLY | kFlags);
    if (fd < 0 && (access == Access::daemon || errno == ENOENT)) {
      error_ = failed_to("cannot write " + root, write_error);
      return Outcome::not_needed;
    }
  }
  if (fd < 0) {
    error_ = failed_to("cannot open the lock file " + path, errno);
    return Outcome::failed;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    error_ = "the lock file " + path + " is no regular file";
    return Outcome::failed;
  }
  // Above the standard descriptors, which a daemon's code may close or replace.
  fd_ = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int dup_error = errno;
  close(fd);
  if (fd_ < 0) {
    error_ = failed_to("cannot keep the lock file " + path + " open", dup_error);
    return Outcome::failed;
  }
  const auto give_up = [this](Outcome outcome) {
    close(fd_);
    fd_ = -1;
    return outcome;
  };
  const auto held_by = [this](pid_t pid) {
    holder_pid_ = pid;
    holder_ = describe(pid);
  };

  if (access == Access::daemon) {
    const Attempt daemon = try_lock(fd_, F_WRLCK, kDaemonByte);
    if (daemon == Attempt::conflict) {
      held_by(conflicting(fd_, F_WRLCK, kDaemonByte));
      return give_up(Outcome::daemon_runs);
    }
    if (daemon == Attempt::error) {
      error_ = failed_to("cannot lock " + path, errno);
      return give_up(Outcome::failed);
    }
  }
  const short type = access == Access::change ? F_WRLCK : F_RDLCK;
  const gint64 start = g_get_monotonic_time();
  const gint64 deadline = start + gint64{wait_seconds} * G_USEC_PER_SEC;
  bool noted = false;
  for (;;) {
    const Attempt files = try_lock(fd_, type, kFilesByte);
    if (files == Attempt::taken) return Outcome::taken;
    if (files == Attempt::error) {
      error_ = failed_to("cannot lock " + path, errno);
      return give_up(Outcome::failed);
    }
    // A daemon would write its own view over the change at its next write: waiting
    // would only delay the refusal.
    if (access == Access::change) {
      if (const pid_t daemon = conflicting(fd_, F_WRLCK, kDaemonByte); daemon != 0) {
        held_by(daemon);
        return give_up(Outcome::daemon_runs);
      }
    }
    if (const pid_t holder = conflicting(fd_, type, kFilesByte); holder != 0) held_by(holder);
    if (holder_.empty()) held_by(-1);
    const gint64 now = g_get_monotonic_time();
    if (now >= deadline) return give_up(Outcome::busy);
    if (!noted && now - start >= kNoteAfterMicroseconds && waiting) {
      waiting(holder_);
      noted = true;
    }
    g_usleep(kPollMicroseconds);
  }
}

}  // namespace wsuh::tree_lock
