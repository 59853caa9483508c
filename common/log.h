/* SPDX-License-Identifier: MIT */
// The library's one way to log. Every message goes to g_log with no domain, right after
// the host's logging initializer, as a format that starts with "%s" whose argument is the
// empty text; the host's log handlers expect exactly that shape.
#pragma once

#include <glib.h>

namespace wsuh {

// Level 256: the first level above GLib's own, used by two users-file messages. It lies
// outside the range of GLogLevelFlags, which C++ (unlike C) makes undefined, so levels
// are plain ints on this side and become GLogLevelFlags in C (log_level.c).
inline constexpr int kLogLevelNotice = 1 << G_LOG_LEVEL_USER_SHIFT;

void log_message(int level, const char *format, ...) G_GNUC_PRINTF(2, 3);

}  // namespace wsuh

#ifdef __CPPCHECK__
// cppcheck 2.10 cannot expand __VA_OPT__ and would skip every file that logs; GNU's comma
// swallowing gives it the same calls to check.
#define WSUH_WARNING(format, ...) \
  ::wsuh::log_message(G_LOG_LEVEL_WARNING, "%s" format, "", ##__VA_ARGS__)
#define WSUH_NOTICE(format, ...) \
  ::wsuh::log_message(::wsuh::kLogLevelNotice, "%s" format, "", ##__VA_ARGS__)
#else
#define WSUH_WARNING(format, ...) \
  ::wsuh::log_message(G_LOG_LEVEL_WARNING, "%s" format, "" __VA_OPT__(, ) __VA_ARGS__)
#define WSUH_NOTICE(format, ...) \
  ::wsuh::log_message(::wsuh::kLogLevelNotice, "%s" format, "" __VA_OPT__(, ) __VA_ARGS__)
#endif
