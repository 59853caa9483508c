// SPDX-License-Identifier: MIT
// Each check runs in a worker process that a supervisor process forks, both in a process
// group of their own:
//
//   checker ── supervisor ── worker (loads the library, runs the check)
//
// The library under test runs code of its own as soon as it is loaded (constructors),
// in the worker, and the checker must not take what it does for a verdict:
//   - the verdict carries a token drawn for this check after the worker was forked, so
//     that no copy of it is in the worker's memory while the library's code runs there:
//     the worker asks for it once the check's last call has returned, writes it with
//     its verdict and wipes it; the checker's own memory is out of the worker's reach
//     (not dumpable, so no process of its user may trace it or read its memory);
//   - the worker's other descriptors are closed and its standard output goes to the
//     checker's standard error, so no line the library writes reads as a verdict;
//   - the checker reads at most kMaxVerdictBytes of what comes down the verdict pipe;
//   - the checker waits for the supervisor's exit, not for the end of the verdict pipe,
//     which a helper process of the library may hold open, kills the whole group
//     afterwards, and then every process that was left to it: the checker is a child
//     subreaper, so a helper that left the group (setsid) and lost its parent (a double
//     fork) becomes the checker's child, and nothing the worker started outlives the check;
//   - a worker that stops, or stops its parent (the supervisor, not the checker), counts
//     as one that hangs.
// A library that means to forge a pass can still do it: it runs in the worker, where the
// token arrives in the end, and it can signal the checker's processes. The checks prove
// what a host library does on their inputs, not that it does not deceive them.
#include "tools/host-check/isolation.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>

namespace wsuh::host_check {
namespace {

constexpr std::size_t kTraceSize = 4096;
constexpr int kVerdictFd = 3;
constexpr int kTokenFd = 4;
constexpr int kPollMilliseconds = 10;
// A verdict is one line: its token, PASS or FAIL, and the breaking input (cut short).
constexpr std::size_t kMaxVerdictBytes = 8192;
constexpr std::size_t kTokenLength = 32;
// What the worker writes once the check's calls are done, to be given the token.
constexpr std::string_view kTokenRequest = "token?\n";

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
// standard error), standard error, the verdict pipe and the token pipe, and nothing else.
void keep_only_pipes(int verdict_fd, int token_fd) {
  const int null = open("/dev/null", O_RDONLY);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    if (null != STDIN_FILENO) close(null);
  }
  dup2(STDERR_FILENO, STDOUT_FILENO);
  // Moved out of the way first, so that neither lands on the other's place.
  const int verdict = fcntl(verdict_fd, F_DUPFD, kTokenFd + 1);
  const int token = fcntl(token_fd, F_DUPFD, kTokenFd + 1);
  dup2(verdict, kVerdictFd);
  dup2(token, kTokenFd);
#ifdef SYS_close_range
  if (syscall(SYS_close_range, kTokenFd + 1, ~0U, 0) == 0) return;
#endif
  const long limit = sysconf(_SC_OPEN_MAX);
  for (long fd = kTokenFd + 1; fd < (limit > 0 ? limit : 1024); ++fd) close(static_cast<int>(fd));
}

bool write_whole(int fd, const char *data, std::size_t size) {
  for (std::size_t written = 0; written < size;) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// The token, once the check's last call into the library has returned.
bool receive_token(char (&token)[kTokenLength]) {
  if (!write_whole(kVerdictFd, kTokenRequest.data(), kTokenRequest.size())) return false;
  for (std::size_t got = 0; got < kTokenLength;) {
    const ssize_t n = read(kTokenFd, token + got, kTokenLength - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

[[noreturn]] void run_worker(const std::string &library, const Check &check, int verdict_fd, int token_fd,
                             char *trace_buffer) {
  keep_only_pipes(verdict_fd, token_fd);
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
  std::string line = std::string(verdict.passed ? " PASS " : " FAIL ") + verdict.detail;
  char token[kTokenLength];
  if (receive_token(token)) {
    line.insert(0, token, kTokenLength);
    (void)write_whole(kVerdictFd, line.data(), line.size());
  }
  explicit_bzero(token, sizeof token);
  explicit_bzero(line.data(), line.size());
  // No exit handlers: the host library's and a sanitizer's belong to the checker.
  _exit(0);
}

// Waits for the worker and records how it ended; a worker that stops is killed.
[[noreturn]] void run_supervisor(const std::string &library, const Check &check, int verdict_fd, int token_fd,
                                 Shared *shared) {
  const pid_t worker = fork();
  if (worker == 0) run_worker(library, check, verdict_fd, token_fd, shared->trace);
  close(verdict_fd);
  close(token_fd);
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

// What came down the verdict pipe, at most kMaxVerdictBytes of it; the token goes to the
// worker once it asks for it, and only then.
struct VerdictChannel {
  int verdict_fd;
  int token_fd;  // -1 once the token has gone
  const std::string &token;
  std::string text;
  bool overlong = false;

  // Reads what the pipe holds now, without waiting; anything past the bound is dropped.
  void drain() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(verdict_fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const std::size_t room = kMaxVerdictBytes - std::min(text.size(), kMaxVerdictBytes);
      text.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      overlong = overlong || static_cast<std::size_t>(n) > room;
    }
    if (token_fd < 0 || (text != kTokenRequest && kTokenRequest.starts_with(text))) return;
    // Anything but the request before it means the channel is not the check's alone: the
    // token does not go, and the worker's wait for it ends.
    if (text == kTokenRequest) (void)write_whole(token_fd, token.data(), token.size());
    close(token_fd);
    token_fd = -1;
  }
};

enum class Outcome { finished, timed_out, stopped };

// Waits for the supervisor to exit, reading the verdict pipe meanwhile, within the time
// limit; a supervisor that the worker stopped is as good as hanging.
Outcome await_supervisor(pid_t supervisor, VerdictChannel &channel, int timeout_seconds, int &stop_signal) {
  const gint64 deadline = g_get_monotonic_time() + gint64{timeout_seconds} * G_USEC_PER_SEC;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(supervisor, &status, WNOHANG | WUNTRACED);
    if (done == supervisor && WIFSTOPPED(status)) {
      stop_signal = WSTOPSIG(status);
      return Outcome::stopped;
    }
    if (done == supervisor || (done < 0 && errno != EINTR)) {
      channel.drain();
      return Outcome::finished;
    }
    if (g_get_monotonic_time() >= deadline) return Outcome::timed_out;
    pollfd readable{channel.verdict_fd, POLLIN, 0};
    if (poll(&readable, 1, kPollMilliseconds) > 0) channel.drain();
  }
}

// The parent of a process, from /proc; 0 when it cannot be read.
pid_t parent_of(const char *pid) {
  const std::string path = std::string("/proc/") + pid + "/stat";
  gchar *stat = nullptr;
  if (!g_file_get_contents(path.c_str(), &stat, nullptr, nullptr)) return 0;
  // "PID (COMM) STATE PPID ...": the name may hold anything, so after its last ')'.
  const gchar *end = strrchr(stat, ')');
  pid_t parent = 0;
  if (end != nullptr) parent = static_cast<pid_t>(g_ascii_strtoll(end + 3, nullptr, 10));
  g_free(stat);
  return parent;
}

// Kills every child the checker has and reaps it, until none is left: as a subreaper the
// checker inherits what the worker started once its parents are gone, helpers of helpers
// included, each round.
void end_every_child() {
  for (;;) {
    int status = 0;
    const pid_t reaped = waitpid(-1, &status, WNOHANG);
    if (reaped < 0 && errno == ECHILD) return;
    if (reaped > 0) continue;
    GDir *proc = g_dir_open("/proc", 0, nullptr);
    if (proc == nullptr) return;
    while (const gchar *name = g_dir_read_name(proc))
      if (g_ascii_isdigit(name[0]) && parent_of(name) == getpid())
        kill(static_cast<pid_t>(g_ascii_strtoll(name, nullptr, 10)), SIGKILL);
    g_dir_close(proc);
    g_usleep(1000);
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

// The checker's memory, the token's among it, is no other process's to read, and what
// the worker leaves behind becomes the checker's to end. Where the system does not give
// either (an emulator may not), the checks still run, and the checker says what it lacks.
bool guard_the_checker() {
  bool guarded = true;
  if (prctl(PR_SET_DUMPABLE, 0) != 0) {
    (void)std::fprintf(stderr, "wsuh-host-check: cannot make itself undumpable (%s): processes of its user "
                       "may read its memory\n", strerror(errno));
    guarded = false;
  }
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    (void)std::fprintf(stderr, "wsuh-host-check: cannot become a child subreaper (%s): a helper that leaves a "
                       "check's process group and loses its parent may outlive the check\n", strerror(errno));
    guarded = false;
  }
  return guarded;
}

}  // namespace

Verdict run_isolated(const std::string &library, const Check &check, int timeout_seconds) {
  static const bool guarded = guard_the_checker();
  (void)guarded;
  // An anonymous mapping takes no file: -1 is the portable descriptor for it.
  // cppcheck-suppress invalidFunctionArg
  void *memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return {false, std::string("cannot map memory: ") + strerror(errno)};
  auto *shared = static_cast<Shared *>(memory);
  shared->trace[0] = '\0';
  shared->end = Shared::End::none;
  int verdict_pipe[2];
  int token_pipe[2];
  if (pipe2(verdict_pipe, O_CLOEXEC) != 0) {
    munmap(memory, sizeof(Shared));
    return {false, std::string("cannot make a pipe: ") + strerror(errno)};
  }
  if (pipe2(token_pipe, O_CLOEXEC) != 0) {
    close(verdict_pipe[0]);
    close(verdict_pipe[1]);
    munmap(memory, sizeof(Shared));
    return {false, std::string("cannot make a pipe: ") + strerror(errno)};
  }
  fcntl(verdict_pipe[0], F_SETFL, O_NONBLOCK);
  (void)std::fflush(nullptr);
  const pid_t supervisor = fork();
  if (supervisor < 0) {
    for (const int fd : {verdict_pipe[0], verdict_pipe[1], token_pipe[0], token_pipe[1]}) close(fd);
    munmap(memory, sizeof(Shared));
    return {false, std::string("cannot fork: ") + strerror(errno)};
  }
  if (supervisor == 0) {
    // No secret here (the token is drawn after the fork): a check that crashes may leave
    // its core dump, as before, for the engineer who debugs the library.
    (void)prctl(PR_SET_DUMPABLE, 1);
    setpgid(0, 0);
    close(verdict_pipe[0]);
    close(token_pipe[1]);
    run_supervisor(library, check, verdict_pipe[1], token_pipe[0], shared);
  }
  // Set on both sides, so that the group exists before either goes on.
  setpgid(supervisor, supervisor);
  end_group_on_interruption();
  running_group = supervisor;
  close(verdict_pipe[1]);
  close(token_pipe[0]);
  // Drawn now, so that no copy of it was forked into the worker.
  std::optional<std::string> token = new_token();
  const std::string drawn = token ? *token : std::string();
  VerdictChannel channel{verdict_pipe[0], token_pipe[1], drawn, {}, false};
  if (!token) {
    close(channel.token_fd);
    channel.token_fd = -1;
  }
  int stop_signal = 0;
  const Outcome outcome = await_supervisor(supervisor, channel, timeout_seconds, stop_signal);
  // The whole group: the worker when it hangs, and what the library started.
  kill(-supervisor, SIGKILL);
  while (waitpid(supervisor, nullptr, 0) < 0 && errno == EINTR) {
  }
  end_every_child();
  running_group = 0;
  close(verdict_pipe[0]);
  if (channel.token_fd >= 0) close(channel.token_fd);
  const std::string call(shared->trace, strnlen(shared->trace, kTraceSize));
  const Shared::End end = shared->end;
  const int status = shared->status;
  munmap(memory, sizeof(Shared));

  // A token the library could guess would let it forge a PASS.
  if (!token) return {false, "cannot draw a token"};
  if (outcome == Outcome::timed_out)
    return {false, "did not finish within " + std::to_string(timeout_seconds) + " s, in " + call};
  if (outcome == Outcome::stopped)
    return {false, "stopped its parent (" + signal_text(stop_signal) + "), which counts as hanging, in " + call};
  if (end == Shared::End::stopped)
    return {false, "stopped (" + signal_text(status) + "), which counts as hanging, in " + call};
  if (end != Shared::End::ended) return {false, "ended before the check ran, in " + call};
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!clean) return {false, how_it_ended(status) + " in " + call};
  const std::string &text = channel.text;
  const std::string pass = std::string(kTokenRequest) + *token + " PASS ";
  const std::string fail = std::string(kTokenRequest) + *token + " FAIL ";
  if (channel.overlong)
    return {false, "wrote more than " + std::to_string(kMaxVerdictBytes) +
                       " bytes into the checker's channel, which no verdict of its own does, in " + call};
  if (text.starts_with(pass)) return {true, text.substr(pass.size())};
  if (text.starts_with(fail)) return {false, text.substr(fail.size())};
  return {false, text.empty() ? "ended with no verdict, in " + call
                              : "ended with a verdict that is not the check's own (the library wrote into "
                                "the checker's channel), in " + call};
}

}  // namespace wsuh::host_check
