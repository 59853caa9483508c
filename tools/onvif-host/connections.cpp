// SPDX-License-Identifier: MIT
#include "tools/onvif-host/connections.h"

#include <malloc.h>

#include <algorithm>

#include "tools/onvif-host/message_body.h"

namespace wsuh::onvif {
namespace {

constexpr char kTooLarge[] =
    "HTTP/1.1 413 Request Entity Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
// The kernel holds this many connects that the host has not accepted yet (Linux caps it
// at net.core.somaxconn): a burst waits there rather than for a SYN retry.
constexpr int kListenBacklog = 4096;
// Accepts per wake-up, so that a flood of connects leaves room for serving.
constexpr int kAcceptsPerWakeup = 64;
// Connections made to go that may still hold their descriptors while new ones come in;
// kReservedDescriptors leaves room for them.
constexpr std::size_t kClosingSlack = 32;
// Memory a connection holds beyond its body (libsoup's buffers and objects), for telling
// when enough has gone to give back.
constexpr gsize kConnectionBytes = gsize{16} * 1024;
constexpr gsize kTrimAfterBytes = gsize{1024} * 1024;

std::string address_text(GSocketAddress *address) {
  if (address == nullptr || !G_IS_INET_SOCKET_ADDRESS(address)) return "an unknown address";
  GUniquePtr<gchar> text(g_inet_address_to_string(
      g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address))));
  return text.get();
}

bool out_of_descriptors(const GError *error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TOO_MANY_OPEN_FILES) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE);
}

}  // namespace

// One accepted connection, for as long as libsoup keeps it: a weak reference, so that its
// end frees this.
struct Connections::Client {
  Connections *owner;
  GSocketConnection *connection;  // not owned
  GUniqueObject<GSocketAddress> remote;
  SoupServerMessage *message = nullptr;  // the request being read; a weak pointer
  std::string peer;
  gint64 started;
  enum class State { receiving, served, closing };
  std::list<Client *>::iterator in_all, in_peer;
  guint64 turn = 0;  // the listener's wake-up that accepted it
  State state = State::receiving;
  bool head_read = false;
  gsize body_bytes = 0;  // held by a body not yet whole
  gsize peak_body_bytes = 0;
  guint deadline = 0;
};

Connections::Connections(SoupServer *server, const Limits &limits, RefusalLog &refusals)
    : server_(server), limits_(limits), refusals_(refusals) {
  handlers_[0] = g_signal_connect(server_, "request-started", G_CALLBACK(on_request_started), this);
  handlers_[1] = g_signal_connect(server_, "request-read", G_CALLBACK(on_request_read), this);
}

Connections::~Connections() {
  stop_accepting();
  for (guint source : {retry_, trim_})
    if (source != 0) g_source_remove(source);
  if (listener_) g_socket_close(listener_.get(), nullptr);
  for (gulong handler : handlers_) g_signal_handler_disconnect(server_, handler);
  for (Client *client : clients_) {
    if (client->deadline != 0) g_source_remove(client->deadline);
    forget_message(client);
    g_object_weak_unref(G_OBJECT(client->connection), on_client_gone, client);
    delete client;
  }
}

gboolean Connections::listen(GSocketAddress *address, GError **error) {
  listener_.reset(g_socket_new(g_socket_address_get_family(address), G_SOCKET_TYPE_STREAM,
                               G_SOCKET_PROTOCOL_TCP, error));
  if (!listener_) return FALSE;
  g_socket_set_blocking(listener_.get(), FALSE);
  g_socket_set_listen_backlog(listener_.get(), kListenBacklog);
  if (!g_socket_bind(listener_.get(), address, TRUE, error) || !g_socket_listen(listener_.get(), error)) {
    listener_.reset();
    return FALSE;
  }
  GSocketAddress *bound = g_socket_get_local_address(listener_.get(), error);
  if (bound == nullptr) return FALSE;
  address_.reset(G_INET_SOCKET_ADDRESS(bound));
  start_accepting();
  return TRUE;
}

void Connections::start_accepting() {
  if (accept_source_ != nullptr || !listener_) return;
  accept_source_ = g_socket_create_source(listener_.get(), G_IO_IN, nullptr);
  g_source_set_callback(accept_source_, G_SOURCE_FUNC(on_listener_ready), this, nullptr);
  g_source_attach(accept_source_, nullptr);
}

// The connects wait in the listen queue meanwhile.
void Connections::stop_accepting() {
  if (accept_source_ == nullptr) return;
  g_source_destroy(accept_source_);
  g_source_unref(accept_source_);
  accept_source_ = nullptr;
}

// Stops accepting until a connection ends, with one warning for the whole time.
void Connections::pause(Pause why, const GError *error) {
  if (paused_ == Pause::none) {
    if (why == Pause::full)
      g_warning("not accepting connections: all %zu hold a request being served; accepting "
                "again once one ends",
                open());
    else
      g_warning("not accepting connections: %s (%zu open); accepting again once one ends",
                error != nullptr ? error->message : "no descriptors", open());
  }
  paused_ = why;
  stop_accepting();
  // Descriptors may come back from elsewhere (the library's files and bus connections):
  // look again each second.
  if (why == Pause::no_descriptors && retry_ == 0) retry_ = g_timeout_add(1000, on_retry, this);
}

// Tries at once: accept() fails for want of a descriptor even with no connect waiting,
// and then only a try tells that the time without is over.
gboolean Connections::on_retry(gpointer self) {
  auto *connections = static_cast<Connections *>(self);
  connections->retry_ = 0;
  connections->start_accepting();
  on_listener_ready(nullptr, G_IO_IN, connections);
  return G_SOURCE_REMOVE;
}

gboolean Connections::on_listener_ready(GSocket *, GIOCondition, gpointer self) {
  auto *connections = static_cast<Connections *>(self);
  ++connections->turn_;
  for (int i = 0; i < kAcceptsPerWakeup && connections->accept_source_ != nullptr; ++i)
    if (!connections->accept_one()) break;
  return G_SOURCE_CONTINUE;  // a paused listener has destroyed its source already
}

// Accepts one connection if there is room; false when there is nothing more to do now.
bool Connections::accept_one() {
  if (open() - closing_ >= limits_.max_connections && !make_room()) return false;
  if (open() >= limits_.max_connections + kClosingSlack) {
    stop_accepting();  // until the closing ones are gone
    return false;
  }
  GError *error = nullptr;
  GSocket *socket = g_socket_accept(listener_.get(), nullptr, &error);
  if (socket == nullptr) {
    const bool drained = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
    // The time without room ends once the host has caught up with the connects.
    if (drained && paused_ != Pause::none) {
      g_message("accepting connections again (%zu open)", open());
      paused_ = Pause::none;
    }
    if (out_of_descriptors(error)) pause(Pause::no_descriptors, error);
    const bool again = !drained && !out_of_descriptors(error);  // a connect given up, say
    g_clear_error(&error);
    return again;
  }
  admit(socket);
  g_object_unref(socket);
  return true;
}

// At the cap: the oldest connection without a whole request goes, while libsoup lets it
// go the new one comes in. False: nothing to accept now.
bool Connections::make_room() {
  if (Client *oldest = oldest_receiving(clients_)) {
    close(oldest, "closed an unfinished connection to make room for a new one",
          "closed an unfinished connection of " + oldest->peer + " to make room for a new one: " +
              std::to_string(open() - closing_) + " open");
    return true;
  }
  const bool waiting = std::any_of(clients_.begin(), clients_.end(), [this](const Client *client) {
    return client->state == Client::State::closing ||
           (client->state == Client::State::receiving && client->turn == turn_);
  });
  // Those just accepted get the loop's next turn to deliver; those closing go meanwhile.
  if (!waiting) pause(Pause::full, nullptr);
  return false;
}

// The oldest connection without a whole request that has had a turn of the loop to send
// one: one accepted in this same wake-up may hold a whole request libsoup has yet to read.
Connections::Client *Connections::oldest_receiving(const std::list<Client *> &clients) const {
  for (Client *client : clients)
    if (client->state == Client::State::receiving && client->turn < turn_) return client;
  return nullptr;
}

bool Connections::accepted_this_turn(const Peer &peer) const {
  for (auto client = peer.clients.rbegin(); client != peer.clients.rend() && (*client)->turn == turn_; ++client)
    if ((*client)->state == Client::State::receiving) return true;
  return false;
}

void Connections::admit(GSocket *socket) {
  GUniqueObject<GSocketConnection> connection(g_socket_connection_factory_create_connection(socket));
  GUniqueObject<GSocketAddress> local(g_socket_connection_get_local_address(connection.get(), nullptr));
  GUniqueObject<GSocketAddress> remote(g_socket_connection_get_remote_address(connection.get(), nullptr));
  if (!local || !remote) {
    g_io_stream_close(G_IO_STREAM(connection.get()), nullptr, nullptr);
    return;
  }
  std::string peer_name = address_text(remote.get());
  auto found = peers_.find(peer_name);
  if (found == peers_.end()) found = peers_.emplace(peer_name, Peer{}).first;
  Peer &peer = found->second;
  if (peer.live >= limits_.max_peer_connections) {
    if (Client *oldest = oldest_receiving(peer.clients)) {
      close(oldest, "closed an unfinished connection to make room for one of the same address",
            "closed an unfinished connection of " + peer_name +
                " to make room for another of the same address");
    } else if (!accepted_this_turn(peer)) {
      refusals_.refused(peer_name, "refused a connection: all of its address are being served",
                        "refused a connection of " + peer_name + ": all its " +
                            std::to_string(peer.live) + " connections are being served",
                        g_get_monotonic_time());
      g_io_stream_close(G_IO_STREAM(connection.get()), nullptr, nullptr);
      if (peer.clients.empty()) peers_.erase(found);
      return;
    }
    // Else those of this wake-up make room at the next: until then the address holds more.
  }

  GSocketAddress *key = remote.get();
  auto *client = new Client{this, connection.get(), std::move(remote), nullptr, std::move(peer_name),
                            g_get_monotonic_time(), {}, {}, turn_};
  client->in_all = clients_.insert(clients_.end(), client);
  client->in_peer = peer.clients.insert(peer.clients.end(), client);
  ++peer.live;
  by_remote_.emplace(key, client);
  g_object_weak_ref(G_OBJECT(connection.get()), on_client_gone, client);
  set_deadline(client, client->started + limits_.head_timeout_seconds * G_TIME_SPAN_SECOND);
  if (!soup_server_accept_iostream(server_, G_IO_STREAM(connection.get()), local.get(), key, nullptr))
    g_io_stream_close(G_IO_STREAM(connection.get()), nullptr, nullptr);
}

void Connections::on_client_gone(gpointer data, GObject *) {
  auto *client = static_cast<Client *>(data);
  Connections *owner = client->owner;
  owner->stop_deadline(client);
  owner->count_body(client, 0);
  forget_message(client);
  const auto peer = owner->peers_.find(client->peer);
  if (client->state == Client::State::closing)
    --owner->closing_;
  else
    --peer->second.live;
  peer->second.clients.erase(client->in_peer);
  if (peer->second.clients.empty()) owner->peers_.erase(peer);
  owner->clients_.erase(client->in_all);
  owner->by_remote_.erase(client->remote.get());
  owner->schedule_trim(client->peak_body_bytes + kConnectionBytes);
  delete client;
  owner->start_accepting();
}

void Connections::forget_message(Client *client) {
  if (client->message == nullptr) return;
  g_object_remove_weak_pointer(G_OBJECT(client->message), reinterpret_cast<gpointer *>(&client->message));
  client->message = nullptr;
}

// Ends a connection: libsoup sees the end of the stream and drops it and its message
// within the loop's next turn. What its body holds goes at once: within one turn libsoup
// may read many connections' bodies.
void Connections::close(Client *client, const char *kind, const std::string &line) {
  if (client->state == Client::State::closing) return;
  refusals_.refused(client->peer, kind, line, g_get_monotonic_time());
  if (client->message != nullptr && client->state == Client::State::receiving) {
    SoupMessageBody *body = soup_server_message_get_request_body(client->message);
    wipe_body(body);
    soup_message_body_truncate(body);
  }
  mark_closing(client);
  g_socket_shutdown(g_socket_connection_get_socket(client->connection), TRUE, TRUE, nullptr);
}

// A connection made to go has no deadline and holds no body; it counts among the closing
// ones, no longer among its address's, until libsoup lets it go.
void Connections::mark_closing(Client *client) {
  stop_deadline(client);
  count_body(client, 0);
  client->state = Client::State::closing;
  ++closing_;
  --peers_.find(client->peer)->second.live;
}

Connections::Client *Connections::client_of(SoupServerMessage *message) const {
  const auto found = by_remote_.find(soup_server_message_get_remote_address(message));
  return found == by_remote_.end() ? nullptr : found->second;
}

void Connections::set_deadline(Client *client, gint64 at) {
  stop_deadline(client);
  const gint64 left = std::max<gint64>(0, at - g_get_monotonic_time());
  client->deadline = g_timeout_add(static_cast<guint>(left / 1000 + 1), on_deadline, client);
}

void Connections::stop_deadline(Client *client) {
  if (client == nullptr || client->deadline == 0) return;
  g_source_remove(client->deadline);
  client->deadline = 0;
}

gboolean Connections::on_deadline(gpointer data) {
  auto *client = static_cast<Client *>(data);
  client->deadline = 0;
  Connections *owner = client->owner;
  const Limits &limits = owner->limits_;
  if (client->state == Client::State::served)
    owner->close(client, "closed a connection: its answer not taken in time",
                 "closed the connection of " + client->peer + ": its answer not taken within " +
                     std::to_string(limits.request_timeout_seconds) + " s");
  else if (!client->head_read)
    owner->close(client, "closed a connection: no whole request head in time",
                 "closed the connection of " + client->peer + ": no whole request head within " +
                     std::to_string(limits.head_timeout_seconds) + " s");
  else
    owner->close(client, "closed a connection: no whole request in time",
                 "closed the connection of " + client->peer + ": no whole request within " +
                     std::to_string(limits.request_timeout_seconds) + " s");
  return G_SOURCE_REMOVE;
}

void Connections::on_request_started(SoupServer *, SoupServerMessage *message, gpointer self) {
  auto *connections = static_cast<Connections *>(self);
  if (Client *client = connections->client_of(message); client != nullptr && client->message == nullptr) {
    client->message = message;
    g_object_add_weak_pointer(G_OBJECT(message), reinterpret_cast<gpointer *>(&client->message));
  }
  g_signal_connect(message, "got-headers", G_CALLBACK(on_got_headers), connections);
  g_signal_connect(message, "got-chunk", G_CALLBACK(on_got_chunk), connections);
  // libsoup closes a connection it did not accept itself after one answer: say so, so that
  // no client sends its next request on it.
  soup_message_headers_replace(soup_server_message_get_response_headers(message), "Connection",
                               "close");
}

void Connections::on_got_headers(SoupServerMessage *message, gpointer self) {
  auto *connections = static_cast<Connections *>(self);
  Client *client = connections->client_of(message);
  if (client != nullptr && client->state == Client::State::receiving && !client->head_read) {
    client->head_read = true;
    connections->set_deadline(
        client, client->started + connections->limits_.request_timeout_seconds * G_TIME_SPAN_SECOND);
  }
  SoupMessageHeaders *headers = soup_server_message_get_request_headers(message);
  if (soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH) return;
  const goffset length = soup_message_headers_get_content_length(headers);
  if (length > static_cast<goffset>(connections->limits_.body_bytes))
    connections->refuse_body(message, length);
}

void Connections::on_got_chunk(SoupServerMessage *message, GBytes *, gpointer self) {
  auto *connections = static_cast<Connections *>(self);
  const goffset length = soup_server_message_get_request_body(message)->length;
  if (length > static_cast<goffset>(connections->limits_.body_bytes))
    return connections->refuse_body(message, length);
  Client *client = connections->client_of(message);
  if (client == nullptr || client->state != Client::State::receiving) return;
  connections->count_body(client, static_cast<gsize>(length));
  // Past the budget the oldest unfinished bodies go, this one among them if it is oldest.
  while (connections->partial_body_bytes_ > connections->limits_.partial_body_bytes) {
    Client *oldest = nullptr;
    for (Client *candidate : connections->clients_)
      if (candidate->state == Client::State::receiving && candidate->body_bytes > 0) {
        oldest = candidate;
        break;
      }
    if (oldest == nullptr) break;
    connections->close(oldest, "closed an unfinished connection: the bodies' memory is full",
                       "closed an unfinished connection of " + oldest->peer + ": " +
                           std::to_string(connections->partial_body_bytes_) +
                           " bytes of bodies not yet whole");
  }
}

void Connections::on_request_read(SoupServer *, SoupServerMessage *message, gpointer self) {
  auto *connections = static_cast<Connections *>(self);
  Client *client = connections->client_of(message);
  if (client == nullptr || client->state != Client::State::receiving) return;
  connections->count_body(client, 0);
  client->state = Client::State::served;
  connections->set_deadline(client, g_get_monotonic_time() +
                                        connections->limits_.request_timeout_seconds * G_TIME_SPAN_SECOND);
}

void Connections::count_body(Client *client, gsize bytes) {
  partial_body_bytes_ = partial_body_bytes_ - client->body_bytes + bytes;
  client->body_bytes = bytes;
  client->peak_body_bytes = std::max(client->peak_body_bytes, bytes);
}

// Takes the connection from libsoup, which would otherwise read the whole body first, and
// answers and closes it at once.
void Connections::refuse_body(SoupServerMessage *message, goffset length) {
  Client *client = client_of(message);
  const std::string peer = client != nullptr ? client->peer : "an unknown address";
  if (client != nullptr && client->state != Client::State::closing) mark_closing(client);
  const bool announced = soup_message_headers_get_encoding(
                             soup_server_message_get_request_headers(message)) ==
                         SOUP_ENCODING_CONTENT_LENGTH;
  refusals_.refused(peer, "refused a request body over the cap",
                    "refused a request body of " + std::string(announced ? "" : "at least ") +
                        std::to_string(length) + " bytes from " + peer + ": the cap is " +
                        std::to_string(limits_.body_bytes),
                    g_get_monotonic_time());
  GUniqueObject<GIOStream> stream(soup_server_message_steal_connection(message));
  if (!stream) return;
  GOutputStream *output = g_io_stream_get_output_stream(stream.get());
  if (G_IS_POLLABLE_OUTPUT_STREAM(output))
    g_pollable_output_stream_write_nonblocking(G_POLLABLE_OUTPUT_STREAM(output), kTooLarge,
                                               sizeof kTooLarge - 1, nullptr, nullptr);
  g_io_stream_close(stream.get(), nullptr, nullptr);
}

// glibc keeps freed memory for the process; many small body chunks freed together stay
// in its heap unless it is told to give them back.
void Connections::schedule_trim(gsize freed) {
  freed_since_trim_ += freed;
  if (freed_since_trim_ >= kTrimAfterBytes && trim_ == 0) trim_ = g_timeout_add(1000, on_trim, this);
}

gboolean Connections::on_trim(gpointer self) {
  auto *connections = static_cast<Connections *>(self);
  connections->trim_ = 0;
  connections->freed_since_trim_ = 0;
#ifdef __GLIBC__
  malloc_trim(0);
#endif
  return G_SOURCE_REMOVE;
}

}  // namespace wsuh::onvif
