// SPDX-License-Identifier: MIT
#include "tools/wsuh/log_sink.h"

#include <glib.h>
#include <string.h>
#include <syslog.h>

#include <cstdarg>
#include <mutex>
#include <vector>

#include "tools/wsuh/output.h"

namespace wsuh::sandbox {
namespace {

std::mutex sink_mutex;
std::FILE *sink_stream = nullptr;  // stderr unless redirected
std::string sink_prefix = "wsuh: library: ";
std::vector<std::string> secrets;
std::vector<std::string> muted;

std::string masked(std::string text) {
  for (const auto &secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 8))
      text.replace(at, secret.size(), "********");
  }
  return text;
}

void emit(std::string_view origin, std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::lock_guard lock(sink_mutex);
  for (const auto &prefix : muted)
    if (origin.empty() && text.rfind(prefix, 0) == 0) return;
  std::FILE *stream = sink_stream != nullptr ? sink_stream : stderr;
  // Masked before it is escaped: a password is looked for as it was given.
  const std::string line = sink_prefix + printable(std::string(origin) + masked(std::move(text)));
  print_to(stream, line + '\n');
}

void handle_glib(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
  if ((level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) != 0) return;
  // The library logs without a domain; anything else comes from GLib itself.
  std::string origin = domain != nullptr ? std::string(domain) + ": " : "";
  emit(origin, message != nullptr ? message : "");
}

void handle_syslog(int priority, const char *format, va_list args) {
  gchar *text = g_strdup_vprintf(format, args);
  emit("syslog priority " + std::to_string(LOG_PRI(priority)) + ": ", text);
  g_free(text);
}

}  // namespace

void install_log_sink() { g_log_set_default_handler(handle_glib, nullptr); }

void redirect_log(std::FILE *stream, std::string prefix) {
  std::lock_guard lock(sink_mutex);
  sink_stream = stream;
  sink_prefix = std::move(prefix);
}

void mute_log_messages(std::string prefix) {
  std::lock_guard lock(sink_mutex);
  muted.push_back(std::move(prefix));
}

void add_log_secret(std::string_view secret) {
  std::lock_guard lock(sink_mutex);
  secrets.emplace_back(secret);
}

void forget_log_secrets() {
  std::lock_guard lock(sink_mutex);
  for (auto &secret : secrets) explicit_bzero(secret.data(), secret.size());
  secrets.clear();
}

}  // namespace wsuh::sandbox

// The distribution client reports failures through syslog at priority 0. On a
// workstation that would reach the journal as an emergency and be broadcast to every
// terminal, so the sandbox, standing in for the device's log, shows them like the
// library's other messages instead.
extern "C" void syslog(int priority, const char *format, ...) {
  va_list args;
  va_start(args, format);
  wsuh::sandbox::handle_syslog(priority, format, args);
  va_end(args);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier): glibc's name for syslog() under _FORTIFY_SOURCE
extern "C" void __syslog_chk(int priority, int, const char *format, ...) {
  va_list args;
  va_start(args, format);
  wsuh::sandbox::handle_syslog(priority, format, args);
  va_end(args);
}
