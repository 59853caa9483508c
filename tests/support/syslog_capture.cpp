// SPDX-License-Identifier: MIT
#include "tests/support/syslog_capture.h"

#include "tests/support/user_namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace wsuh::test {
namespace {

constexpr char kLogSocket[] = "/dev/log";
// "<PRI>Mmm dd hh:mm:ss " comes before the tag.
constexpr std::size_t kTimestampLength = 16;

std::string failure(const char *step) { return std::string(step) + ": " + strerror(errno); }

// Gives the calling thread a mount namespace of its own in which /dev/log is a socket
// bound here. The namespace is made private first, so that nothing mounted here
// propagates back to the machine; when that fails, nothing is mounted at all.
int listen_privately(std::string &reason) {
  if (!private_mount_namespace(reason)) return -1;
  const bool mounted = mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=64k") == 0;
  if (!mounted) reason = failure("mounting a private /dev");
  end_mounting();
  if (!mounted) return -1;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, kLogSocket);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    reason = failure("binding /dev/log");
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Not root, the capture's threads need the program to be in a user namespace of its own,
// which it can only enter before its first thread.
[[gnu::constructor]] void prepare_capture() { enter_user_namespace_at_start(); }

SyslogMessage parse(const std::string &datagram) {
  SyslogMessage message;
  message.text = datagram;
  if (datagram.empty() || datagram[0] != '<') return message;
  const auto close_bracket = datagram.find('>');
  if (close_bracket == std::string::npos) return message;
  const int pri = std::stoi(datagram.substr(1, close_bracket - 1));
  message.priority = pri & LOG_PRIMASK;
  message.facility = pri & LOG_FACMASK;
  const auto tag_end = datagram.find(": ", close_bracket + 1 + kTimestampLength);
  if (tag_end != std::string::npos) message.text = datagram.substr(tag_end + 2);
  return message;
}

std::vector<SyslogMessage> drain(int fd) {
  std::vector<SyslogMessage> messages;
  char buffer[8192];
  for (;;) {
    const ssize_t length = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (length < 0) break;
    messages.push_back(parse(std::string(buffer, static_cast<std::size_t>(length))));
  }
  return messages;
}

}  // namespace

bool syslog_capture_possible(std::string &reason) {
  bool possible = false;
  std::thread([&] {
    std::string why;
    possible = private_mount_namespace(why);
    end_mounting();
    if (!possible) reason = why;
  }).join();
  return possible;
}

SyslogCapture capture_syslog(const std::function<void()> &body) {
  SyslogCapture capture;
  std::thread([&] {
    const int fd = listen_privately(capture.unavailable_reason);
    capture.available = fd >= 0;
    // glibc keeps one connection to /dev/log for the whole process; drop it, so the
    // next message connects to the socket this thread sees, and again afterwards, so
    // that nobody keeps sending to a socket that is about to go.
    closelog();
    body();
    closelog();
    if (fd >= 0) {
      capture.messages = drain(fd);
      close(fd);
    }
  }).join();
  return capture;
}

}  // namespace wsuh::test
