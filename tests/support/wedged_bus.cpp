// SPDX-License-Identifier: MIT
#include "tests/support/wedged_bus.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace wsuh::test {
namespace {

// Imitates a bus that stops answering in two ways: a Unix socket whose clients get no reply, and a
// live process frozen by a signal. SilentBus points the bus address variable at its socket and
// starts a thread that collects the accepted descriptors. Its destructor wakes that thread through
// a pipe and joins it before closing any descriptor, then puts the variable back. The mutex guards
// the descriptor list between the thread and accepted().
constexpr char kAddressVariable[] = "DBUS_SYSTEM_BUS_ADDRESS";

// The state letter of /proc/PID/stat ('T' for stopped), or 0.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself hold spaces or ')', so the last ')' marks its end. In "7
  // (a) b) T 1" that is index 7, and the state is at index 9.
  const auto name_end = text.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= text.size() ? 0 : text[name_end + 2];
}

}  // namespace

SilentBus::SilentBus() {
  const char *previous = g_getenv(kAddressVariable);
  if (previous != nullptr) previous_address_ = previous;
  gchar *dir = g_dir_make_tmp("wsuh-silent-bus-XXXXXX", nullptr);
  if (dir == nullptr) return;
  directory_ = dir;
  g_free(dir);
  const std::string path = directory_ + "/system_bus_socket";

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL too. On this return listening() stays false and
  // the variable is untouched.
  if (path.size() >= sizeof address.sun_path) return;
  std::strcpy(address.sun_path, path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(fd, 16) != 0 || pipe2(stop_fds_, O_CLOEXEC) != 0) {
    std::perror("SilentBus");
    if (fd >= 0) close(fd);
    return;
  }
  listen_fd_ = fd;
  g_setenv(kAddressVariable, ("unix:path=" + path).c_str(), TRUE);
  acceptor_ = std::thread([this] { accept_all(); });
}

SilentBus::~SilentBus() {
  if (acceptor_.joinable()) {
    const char stop = 's';
    (void)!write(stop_fds_[1], &stop, 1);
    acceptor_.join();
  }
  for (int fd : accepted_) close(fd);
  for (int fd : {listen_fd_, stop_fds_[0], stop_fds_[1]})
    if (fd >= 0) close(fd);
  if (previous_address_)
    g_setenv(kAddressVariable, previous_address_->c_str(), TRUE);
  else
    g_unsetenv(kAddressVariable);
  std::error_code ignored;
  if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

int SilentBus::accepted() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(accepted_.size());
}

void SilentBus::accept_all() {
  for (;;) {
    pollfd ready[2] = {{listen_fd_, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
    if (poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so waiting clients cannot delay the stop.
    if (ready[1].revents != 0) return;
    const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    accepted_.push_back(client);
  }
}

StoppedProcess::StoppedProcess(pid_t pid) : pid_(pid) {
  // kill() with 0 or a negative pid would signal a whole group of processes.
  if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return;
  // SIGSTOP takes effect asynchronously; the test must not race it.
  for (int i = 0; i < 5000 && !stopped_; ++i) {
    // Polls about every millisecond, up to 5000 times; after that stopped() stays false.
    stopped_ = process_state(pid_) == 'T';
    if (!stopped_) g_usleep(1000);
  }
}

StoppedProcess::~StoppedProcess() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

long long monotonic_ms() { return g_get_monotonic_time() / 1000; }

}  // namespace wsuh::test
