// SPDX-License-Identifier: MIT
#include "tests/support/user_namespace.h"

#include "tests/support/child_answer.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wsuh::test {
namespace {

std::string failure(const std::string &step) { return step + ": " + strerror(errno); }

std::string &unavailable() {
  static std::string reason;
  return reason;
}

// private_mount_namespace() took capabilities for this thread (raised CAP_SYS_ADMIN, or
// entered a user namespace of its own), which end_mounting() gives up again.
thread_local bool raised_here = false;

constexpr unsigned kSysAdminWord = CAP_SYS_ADMIN / 32;
constexpr __u32 kSysAdminBit = 1u << (CAP_SYS_ADMIN % 32);

// The calling thread's capabilities (capget and capset work per thread).
bool capabilities(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, data) == 0;
}

bool set_capabilities(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capset, &header, data) == 0;
}

bool may_mount_already() {
  __user_cap_data_struct data[2]{};
  return capabilities(data) && (data[kSysAdminWord].effective & kSysAdminBit) != 0;
}

// CAP_SYS_ADMIN into effect for this thread, where it is permitted (in a user namespace
// the program entered at its start).
bool raise_sys_admin() {
  __user_cap_data_struct data[2]{};
  if (!capabilities(data) || (data[kSysAdminWord].permitted & kSysAdminBit) == 0) return false;
  data[kSysAdminWord].effective |= kSysAdminBit;
  return set_capabilities(data);
}

bool write_text(const char *path, const std::string &text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && written;
}

// A user namespace of the process's own with its uid and gid mapped to themselves, for a
// process of one thread. The process holds every capability in it until it lowers them.
bool enter_user_namespace(std::string &reason) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER) != 0) {
    reason = failure("unshare(CLONE_NEWUSER)");
    return false;
  }
  // setgroups must be refused before an unprivileged process may map its group.
  if (!write_text("/proc/self/setgroups", "deny") ||
      !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    reason = failure("mapping the uid and gid in a user namespace");
    return false;
  }
  return true;
}

}  // namespace

bool private_mount_namespace(std::string &reason) {
  if (unshare(CLONE_NEWNS) != 0) {
    if (errno != EPERM) {
      reason = failure("unshare(CLONE_NEWNS)");
      return false;
    }
    const std::string direct = failure("unshare(CLONE_NEWNS)");
    std::string own;
    if (!raise_sys_admin() && !enter_user_namespace(own)) {
      reason = direct + "; " + (unavailable().empty() ? own : unavailable());
      return false;
    }
    raised_here = true;
    if (unshare(CLONE_NEWNS) != 0) {
      reason = failure("unshare(CLONE_NEWNS) in a user namespace");
      end_mounting();
      return false;
    }
  }
  // Nothing mounted from here on may reach the machine's own mount namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    reason = failure("making the mount namespace private");
    end_mounting();
    return false;
  }
  return true;
}

void end_mounting() {
  if (!raised_here) return;
  __user_cap_data_struct data[2]{};
  if (capabilities(data)) {
    data[0].effective = data[1].effective = 0;
    set_capabilities(data);
  }
  raised_here = false;
}

void enter_user_namespace_at_start() {
  if (may_mount_already()) return;
  // A process that has entered a user namespace cannot leave it again: a child tries
  // first and tells why it could not (it answers nothing when it could), so that a map
  // the machine refuses never leaves the program without its uid.
  const ChildAnswer child = child_answer([] {
    std::string reason;
    return enter_user_namespace(reason) ? std::string() : reason;
  });
  std::string reason = child.failure.empty() ? child.answer : child.failure;
  const bool child_entered = child.failure.empty() && WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0 &&
                             child.answer.empty();
  if (!child_entered || !enter_user_namespace(reason)) {
    unavailable() = "no user namespace at the program's start: " + reason;
    return;
  }
  // The program goes on with no capability in effect; what it permits stays for
  // raise_sys_admin().
  __user_cap_data_struct data[2]{};
  if (capabilities(data)) {
    data[0].effective = data[1].effective = 0;
    set_capabilities(data);
  }
}

}  // namespace wsuh::test
