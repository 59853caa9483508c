// SPDX-License-Identifier: MIT
#include "tools/onvif-host/log_text.h"

#include <glib.h>

#include <cstdio>

namespace wsuh::onvif {
namespace {

void append_hex(std::string &out, const char *format, unsigned value) {
  char buffer[12];
  (void)std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

bool escaped_character(gunichar c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const char *at = text.data();
  const char *end = text.data() + text.size();
  while (at < end) {
    const gunichar c = g_utf8_get_char_validated(at, end - at);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      append_hex(out, "\\x%02x", static_cast<unsigned char>(*at));
      ++at;
      continue;
    }
    const char *next = g_utf8_next_char(at);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (escaped_character(c)) {
      append_hex(out, c < 0x100 ? "\\x%02x" : "\\u%04x", c);
    } else {
      out.append(at, next);
    }
    at = next;
  }
  return out;
}

}  // namespace wsuh::onvif
