// SPDX-License-Identifier: MIT
#include "common/log.h"

#include <cstdarg>

#include <wsd_host.h>

// Turns each variadic log call into a va_list for the C function that calls g_logv.
extern "C" void wsuh_logv(int level, const char *format, va_list args);

namespace wsuh {

void log_message(int level, const char *format, ...) {
  zo_log_initialize();
  va_list args;
  va_start(args, format);
  wsuh_logv(level, format, args);
  // The callee has used up args, so a second pass would need a va_copy made beforehand.
  va_end(args);
}

}  // namespace wsuh
