/* SPDX-License-Identifier: MIT */
// The host's connections: accepted here, on a thread of their own, and handed to the HTTP
// server's workers, each kept to what an honest client needs, all of them together to what
// the host can hold, and no address's share taken by another's. Without these one client
// could fill the host's memory, take every descriptor it has or hold its connections for
// ever.
//
// - At most max_connections at once, and max_peer_connections from one address, both
//   under the descriptor limit. At the total cap a connection without a request being
//   served makes room for the new one: from the address that holds the most connections,
//   a kept-alive idle one before one with a request in progress, the oldest first. So a
//   client that holds no more than its share is never closed because of other addresses.
//   At one address's cap that address's own makes room the same way. A connection whose
//   bytes the server has not read yet never makes room (it may hold a whole request);
//   while nothing can, the host stops accepting until a connection ends, with one warning,
//   as it does when the system has no descriptor to give (EMFILE).
// - A connection has head_timeout from its start to deliver its first request's head,
//   idle_timeout after an answer to deliver the next one's, and request_timeout from the
//   request's start to deliver it whole; then request_timeout to take its answer.
// - The bodies not yet whole hold at most partial_body_bytes together: past that a
//   connection of the address whose unfinished bodies hold the most bytes goes, its
//   oldest first. Their memory goes back to the system once enough has gone.
// - The listen queue takes a burst of connects without a SYN retry.
//
// The server's worker threads report each connection's steps here; everything one
// connection does stays on its worker. What the accepting thread and the workers share is
// under one lock taken once per connection (and when room is made); a request's own steps
// are atomic.
#pragma once

#include <gio/gio.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/glib_owners.h"
#include "tools/onvif-host/refusal_log.h"

namespace wsuh::onvif {

class Connections {
 public:
  struct Limits {
    gsize partial_body_bytes;  // of all bodies not yet whole
    guint head_timeout_seconds;
    guint idle_timeout_seconds;
    guint request_timeout_seconds;
    guint max_connections;
    guint max_peer_connections;
  };
  // Gives an accepted socket to the HTTP server, which closes it when done, or at once
  // when it cannot take it (false).
  using Handover = std::function<bool(int fd, const sockaddr *address, socklen_t length)>;

  Connections(const Limits &limits, RefusalLog &refusals);
  ~Connections();
  Connections(const Connections &) = delete;
  Connections &operator=(const Connections &) = delete;

  // Listens on the address (port 0: any free one).
  gboolean listen(GSocketAddress *address, GError **error);
  // The address listened on, with its real port; nullptr before listen().
  GInetSocketAddress *address() const { return address_.get(); }
  // Accepts on a thread of its own from now until stop(), handing each connection over.
  void start(Handover handover);
  // Accepts no more; the connections stay with the server.
  void stop();
  // Makes every connection go, and waits (a few seconds at most) until the server has let
  // them all go.
  void close_all();

  // One connection, as the server knows it. Its steps come from its worker thread.
  struct Client;
  // The server took on the connection of this socket: its record, or nullptr.
  Client *started(int fd);
  // The server let the connection go (and will close its socket next).
  void closed(Client *client);
  // A request line came in on the connection: a request is in progress.
  void request_started(Client *client);
  // The request's head is whole; false when the connection is being closed.
  bool head_read(Client *client);
  // The request's body now holds `bytes`; false when the connection is being closed.
  bool body_read(Client *client, gsize bytes);
  // The request is whole: it is being served, and never makes room.
  void request_read(Client *client);
  // It is answered: the client has request_timeout to take the answer.
  void answered(Client *client);
  // The answer went out; a connection kept alive waits for its next request.
  void answer_taken(Client *client);

  // What the connections hold now: open ones (closing ones too, until the server lets
  // them go), and the bytes of bodies not yet whole.
  std::size_t open() const;
  // Of them, those kept alive that wait for their next request.
  std::size_t idle() const;
  // Of them, those a worker has taken on: only these can make room for others.
  std::size_t taken_on() const;
  gsize partial_body_bytes() const { return partial_body_bytes_.load(); }
  // The connections accepted so far, and those closed to make room for others and for
  // their deadlines; the bytes of bodies read.
  guint64 accepted() const { return accepted_.load(); }
  guint64 closed_for_room() const { return closed_for_room_.load(); }
  guint64 closed_for_time() const { return closed_for_time_.load(); }
  guint64 body_bytes_read() const { return body_bytes_read_.load(); }

 private:
  struct Peer {
    std::list<Client *> clients;  // oldest first
    std::size_t live = 0;         // of them, those not closing
  };
  enum class Pause { none, full, no_descriptors };

  void run();
  void accept_ready(gint64 now);
  bool make_room(gint64 now);
  void admit(int fd, const sockaddr_storage &address, socklen_t length, gint64 now, bool full);
  Client *room_maker(const std::list<Client *> &clients) const;
  bool may_make_room(const Client *client) const;
  bool may_lose_one(const Peer &peer) const;
  void close_locked(Client *client, const char *kind, const std::string &line);
  void expire_locked(gint64 now);
  void drop_partial_bodies();
  void pause(Pause why, int error);
  void wake();
  void set_deadline(Client *client, gint64 at);
  gint64 timeout_ms(gint64 now) const;
  void forget_locked(Client *client);
  bool wait_gone(gint64 until);

  Limits limits_;
  RefusalLog &refusals_;
  GUniqueObject<GSocket> listener_;
  GUniqueObject<GInetSocketAddress> address_;
  Handover handover_;
  std::thread thread_;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};

  // What the accepting thread alone uses.
  Pause paused_ = Pause::none;
  bool warned_ = false;  // one warning for each time without room
  gint64 retry_at_ = 0;  // when to look again while paused
  std::size_t owed_ = 0;  // connections let in over the total cap, room still to be made
  gint64 next_flush_ = 0;
  gsize freed_since_trim_ = 0;

  mutable GMutex lock_{};  // over what follows, and every change to closing
  GCond gone_{};           // a connection was let go
  std::list<Client *> clients_;  // the open connections, oldest first
  std::map<std::string, Peer, std::less<>> peers_;
  std::unordered_map<int, Client *> by_fd_;
  std::size_t closing_ = 0;  // of the open connections, those made to go
  gsize freed_ = 0;          // what the connections gone held, for giving it back

  std::atomic<gint64> next_check_{G_MAXINT64};  // the earliest deadline, about
  std::atomic<gsize> partial_body_bytes_{0};
  std::atomic<guint64> accepted_{0}, closed_for_room_{0}, closed_for_time_{0}, body_bytes_read_{0};
};

}  // namespace wsuh::onvif
