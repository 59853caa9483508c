// SPDX-License-Identifier: MIT
#include "tests/support/child_answer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wsuh::test {
namespace {

std::string failure(const char *step) { return std::string(step) + ": " + strerror(errno); }

bool write_whole(int fd, const std::string &text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// False when the deadline passed before `fd` had something to read (or its end).
bool readable_by(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled > 0) return true;
    if (polled == 0 || errno != EINTR) return false;
  }
}

}  // namespace

ChildAnswer child_answer(const std::function<std::string()> &body, std::optional<std::chrono::milliseconds> bound) {
  ChildAnswer result;
  int fds[2];
  // Close-on-exec: a program another thread starts meanwhile must not hold the write end
  // open, or the answer would never end.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.failure = failure("pipe");
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + bound.value_or(std::chrono::milliseconds(0));
  const pid_t child = fork();
  if (child < 0) {
    result.failure = failure("fork");
    close(fds[0]);
    close(fds[1]);
    return result;
  }
  if (child == 0) {
    close(fds[0]);
    const std::string answer = body();
    _exit(write_whole(fds[1], answer) ? 0 : 1);
  }
  close(fds[1]);
  char buffer[512];
  for (;;) {
    if (bound && !readable_by(fds[0], deadline)) {
      kill(child, SIGKILL);
      result.in_time = false;
      break;
    }
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.answer.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  while (waitpid(child, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace wsuh::test
