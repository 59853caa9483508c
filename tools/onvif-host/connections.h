/* SPDX-License-Identifier: MIT */
// The host's connections: accepted here and handed to the SoupServer, each kept to what
// one honest request needs, and all of them together to what the host can hold. The host
// serves one request at a time, so without these one client could fill its memory, take
// every descriptor it has or hold its connections for ever.
//
// - At most max_connections at once, and max_peer_connections from one address, both
//   under the descriptor limit. At a cap, the oldest connection that has not delivered a
//   whole request makes room for the new one (on one network an attacker and an honest
//   client may share an address, and the honest client sends its request at once); only
//   while every place holds a request being served does the host stop accepting, until a
//   connection ends. It stops the same way when the system has no descriptor to give
//   (EMFILE), with one warning for each such time.
// - A connection has head_timeout to deliver its request's head and request_timeout from
//   its start to deliver the whole request, then request_timeout to take its answer.
// - A request body larger than the cap is refused with 413 as soon as its headers say so,
//   or as soon as a chunked body passes the cap, and the connection is closed without
//   reading further. The bodies not yet whole hold at most partial_body_bytes together:
//   past that the oldest unfinished connection goes. Their memory goes back to the system
//   once they are gone.
// - A connection serves one request: its answer says "Connection: close".
// - The listen queue takes a burst of connects without a SYN retry.
//
// The host accepts the connections itself (soup_server_accept_iostream) rather than have
// libsoup listen: libsoup 3.2's own listener leaks every socket it accepts, and GLib's
// socket service logs every failed accept, in a loop while descriptors run out. Such a
// connection libsoup closes after one answer anyway.
#pragma once

#include <libsoup/soup.h>

#include <list>
#include <map>
#include <string>

#include "common/glib_owners.h"
#include "tools/onvif-host/refusal_log.h"

namespace wsuh::onvif {

class Connections {
 public:
  struct Limits {
    gsize body_bytes;          // of one request body
    gsize partial_body_bytes;  // of all bodies not yet whole
    guint head_timeout_seconds;
    guint request_timeout_seconds;
    guint max_connections;
    guint max_peer_connections;
  };

  Connections(SoupServer *server, const Limits &limits, RefusalLog &refusals);
  ~Connections();
  Connections(const Connections &) = delete;
  Connections &operator=(const Connections &) = delete;

  // Listens on the address (port 0: any free one).
  gboolean listen(GSocketAddress *address, GError **error);
  // The address listened on, with its real port; nullptr before listen().
  GInetSocketAddress *address() const { return address_.get(); }

  // What the connections hold now: open ones (closing ones too, until libsoup lets them
  // go), and the bytes of bodies not yet whole.
  std::size_t open() const { return clients_.size(); }
  gsize partial_body_bytes() const { return partial_body_bytes_; }

 private:
  struct Client;
  struct Peer {
    std::list<Client *> clients;  // oldest first
    std::size_t live = 0;         // of them, those not closing
  };
  enum class Pause { none, full, no_descriptors };

  static gboolean on_listener_ready(GSocket *, GIOCondition, gpointer self);
  static void on_request_started(SoupServer *, SoupServerMessage *message, gpointer self);
  static void on_request_read(SoupServer *, SoupServerMessage *message, gpointer self);
  static void on_got_headers(SoupServerMessage *message, gpointer self);
  static void on_got_chunk(SoupServerMessage *message, GBytes *, gpointer self);
  static gboolean on_deadline(gpointer client);
  static gboolean on_retry(gpointer self);
  static gboolean on_trim(gpointer self);
  static void on_client_gone(gpointer client, GObject *connection);

  bool accept_one();
  void admit(GSocket *socket);
  bool make_room();
  Client *oldest_receiving(const std::list<Client *> &clients) const;
  bool accepted_this_turn(const Peer &peer) const;
  void close(Client *client, const char *kind, const std::string &line);
  void mark_closing(Client *client);
  void start_accepting();
  void stop_accepting();
  void pause(Pause why, const GError *error);
  Client *client_of(SoupServerMessage *message) const;
  void set_deadline(Client *client, gint64 at);
  void stop_deadline(Client *client);
  void count_body(Client *client, gsize bytes);
  static void forget_message(Client *client);
  void refuse_body(SoupServerMessage *message, goffset length);
  void schedule_trim(gsize freed);

  SoupServer *server_;
  Limits limits_;
  RefusalLog &refusals_;
  GUniqueObject<GSocket> listener_;
  GUniqueObject<GInetSocketAddress> address_;
  GSource *accept_source_ = nullptr;
  Pause paused_ = Pause::none;
  guint retry_ = 0;
  guint trim_ = 0;
  gsize freed_since_trim_ = 0;
  gulong handlers_[2] = {};
  std::size_t closing_ = 0;  // of the open connections, those made to go
  guint64 turn_ = 0;         // the listener's wake-ups
  gsize partial_body_bytes_ = 0;
  std::list<Client *> clients_;  // the open connections, oldest first
  std::map<std::string, Peer, std::less<>> peers_;
  // By the remote address handed to libsoup with the connection, which its messages give
  // back as theirs.
  std::map<GSocketAddress *, Client *> by_remote_;
};

}  // namespace wsuh::onvif
