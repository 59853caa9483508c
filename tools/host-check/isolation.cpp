// SPDX-License-Identifier: MIT
#include "tools/host-check/isolation.h"

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace wsuh::host_check {
namespace {

constexpr std::size_t kTraceSize = 4096;

// The child's end: the verdict as one line, "PASS detail" or "FAIL detail".
[[noreturn]] void run_child(const std::string &library, const Check &check, int verdict_fd,
                            char *trace_buffer) {
  Trace trace(trace_buffer, kTraceSize);
  trace.call("loading the library");
  HostFunctions host;
  std::string error;
  Verdict verdict;
  if (!load_host_library(library, host, error)) {
    verdict = {false, "cannot load " + library + ": " + error};
  } else {
    verdict = check.run(host, trace);
  }
  std::string line = (verdict.passed ? "PASS " : "FAIL ") + verdict.detail;
  for (std::size_t written = 0; written < line.size();) {
    const ssize_t n = write(verdict_fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // No exit handlers: the host library's and a sanitizer's belong to the checker.
  _exit(0);
}

// Reads what the child writes until it closes its end or the time is up; false on
// timeout.
bool read_verdict(int fd, int timeout_seconds, std::string &text) {
  const gint64 deadline = g_get_monotonic_time() + gint64{timeout_seconds} * G_USEC_PER_SEC;
  for (;;) {
    const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
    if (left_ms <= 0) return false;
    pollfd readable{fd, POLLIN, 0};
    const int ready = poll(&readable, 1, static_cast<int>(left_ms));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return false;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string how_it_ended(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    return std::string("crashed (signal ") + std::to_string(signal) + ", " + strsignal(signal) +
           ")";
  }
  return "ended with exit status " + std::to_string(WEXITSTATUS(status)) + " and no verdict";
}

}  // namespace

Verdict run_isolated(const std::string &library, const Check &check, int timeout_seconds) {
  // An anonymous mapping takes no file: -1 is the portable descriptor for it.
  // cppcheck-suppress invalidFunctionArg
  void *shared = mmap(nullptr, kTraceSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return {false, std::string("cannot map memory: ") + strerror(errno)};
  char *trace = static_cast<char *>(shared);
  trace[0] = '\0';
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    munmap(shared, kTraceSize);
    return {false, std::string("cannot make a pipe: ") + strerror(errno)};
  }
  (void)std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    munmap(shared, kTraceSize);
    return {false, std::string("cannot fork: ") + strerror(errno)};
  }
  if (child == 0) {
    close(pipe_fds[0]);
    run_child(library, check, pipe_fds[1], trace);
  }
  close(pipe_fds[1]);
  std::string text;
  const bool finished = read_verdict(pipe_fds[0], timeout_seconds, text);
  close(pipe_fds[0]);
  if (!finished) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string call(trace);
  munmap(shared, kTraceSize);

  if (!finished)
    return {false, "did not finish within " + std::to_string(timeout_seconds) + " s, in " + call};
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (clean && text.starts_with("PASS ")) return {true, text.substr(5)};
  if (clean && text.starts_with("FAIL ")) return {false, text.substr(5)};
  return {false, how_it_ended(status) + " in " + call};
}

}  // namespace wsuh::host_check
