// SPDX-License-Identifier: MIT
#include "tests/policy/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace wsuh::test {

// Forks, then polls the child every 10 ms with a non-blocking waitpid, since a blocking one could
// not give up at the deadline.
int run_in_child(const std::function<int()> &body, std::chrono::milliseconds timeout) {
  const pid_t child = fork();
  if (child < 0) return 127;
  // _exit skips the exit handlers and stdio buffers inherited from the test process.
  if (child == 0) _exit(body());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      // Reaps the killed child, so no zombie remains.
      waitpid(child, &status, 0);
      return kChildTimedOut;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace wsuh::test
