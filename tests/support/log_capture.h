/* SPDX-License-Identifier: MIT */
// Captures the messages the library logs through GLib while it lives.
#pragma once

#include <glib.h>

#include <mutex>
#include <string>
#include <vector>

namespace wsuh::test {

struct LoggedMessage {
  std::string domain;  // empty for no domain
  unsigned level = 0;
  std::string text;
  // zo_log_initialize() calls made since the previous message (the library makes one
  // right before each).
  int initialize_calls = 0;

  bool operator==(const LoggedMessage &other) const {
    return level == other.level && text == other.text;
  }
};

inline LoggedMessage warning(std::string text) { return {"", G_LOG_LEVEL_WARNING, std::move(text)}; }
inline LoggedMessage notice(std::string text) { return {"", 1u << G_LOG_LEVEL_USER_SHIFT, std::move(text)}; }

class LogCapture {
 public:
  // The messages of one log domain; nullptr for the library's, which logs without one.
  explicit LogCapture(const char *domain = nullptr);
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<LoggedMessage> messages() const;
  std::vector<std::string> texts() const;
  void clear();

 private:
  static void handle(const gchar *domain, GLogLevelFlags level, const gchar *message,
                     gpointer self);
  mutable std::mutex mutex_;
  std::vector<LoggedMessage> messages_;
  int last_initialize_calls_ = 0;
  std::string domain_;
  bool has_domain_ = false;
  guint handler_ = 0;
};

// Prints a message in failure output.
void PrintTo(const LoggedMessage &message, std::ostream *os);

}  // namespace wsuh::test
