/* SPDX-License-Identifier: MIT */
// What the host is told on its command line.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "common/device_paths.h"

namespace wsuh::onvif {

// The token requests one worker thread can serve in a second at most, rounded up (about
// 17 us each on a workstation's core: the request 8 us above HTTP, the server's work and the
// kernel's the rest). A user's share of the replay cache holds, by default, what the whole
// window of a token's Created takes at that rate on every worker: however fast the host
// serves one user, no honest client of that user within the window is refused.
inline constexpr guint kTokensPerWorkerSecond = 50000;
// The most nonces the host keeps for one user (16 bytes each at most: 1 GiB), what the
// default window takes at four workers' rate.
inline constexpr guint kMostNonceCacheSize = 1u << 26;

struct Settings {
  std::string address = "127.0.0.1";  // a loopback address only
  guint port = 8080;                  // 0: any free port, printed once listening
  std::string device;      // a device tree to run on, or empty for the device's own paths
  std::string parameters;  // the sample host's parameter store, or empty for its default
  // Where the library writes the URL policy, as the host reads it.
  std::string url_policy = std::string(kUrlPolicyPath);
  gint64 created_window_seconds = 300;  // how old a token's Created may be
  gint64 created_ahead_seconds = 30;    // how far ahead of the host's clock
  guint nonce_cache_size = 0;  // nonces kept per user; 0: nonce_share()'s default
  guint request_timeout_seconds = 20;   // for a connection to deliver a whole request
  guint head_timeout_seconds = 5;       // for it to deliver the request's head
  guint idle_timeout_seconds = 10;      // for a kept-alive one to deliver the next head
  guint max_requests = 1000;            // on one connection
  guint threads = 0;                    // 0: one for each core
  guint max_connections = 0;            // 0: from the descriptor limit
  guint max_peer_connections = 0;       // 0: a quarter of max_connections
  // What the bodies not yet whole hold together, over all connections: 128 bodies at the
  // cap, many times what honest clients have in flight (an honest body comes whole).
  gsize partial_bodies_bytes = gsize{8} * 1024 * 1024;
  // The Digest algorithms offered, the preferred first.
  std::vector<std::string> digest_algorithms = {"SHA-256", "MD5"};
  guint rtsp_port = 554;  // for the stream URI only; the host serves no RTSP
  bool version = false;   // --version: print the version and run nothing
};

// Descriptors the host keeps beyond its connections: 32 for the listener, the library's
// files and bus connections and GLib's own, and 32 for connections it made to go whose
// descriptors libsoup has yet to close.
inline constexpr guint kReservedDescriptors = 64;
// The most connections the host takes by default, whatever the descriptor limit.
inline constexpr guint kMostConnections = 1024;

// The process's descriptor limit (RLIMIT_NOFILE, soft).
guint descriptor_limit();
// The connection caps in force: the settings' own, or those the descriptor limit gives
// (the limit less kReservedDescriptors, at most kMostConnections; a quarter of that for
// one peer).
guint max_connections(const Settings &settings);
guint max_peer_connections(const Settings &settings);

// The worker threads in force: the settings' own, or one for each core.
guint worker_threads(const Settings &settings);

// The nonces kept per user: the settings' own, or what the window and what may lie ahead
// of the clock take at kTokensPerWorkerSecond on every worker, at most kMostNonceCacheSize.
guint nonce_share(const Settings &settings);

// Fills `settings` from the command line; FALSE with `error` set on a bad one. With
// --version only `version` is set and nothing else is checked.
gboolean parse_settings(int argc, char **argv, Settings &settings, GError **error);

// What --help prints.
std::string settings_help();

}  // namespace wsuh::onvif
