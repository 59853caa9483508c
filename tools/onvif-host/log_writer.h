/* SPDX-License-Identifier: MIT */
// The host's own writer of log lines. GLib's default writer converts every message to the
// charset of the locale, and glibc's conversion takes time that grows with the square of
// a text's non-ASCII characters: a client's long name would cost the host's one thread
// about a second a request. This one writes bytes as they are.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>

#include "tools/onvif-host/refusal_log.h"

namespace wsuh::onvif {

// One message as the writer writes it, with its line end: "HH:MM:SS.mmm SOURCE LEVEL:
// TEXT", SOURCE the log domain or "library" (the library logs without one), every control
// byte of TEXT as "\xNN" and its other bytes as they are.
std::string log_line(GLogLevelFlags level, const char *domain, std::string_view text);

// Every message of the process from now on goes to `fd` as one log_line(). Warnings and
// worse, and the library's notices, are written at once; routine lines (messages, info,
// debug: one for each request) wait in their thread's buffer and go out together within
// a tenth of a second, by the default main context, which the process must run (or by
// flush_log()), and when their thread ends; a thread's lines stay in their order. Debug
// messages only as G_MESSAGES_DEBUG asks. Call once, before the first message. The
// library's messages are shown as printable() shows a client's text, cut at
// kLibraryLineBytes: they may quote what a client sent.
void write_log_to(int fd);
// Writes every thread's waiting lines now.
void flush_log();

// While one lives, the library's messages on this thread come of a request from `peer`:
// beyond RefusalLog's few lines a second from that peer they are counted, not written.
class LibraryMessagesOf {
 public:
  LibraryMessagesOf(RefusalLog &refusals, std::string_view peer);
  ~LibraryMessagesOf();
  LibraryMessagesOf(const LibraryMessagesOf &) = delete;
  LibraryMessagesOf &operator=(const LibraryMessagesOf &) = delete;

  RefusalLog &refusals;
  std::string_view peer;

 private:
  LibraryMessagesOf *outer_;
};

}  // namespace wsuh::onvif
