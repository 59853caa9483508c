/* SPDX-License-Identifier: MIT */
// What the host is told on its command line.
#pragma once

#include <glib.h>

#include <string>

namespace wsuh::onvif {

struct Settings {
  std::string address = "127.0.0.1";  // a loopback address only
  guint port = 8080;                  // 0: any free port, printed once listening
  std::string device;                 // the device tree the library works on
  std::string parameters;             // the device parameters, "name=value" lines
  gint64 created_window_seconds = 300;  // how old a token's Created may be
  gint64 created_ahead_seconds = 30;    // how far ahead of the host's clock
  guint nonce_cache_size = 4096;        // live nonces remembered per user
  guint request_timeout_seconds = 20;   // for a connection to deliver a whole request
  guint rtsp_port = 554;  // for the stream URI only; the host serves no RTSP
  bool version = false;   // --version: print the version and run nothing
};

// Fills `settings` from the command line; FALSE with `error` set on a bad one. With
// --version only `version` is set and nothing else is checked.
gboolean parse_settings(int argc, char **argv, Settings &settings, GError **error);

}  // namespace wsuh::onvif
