/* SPDX-License-Identifier: MIT */
/* g_logv for the C++ side, which cannot hold level 256 in a GLogLevelFlags (log.h). */
#include <glib.h>

void wsuh_logv(int level, const char *format, va_list args);

void wsuh_logv(int level, const char *format, va_list args) {
  g_logv(NULL, (GLogLevelFlags)level, format, args);
}
