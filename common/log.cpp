#include "common/log.h"

#include <cstdarg>

#include "host/wsd_host.h"

namespace wsuh {

void log_message(GLogLevelFlags level, const char *format, ...) {
  zo_log_initialize();
  va_list args;
  va_start(args, format);
  g_logv(nullptr, level, format, args);
  va_end(args);
}

}  // namespace wsuh
