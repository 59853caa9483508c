// What every fuzz target shares: the library's messages go quiet, GLib's complaints about
// misuse end the run, and a broken property is a crash with its reason.
#pragma once

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace wsuh::fuzz {

// The level goes unread: the library's level 256 lies outside GLogLevelFlags in C++.
inline void ignore_message(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

// Criticals still abort after the handler (libFuzzer then shows where).
inline void quiet_glib() {
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
  g_log_set_handler(nullptr, G_LOG_LEVEL_MASK, ignore_message, nullptr);
}

inline void require(const std::string &failure) {
  if (failure.empty()) return;
  std::fprintf(stderr, "property broken: %s\n", failure.c_str());
  std::abort();
}

}  // namespace wsuh::fuzz
