/* SPDX-License-Identifier: MIT */
// What the host logs of a request (a user name, a path) is the client's text. Escaped, it
// can neither end a log line early, nor write one of its own, nor turn the line around;
// cut short, it costs the log what any request costs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wsuh::onvif {

// How much of a client's text a log line shows.
inline constexpr std::size_t kLoggedBytes = 64;
// How much of a library message a log line shows: the library's own words, and a client's
// text of kLoggedBytes in them.
inline constexpr std::size_t kLibraryLineBytes = 160;

// The first `shown` bytes of the text in printable ASCII: "\\", "\n", "\r" and "\t"
// as those escapes, every other byte outside 0x20 to 0x7E as "\xNN" (so UTF-8, and with
// it every bidirectional control, shows as its bytes); a longer text is marked as cut and
// its length given ("...(32000 bytes)").
std::string printable(std::string_view text, std::size_t shown = kLoggedBytes);
// The same, appended to `out`.
void append_printable(std::string &out, std::string_view text, std::size_t shown = kLoggedBytes);

// Appends the byte as "\xNN", in lower-case hexadecimal: how both printable() and the
// log writer show a byte they do not write as it is.
inline void append_byte_escape(std::string &out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xF];
}

}  // namespace wsuh::onvif
