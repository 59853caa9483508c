// SPDX-License-Identifier: MIT
#include "tools/onvif-host/connections.h"

namespace wsuh::onvif {
namespace {

constexpr char kTooLarge[] =
    "HTTP/1.1 413 Request Entity Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

const char *peer(SoupServerMessage *message) {
  const char *host = soup_server_message_get_remote_host(message);
  return host != nullptr ? host : "an unknown address";
}

}  // namespace

// One accepted connection, for as long as libsoup keeps it: a weak reference, so that its
// end frees this.
struct Connections::Client {
  Connections *owner;
  GSocketConnection *connection;  // not owned
  GUniqueObject<GSocketAddress> remote;
  guint deadline = 0;
};

Connections::Connections(SoupServer *server, gsize max_body_bytes, guint timeout_seconds)
    : server_(server),
      max_body_(max_body_bytes),
      timeout_(timeout_seconds),
      service_(g_socket_service_new()) {
  g_signal_connect(service_.get(), "incoming", G_CALLBACK(on_incoming), this);
  handlers_[0] = g_signal_connect(server_, "request-started", G_CALLBACK(on_request_started), this);
  handlers_[1] = g_signal_connect(server_, "request-read", G_CALLBACK(on_request_read), this);
}

Connections::~Connections() {
  g_socket_service_stop(service_.get());
  g_socket_listener_close(G_SOCKET_LISTENER(service_.get()));
  for (gulong handler : handlers_) g_signal_handler_disconnect(server_, handler);
  for (auto &[remote, client] : clients_) {
    if (client->deadline != 0) g_source_remove(client->deadline);
    g_object_weak_unref(G_OBJECT(client->connection), on_client_gone, client);
    delete client;
  }
}

gboolean Connections::listen(GSocketAddress *address, GError **error) {
  GSocketAddress *bound = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service_.get()), address,
                                     G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr, &bound,
                                     error))
    return FALSE;
  address_.reset(G_INET_SOCKET_ADDRESS(bound));
  g_socket_service_start(service_.get());
  return TRUE;
}

gboolean Connections::on_incoming(GSocketService *, GSocketConnection *connection, GObject *,
                                  gpointer self) {
  auto *connections = static_cast<Connections *>(self);
  GUniqueObject<GSocketAddress> local(g_socket_connection_get_local_address(connection, nullptr));
  GUniqueObject<GSocketAddress> remote(g_socket_connection_get_remote_address(connection, nullptr));
  if (!local || !remote) return TRUE;  // the service closes what nobody took
  GSocketAddress *key = remote.get();
  auto *client = new Client{connections, connection, std::move(remote)};
  g_object_weak_ref(G_OBJECT(connection), on_client_gone, client);
  connections->clients_.emplace(key, client);
  connections->start_deadline(client);
  if (!soup_server_accept_iostream(connections->server_, G_IO_STREAM(connection), local.get(), key,
                                   nullptr))
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  return TRUE;
}

void Connections::on_client_gone(gpointer data, GObject *) {
  auto *client = static_cast<Client *>(data);
  if (client->deadline != 0) g_source_remove(client->deadline);
  client->owner->clients_.erase(client->remote.get());
  delete client;
}

Connections::Client *Connections::client_of(SoupServerMessage *message) const {
  const auto found = clients_.find(soup_server_message_get_remote_address(message));
  return found == clients_.end() ? nullptr : found->second;
}

void Connections::start_deadline(Client *client) {
  if (client->deadline == 0) client->deadline = g_timeout_add_seconds(timeout_, on_timeout, client);
}

void Connections::stop_deadline(Client *client) {
  if (client == nullptr || client->deadline == 0) return;
  g_source_remove(client->deadline);
  client->deadline = 0;
}

void Connections::on_request_started(SoupServer *, SoupServerMessage *message, gpointer self) {
  auto *connections = static_cast<Connections *>(self);
  g_signal_connect(message, "got-headers", G_CALLBACK(on_got_headers), connections);
  g_signal_connect(message, "got-chunk", G_CALLBACK(on_got_chunk), connections);
  // libsoup closes a connection it did not accept itself after one answer: say so, so that
  // no client sends its next request on it.
  soup_message_headers_replace(soup_server_message_get_response_headers(message), "Connection",
                               "close");
}

void Connections::on_request_read(SoupServer *, SoupServerMessage *message, gpointer self) {
  auto *connections = static_cast<Connections *>(self);
  connections->stop_deadline(connections->client_of(message));
}

gboolean Connections::on_timeout(gpointer data) {
  auto *client = static_cast<Client *>(data);
  client->deadline = 0;
  if (g_io_stream_is_closed(G_IO_STREAM(client->connection))) return G_SOURCE_REMOVE;
  GUniquePtr<gchar> address(g_inet_address_to_string(
      g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(client->remote.get()))));
  g_message("closed the connection of %s: no whole request within %u s", address.get(),
            client->owner->timeout_);
  // libsoup sees the end of the stream and drops the connection and its message.
  g_socket_shutdown(g_socket_connection_get_socket(client->connection), TRUE, TRUE, nullptr);
  return G_SOURCE_REMOVE;
}

void Connections::on_got_headers(SoupServerMessage *message, gpointer self) {
  SoupMessageHeaders *headers = soup_server_message_get_request_headers(message);
  if (soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH) return;
  const goffset length = soup_message_headers_get_content_length(headers);
  auto *connections = static_cast<Connections *>(self);
  if (length > static_cast<goffset>(connections->max_body_))
    connections->refuse_body(message, length);
}

void Connections::on_got_chunk(SoupServerMessage *message, GBytes *, gpointer self) {
  const goffset length = soup_server_message_get_request_body(message)->length;
  auto *connections = static_cast<Connections *>(self);
  if (length > static_cast<goffset>(connections->max_body_))
    connections->refuse_body(message, length);
}

// Takes the connection from libsoup, which would otherwise read the whole body first, and
// answers and closes it at once.
void Connections::refuse_body(SoupServerMessage *message, goffset length) {
  stop_deadline(client_of(message));
  g_message("refused a request body of %s%" G_GOFFSET_FORMAT " bytes from %s: the cap is %zu",
            soup_message_headers_get_encoding(soup_server_message_get_request_headers(message)) ==
                    SOUP_ENCODING_CONTENT_LENGTH
                ? ""
                : "at least ",
            length, peer(message), static_cast<std::size_t>(max_body_));
  GUniqueObject<GIOStream> stream(soup_server_message_steal_connection(message));
  if (!stream) return;
  GOutputStream *output = g_io_stream_get_output_stream(stream.get());
  if (G_IS_POLLABLE_OUTPUT_STREAM(output))
    g_pollable_output_stream_write_nonblocking(G_POLLABLE_OUTPUT_STREAM(output), kTooLarge,
                                               sizeof kTooLarge - 1, nullptr, nullptr);
  g_io_stream_close(stream.get(), nullptr, nullptr);
}

}  // namespace wsuh::onvif
