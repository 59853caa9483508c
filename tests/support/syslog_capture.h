/* SPDX-License-Identifier: MIT */
// Captures what a piece of code sends to syslog, for real: the code runs on a thread of
// its own in a private mount namespace whose /dev is a fresh tmpfs with a listening
// socket at /dev/log. Nothing outside that thread sees the change. Needs the right to
// mount: root, or else the user namespace the test program enters at its start where the
// machine allows one (user_namespace.h); without it the code still runs and `available`
// is false.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace wsuh::test {

struct SyslogMessage {
  int priority = -1;  // LOG_EMERG .. LOG_DEBUG
  int facility = -1;  // LOG_USER etc.
  std::string text;   // the message after the timestamp and tag, as sent
};

struct SyslogCapture {
  bool available = false;
  std::string unavailable_reason;
  std::vector<SyslogMessage> messages;
};

SyslogCapture capture_syslog(const std::function<void()> &body);

// Whether capture_syslog() can capture here, and if not why: for a test that would spend
// its time for nothing without the capture, to skip first.
bool syslog_capture_possible(std::string &reason);

// Runs `body` with its syslog messages caught and dropped, and returns its result. For
// calls that make the distribution fail on purpose: a LOG_EMERG message would otherwise
// reach the machine's log and, on many systems, every terminal.
template <typename Body>
auto syslog_caught(Body body) {
  decltype(body()) result{};
  capture_syslog([&] { result = body(); });
  return result;
}

}  // namespace wsuh::test
