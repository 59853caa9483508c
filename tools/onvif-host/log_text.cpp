// SPDX-License-Identifier: MIT
#include "tools/onvif-host/log_text.h"

#include <algorithm>

namespace wsuh::onvif {

std::string printable(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 24);
  append_printable(out, text, limit);
  return out;
}

void append_printable(std::string &out, std::string_view text, std::size_t limit) {
  const std::string_view shown = text.substr(0, limit);
  for (const char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte >= 0x20 && byte <= 0x7E) {
      out += c;
    } else {
      append_byte_escape(out, byte);
    }
  }
  if (shown.size() < text.size()) out += "...(" + std::to_string(text.size()) + " bytes)";
}

}  // namespace wsuh::onvif
