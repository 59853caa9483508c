// SPDX-License-Identifier: MIT
#include "tests/support/full_disk.h"

#include "tests/support/child_answer.h"
#include "tests/support/user_namespace.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wsuh::test {
namespace {

constexpr char kFillerName[] = "/filler";

std::string errno_text(const char *what) { return std::string(what) + ": " + strerror(errno); }

// Writes until the file system answers ENOSPC; anything else is a failure.
std::string fill(const std::string &directory) {
  const int fd = open((directory + kFillerName).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return errno_text("open filler");
  static const char block[4096] = {};
  for (std::size_t size : {sizeof block, std::size_t{1}}) {
    while (write(fd, block, size) > 0) {
    }
    if (errno != ENOSPC) {
      close(fd);
      return errno_text("fill");
    }
  }
  close(fd);
  return "";
}

// 'S' and a reason (skipped), 'F' and what broke, or 'F' alone (all held).
std::string run_child(const std::string &directory, const std::function<void()> &prepare,
                      const std::function<std::string()> &body) {
  if (std::string reason; !private_mount_namespace(reason)) return "S" + reason;
  if (mount("wsuh-full-disk", directory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0)
    return "S" + errno_text("cannot mount a tmpfs");
  end_mounting();
  prepare();
  if (std::string problem = fill(directory); !problem.empty()) return "F" + problem;
  return "F" + body();
}

}  // namespace

ChildOutcome on_full_disk(const std::string &directory, const std::function<void()> &prepare,
                          const std::function<std::string()> &body) {
  const ChildAnswer child = child_answer([&] { return run_child(directory, prepare, body); });
  if (!child.failure.empty()) return {false, child.failure};
  if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0 || child.answer.empty())
    return {false, "the child ended without an answer (status " + std::to_string(child.status) + ")"};
  return {child.answer[0] == 'S', child.answer.substr(1)};
}

}  // namespace wsuh::test
