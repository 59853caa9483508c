/* SPDX-License-Identifier: MIT */
// The host's own writer of log lines. GLib's default writer converts every message to the
// charset of the locale, and glibc's conversion takes time that grows with the square of
// a text's non-ASCII characters: a client's long name would cost the host's one thread
// about a second a request. This one writes bytes as they are.
#pragma once

namespace wsuh::onvif {

// Every message of the process from now on goes to `fd` as one line, written at once:
// "TIME SOURCE LEVEL: TEXT", SOURCE the log domain or "library" for the library's
// messages, control bytes in TEXT as "\xNN". Debug messages only as G_MESSAGES_DEBUG
// asks. Call once, before the first message.
void write_log_to(int fd);

}  // namespace wsuh::onvif
