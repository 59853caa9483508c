/* SPDX-License-Identifier: MIT */
// HTTP/1.1 on libmicrohttpd's worker threads: each connection stays on one worker, which
// reads its requests, has the host answer each whole on that thread, and keeps the
// connection alive for the next (HTTP/1.0 too when it asks) up to a number of requests.
// The host accepts the connections itself (connections.h) and hands them over; each step
// of a connection is reported back there.
//
// A body is copied out of the server's buffer as it comes, and the bytes it held there are
// zeroed: a body may hold a password. The copy is wiped before its memory goes, whether
// the request was answered or its connection dropped. A body larger than the cap is
// refused with 413 as soon as the head says so, or as soon as a chunked body passes the
// cap, and the connection is closed without reading further.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "tools/onvif-host/connections.h"
#include "tools/onvif-host/http_message.h"
#include "tools/onvif-host/refusal_log.h"

struct MHD_Daemon;

namespace wsuh::onvif {

class HttpServer {
 public:
  struct Limits {
    guint threads;        // worker threads
    gsize body_bytes;     // of one request body
    guint max_requests;   // on one connection
    guint max_connections;  // what the server takes at most, closing ones among them
  };
  using Serve = std::function<void(const HttpRequest &request, HttpAnswer &answer)>;

  // `paths`: those served, each with what lies below it; a request for another gets 404
  // without reaching `serve`.
  HttpServer(const Limits &limits, std::vector<std::string> paths, Connections &connections,
             RefusalLog &refusals, Serve serve);
  ~HttpServer();
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;

  // Starts the worker threads; FALSE with `error` set when the library cannot.
  gboolean start(GError **error);
  // Takes on an accepted connection; false when it could not (the socket is closed).
  bool take(int fd, const sockaddr *address, socklen_t length);
  // Closes every connection and stops the threads.
  void stop();

  struct Connection;
  struct Request;

 private:
  friend struct Callbacks;

  Limits limits_;
  Connections &connections_;
  RefusalLog &refusals_;
  std::vector<std::string> paths_;
  Serve serve_;
  // One single-threaded daemon per worker thread: each connection stays on the one it was
  // handed to, and no worker waits for another's locks.
  std::vector<MHD_Daemon *> daemons_;
  std::atomic<unsigned> next_{0};
};

}  // namespace wsuh::onvif
