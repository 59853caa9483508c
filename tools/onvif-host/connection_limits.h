// What one connection may cost the host before its request is served. A request body
// larger than the cap is refused with 413 as soon as its headers say so, or as soon as a
// chunked body passes the cap, and the connection is closed without reading further. A
// connection that has not delivered a whole request within the timeout of the host
// starting to wait for one (an idle keep-alive connection, a client sending slowly) is
// closed. The host serves one request at a time: without these, one client could fill its
// memory or hold its connections for ever.
#pragma once

#include <libsoup/soup.h>

#include <set>

namespace wsuh::onvif {

class ConnectionLimits {
 public:
  ConnectionLimits(SoupServer *server, gsize max_body_bytes, guint timeout_seconds);
  ~ConnectionLimits();
  ConnectionLimits(const ConnectionLimits &) = delete;
  ConnectionLimits &operator=(const ConnectionLimits &) = delete;

 private:
  struct Watch;

  static void on_request_started(SoupServer *, SoupServerMessage *message, gpointer self);
  static void on_request_read(SoupServer *, SoupServerMessage *message, gpointer self);
  static void on_got_headers(SoupServerMessage *message, gpointer self);
  static void on_got_chunk(SoupServerMessage *message, GBytes *, gpointer self);
  static gboolean on_timeout(gpointer watch);
  static void on_message_gone(gpointer watch, GObject *message);

  void refuse_body(SoupServerMessage *message, goffset length);
  void stop_timer(SoupServerMessage *message);

  SoupServer *server_;
  gsize max_body_;
  guint timeout_;
  gulong started_handler_ = 0, read_handler_ = 0;
  std::set<Watch *> watches_;
};

}  // namespace wsuh::onvif
