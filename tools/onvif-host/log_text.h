/* SPDX-License-Identifier: MIT */
// What the host logs of a request (a user name, a path) is the client's text. Escaped, it
// can neither end a log line early nor write one of its own.
#pragma once

#include <string>
#include <string_view>

namespace wsuh::onvif {

// The text with control characters (C0, DEL, C1), the Unicode line and paragraph
// separators, bytes that are no UTF-8, and the backslash itself written as escapes
// ("\n", "\x1b", "\u2028", "\\"). Printable UTF-8 stays as it is.
std::string printable(std::string_view text);

}  // namespace wsuh::onvif
