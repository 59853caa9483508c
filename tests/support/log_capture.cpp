// SPDX-License-Identifier: MIT
#include "tests/support/log_capture.h"

#include <cstring>
#include <ostream>

#include "tests/support/host_reset.h"

namespace wsuh::test {
namespace {

// The library's level 256 lies outside GLogLevelFlags' range in C++: read the bits.
unsigned level_bits(const GLogLevelFlags &level) {
  unsigned bits = 0;
  static_assert(sizeof bits == sizeof level);
  std::memcpy(&bits, &level, sizeof bits);
  return bits;
}

}  // namespace

LogCapture::LogCapture(const char *domain)
    : last_initialize_calls_(host_log_initialize_calls()),
      domain_(domain != nullptr ? domain : ""),
      has_domain_(domain != nullptr) {
  const auto all_levels =
      static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
  handler_ = g_log_set_handler(has_domain_ ? domain_.c_str() : nullptr, all_levels,
                               &LogCapture::handle, this);
}

LogCapture::~LogCapture() {
  g_log_remove_handler(has_domain_ ? domain_.c_str() : nullptr, handler_);
}

void LogCapture::handle(const gchar *domain, GLogLevelFlags level, const gchar *message,
                        gpointer self) {
  auto *capture = static_cast<LogCapture *>(self);
  std::lock_guard lock(capture->mutex_);
  const int calls = host_log_initialize_calls();
  capture->messages_.push_back({domain != nullptr ? domain : "",
                                level_bits(level) & G_LOG_LEVEL_MASK, message,
                                calls - capture->last_initialize_calls_});
  capture->last_initialize_calls_ = calls;
}

std::vector<LoggedMessage> LogCapture::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> texts;
  for (const auto &message : messages()) texts.push_back(message.text);
  return texts;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  messages_.clear();
}

void PrintTo(const LoggedMessage &message, std::ostream *os) {
  *os << "{level " << message.level << ", \"" << message.text << "\"}";
}

}  // namespace wsuh::test
