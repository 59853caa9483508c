// SPDX-License-Identifier: MIT
// Each check runs in a worker process that a supervisor process forks, both in a process
// group of their own:
//
//   checker ── supervisor ── worker (loads the library, runs the check)
//
// The library under test runs code of its own as soon as it is loaded (constructors),
// in the worker, and the checker must not take what it does for a verdict:
//   - the verdict carries a token drawn for this check, which the library is not given;
//     the worker's other descriptors are closed and its standard output goes to the
//     checker's standard error, so no line the library writes reads as a verdict;
//   - the checker waits for the supervisor's exit, not for the end of the verdict pipe,
//     which a helper process of the library may hold open, and kills the whole group
//     afterwards, helpers included;
//   - a worker that stops, or stops its parent (the supervisor, not the checker), counts
//     as one that hangs.
#include "tools/host-check/isolation.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

namespace wsuh::host_check {
namespace {

constexpr std::size_t kTraceSize = 4096;
constexpr int kVerdictFd = 3;
constexpr int kPollMilliseconds = 10;

// What the supervisor leaves for the checker, in memory shared by the three processes.
// The supervisor writes the worker's end only once the worker is gone.
struct Shared {
  char trace[kTraceSize];
  enum class End : int { none, ended, stopped } end;
  int status;  // of waitpid(), for `ended`; the stopping signal, for `stopped`
};

// 32 hex digits from the kernel's random source, or none when it cannot give them: the
// check then does not run, since a token the library could guess lets it forge a PASS.
std::optional<std::string> new_token() {
  unsigned char bytes[16];
  ssize_t drawn;
  do {
    drawn = getrandom(bytes, sizeof bytes, 0);
  } while (drawn < 0 && errno == EINTR);
  if (drawn != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
  std::string token;
  for (const unsigned char byte : bytes) {
    char hex[3];
    (void)std::snprintf(hex, sizeof hex, "%02x", byte);
    token += hex;
  }
  return token;
}

// The worker keeps standard input (from /dev/null), standard output (the checker's
// standard error), standard error and the verdict pipe, and nothing else.
void keep_only_verdict_pipe(int verdict_fd) {
  const int null = open("/dev/null", O_RDONLY);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    if (null != STDIN_FILENO) close(null);
  }
  dup2(STDERR_FILENO, STDOUT_FILENO);
  if (verdict_fd != kVerdictFd) {
    dup2(verdict_fd, kVerdictFd);
    close(verdict_fd);
  }
#ifdef SYS_close_range
  if (syscall(SYS_close_range, kVerdictFd + 1, ~0U, 0) == 0) return;
#endif
  const long limit = sysconf(_SC_OPEN_MAX);
  for (long fd = kVerdictFd + 1; fd < (limit > 0 ? limit : 1024); ++fd) close(static_cast<int>(fd));
}

[[noreturn]] void run_worker(const std::string &library, const Check &check, const std::string &token,
                             int verdict_fd, char *trace_buffer) {
  keep_only_verdict_pipe(verdict_fd);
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
  std::string line = token + (verdict.passed ? " PASS " : " FAIL ") + verdict.detail;
  for (std::size_t written = 0; written < line.size();) {
    const ssize_t n = write(kVerdictFd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // No exit handlers: the host library's and a sanitizer's belong to the checker.
  _exit(0);
}

// Waits for the worker and records how it ended; a worker that stops is killed.
[[noreturn]] void run_supervisor(const std::string &library, const Check &check, const std::string &token,
                                 int verdict_fd, Shared *shared) {
  const pid_t worker = fork();
  if (worker == 0) run_worker(library, check, token, verdict_fd, shared->trace);
  close(verdict_fd);
  if (worker < 0) _exit(1);
  int status = 0;
  while (waitpid(worker, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
  if (WIFSTOPPED(status)) {
    shared->status = WSTOPSIG(status);
    shared->end = Shared::End::stopped;
    kill(worker, SIGKILL);
    _exit(0);
  }
  shared->status = status;
  shared->end = Shared::End::ended;
  _exit(0);
}

// Appends what the pipe holds now, without waiting.
void drain(int fd, std::string &text) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 65536) return;  // a verdict is one short line
  }
}

enum class Outcome { finished, timed_out, stopped };

// Waits for the supervisor to exit, reading the verdict pipe meanwhile, within the time
// limit; a supervisor that the worker stopped is as good as hanging.
Outcome await_supervisor(pid_t supervisor, int verdict_fd, int timeout_seconds, std::string &text,
                         int &stop_signal) {
  const gint64 deadline = g_get_monotonic_time() + gint64{timeout_seconds} * G_USEC_PER_SEC;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(supervisor, &status, WNOHANG | WUNTRACED);
    if (done == supervisor && WIFSTOPPED(status)) {
      stop_signal = WSTOPSIG(status);
      return Outcome::stopped;
    }
    if (done == supervisor || (done < 0 && errno != EINTR)) {
      drain(verdict_fd, text);
      return Outcome::finished;
    }
    if (g_get_monotonic_time() >= deadline) return Outcome::timed_out;
    pollfd readable{verdict_fd, POLLIN, 0};
    if (poll(&readable, 1, kPollMilliseconds) > 0) drain(verdict_fd, text);
  }
}

std::string signal_text(int signal) {
  return "signal " + std::to_string(signal) + ", " + strsignal(signal);
}

std::string how_it_ended(int status) {
  if (WIFSIGNALED(status)) return "crashed (" + signal_text(WTERMSIG(status)) + ")";
  return "ended with exit status " + std::to_string(WEXITSTATUS(status)) + " and no verdict";
}

// The group of the check under way, for a checker that is interrupted meanwhile: the
// group is not the terminal's foreground group, so nothing else would end it.
volatile sig_atomic_t running_group = 0;

void end_group_and_die(int signal) {
  if (running_group > 0) kill(-running_group, SIGKILL);
  (void)::signal(signal, SIG_DFL);
  (void)raise(signal);
}

void end_group_on_interruption() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    action.sa_handler = end_group_and_die;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
}

}  // namespace

Verdict run_isolated(const std::string &library, const Check &check, int timeout_seconds) {
  const std::optional<std::string> drawn_token = new_token();
  if (!drawn_token) return {false, "cannot draw a token"};
  const std::string &token = *drawn_token;
  // An anonymous mapping takes no file: -1 is the portable descriptor for it.
  // cppcheck-suppress invalidFunctionArg
  void *memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return {false, std::string("cannot map memory: ") + strerror(errno)};
  auto *shared = static_cast<Shared *>(memory);
  shared->trace[0] = '\0';
  shared->end = Shared::End::none;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    munmap(memory, sizeof(Shared));
    return {false, std::string("cannot make a pipe: ") + strerror(errno)};
  }
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  (void)std::fflush(nullptr);
  const pid_t supervisor = fork();
  if (supervisor < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    munmap(memory, sizeof(Shared));
    return {false, std::string("cannot fork: ") + strerror(errno)};
  }
  if (supervisor == 0) {
    setpgid(0, 0);
    close(pipe_fds[0]);
    run_supervisor(library, check, token, pipe_fds[1], shared);
  }
  // Set on both sides, so that the group exists before either goes on.
  setpgid(supervisor, supervisor);
  end_group_on_interruption();
  running_group = supervisor;
  close(pipe_fds[1]);
  std::string text;
  int stop_signal = 0;
  const Outcome outcome = await_supervisor(supervisor, pipe_fds[0], timeout_seconds, text, stop_signal);
  // The whole group: the worker when it hangs, and what the library started.
  kill(-supervisor, SIGKILL);
  while (waitpid(supervisor, nullptr, 0) < 0 && errno == EINTR) {
  }
  running_group = 0;
  close(pipe_fds[0]);
  const std::string call(shared->trace, strnlen(shared->trace, kTraceSize));
  const Shared::End end = shared->end;
  const int status = shared->status;
  munmap(memory, sizeof(Shared));

  if (outcome == Outcome::timed_out)
    return {false, "did not finish within " + std::to_string(timeout_seconds) + " s, in " + call};
  if (outcome == Outcome::stopped)
    return {false, "stopped its parent (" + signal_text(stop_signal) + "), which counts as hanging, in " + call};
  if (end == Shared::End::stopped)
    return {false, "stopped (" + signal_text(status) + "), which counts as hanging, in " + call};
  if (end != Shared::End::ended) return {false, "ended before the check ran, in " + call};
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!clean) return {false, how_it_ended(status) + " in " + call};
  const std::string pass = token + " PASS ";
  const std::string fail = token + " FAIL ";
  if (text.starts_with(pass)) return {true, text.substr(pass.size())};
  if (text.starts_with(fail)) return {false, text.substr(fail.size())};
  return {false, text.empty() ? "ended with no verdict, in " + call
                              : "ended with a verdict that is not the check's own (the library wrote into "
                                "the checker's channel), in " + call};
}

}  // namespace wsuh::host_check
