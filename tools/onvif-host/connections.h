/* SPDX-License-Identifier: MIT */
// The host's connections: accepted here and handed to the SoupServer, each kept to what
// one honest request needs. The host serves one request at a time, so without these one
// client could fill its memory or hold its connections for ever.
//
// - A request body larger than the cap is refused with 413 as soon as its headers say so,
//   or as soon as a chunked body passes the cap, and the connection is closed without
//   reading further.
// - A connection that has not delivered a whole request within the timeout of its start
//   (an idle one, a client sending slowly) is closed.
// - A connection serves one request: its answer says "Connection: close".
//
// The host accepts the connections itself (soup_server_accept_iostream) rather than have
// libsoup listen: libsoup 3.2's own listener leaks every socket it accepts. Such a
// connection libsoup closes after one answer anyway.
#pragma once

#include <libsoup/soup.h>

#include <map>

#include "common/glib_owners.h"

namespace wsuh::onvif {

class Connections {
 public:
  Connections(SoupServer *server, gsize max_body_bytes, guint timeout_seconds);
  ~Connections();
  Connections(const Connections &) = delete;
  Connections &operator=(const Connections &) = delete;

  // Listens on the address (port 0: any free one).
  gboolean listen(GSocketAddress *address, GError **error);
  // The address listened on, with its real port; nullptr before listen().
  GInetSocketAddress *address() const { return address_.get(); }

 private:
  struct Client;

  static gboolean on_incoming(GSocketService *, GSocketConnection *connection, GObject *,
                              gpointer self);
  static void on_request_started(SoupServer *, SoupServerMessage *message, gpointer self);
  static void on_request_read(SoupServer *, SoupServerMessage *message, gpointer self);
  static void on_got_headers(SoupServerMessage *message, gpointer self);
  static void on_got_chunk(SoupServerMessage *message, GBytes *, gpointer self);
  static gboolean on_timeout(gpointer client);
  static void on_client_gone(gpointer client, GObject *connection);

  Client *client_of(SoupServerMessage *message) const;
  void start_deadline(Client *client);
  void stop_deadline(Client *client);
  void refuse_body(SoupServerMessage *message, goffset length);

  SoupServer *server_;
  gsize max_body_;
  guint timeout_;
  GUniqueObject<GSocketService> service_;
  GUniqueObject<GInetSocketAddress> address_;
  gulong handlers_[2] = {};
  // By the remote address handed to libsoup with the connection, which its messages give
  // back as theirs.
  std::map<GSocketAddress *, Client *> clients_;
};

}  // namespace wsuh::onvif
