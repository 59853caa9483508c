// SPDX-License-Identifier: MIT
// A bare libsoup server that answers every request with the same bytes: what libsoup costs
// without the host. --accept takes the connections as the host's libsoup layer did (its own
// listening socket, soup_server_accept_iostream, "Connection: close"); without it,
// libsoup's own listener keeps connections alive. --threads N runs N servers, each on a
// thread and main context of its own, on one port (SO_REUSEPORT).
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  gint port = 0;
  gint threads = 1;
  gboolean accept = FALSE;
  gchar *body_file = nullptr;
  gchar *content_type = nullptr;
};

std::string body;
const char *content_type = "application/soap+xml; charset=utf-8";

void on_request(SoupServer *, SoupServerMessage *message, const char *, GHashTable *, gpointer) {
  soup_server_message_set_status(message, 200, nullptr);
  soup_server_message_set_response(message, content_type, SOUP_MEMORY_STATIC, body.data(), body.size());
}

void on_request_started(SoupServer *, SoupServerMessage *message, gpointer) {
  soup_message_headers_replace(soup_server_message_get_response_headers(message), "Connection", "close");
}

struct Accepting {
  SoupServer *server;
  GSocket *listener;
};

gboolean on_ready(GSocket *, GIOCondition, gpointer data) {
  auto *accepting = static_cast<Accepting *>(data);
  for (int i = 0; i < 64; ++i) {
    GSocket *socket = g_socket_accept(accepting->listener, nullptr, nullptr);
    if (socket == nullptr) break;
    GSocketConnection *connection = g_socket_connection_factory_create_connection(socket);
    GSocketAddress *local = g_socket_connection_get_local_address(connection, nullptr);
    GSocketAddress *remote = g_socket_connection_get_remote_address(connection, nullptr);
    soup_server_accept_iostream(accepting->server, G_IO_STREAM(connection), local, remote, nullptr);
    g_object_unref(local);
    g_object_unref(remote);
    g_object_unref(connection);
    g_object_unref(socket);
  }
  return G_SOURCE_CONTINUE;
}

GSocket *listening_socket(guint16 port) {
  GSocket *socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  g_socket_set_option(socket, SOL_SOCKET, SO_REUSEPORT, 1, nullptr);
  g_socket_set_blocking(socket, FALSE);
  g_socket_set_listen_backlog(socket, 4096);
  GInetAddress *loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress *address = g_inet_socket_address_new(loopback, port);
  // GLib's own bind clears SO_REUSEPORT on a stream socket.
  struct sockaddr_storage native {};
  g_socket_address_to_native(address, &native, sizeof native, nullptr);
  GError *error = nullptr;
  if (bind(g_socket_get_fd(socket), reinterpret_cast<struct sockaddr *>(&native),
           static_cast<socklen_t>(g_socket_address_get_native_size(address))) != 0 ||
      !g_socket_listen(socket, &error)) {
    g_printerr("bare-soup-server: cannot listen on port %u\n", port);
    std::exit(1);
  }
  g_object_unref(address);
  g_object_unref(loopback);
  return socket;
}

guint16 bound_port(GSocket *socket) {
  GSocketAddress *local = g_socket_get_local_address(socket, nullptr);
  const guint16 port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
  g_object_unref(local);
  return port;
}

void serve(GSocket *socket, bool accept) {
  GMainContext *context = g_main_context_new();
  g_main_context_push_thread_default(context);
  SoupServer *server = soup_server_new("server-header", "bare ", nullptr);
  soup_server_add_handler(server, nullptr, on_request, nullptr, nullptr);
  Accepting accepting{server, socket};
  if (accept) {
    g_signal_connect(server, "request-started", G_CALLBACK(on_request_started), nullptr);
    GSource *source = g_socket_create_source(socket, G_IO_IN, nullptr);
    g_source_set_callback(source, G_SOURCE_FUNC(on_ready), &accepting, nullptr);
    g_source_attach(source, context);
  } else if (!soup_server_listen_socket(server, socket, static_cast<SoupServerListenOptions>(0), nullptr)) {
    g_printerr("bare-soup-server: cannot listen\n");
    std::exit(1);
  }
  GMainLoop *loop = g_main_loop_new(context, FALSE);
  g_main_loop_run(loop);
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  GOptionEntry entries[] = {
      {"port", 'p', 0, G_OPTION_ARG_INT, &options.port, "TCP port on 127.0.0.1 (0: any free one)", "PORT"},
      {"threads", 0, 0, G_OPTION_ARG_INT, &options.threads, "Servers, each on a thread of its own", "N"},
      {"accept", 0, 0, G_OPTION_ARG_NONE, &options.accept, "Accept connections as the host did", nullptr},
      {"body", 0, 0, G_OPTION_ARG_FILENAME, &options.body_file, "The answer's body", "FILE"},
      {"content-type", 0, 0, G_OPTION_ARG_STRING, &options.content_type, "The answer's type", "TYPE"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  GOptionContext *context = g_option_context_new("- a bare libsoup server");
  g_option_context_add_main_entries(context, entries, nullptr);
  GError *error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    g_printerr("bare-soup-server: %s\n", error->message);
    return 2;
  }
  if (options.body_file != nullptr) {
    gchar *text = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(options.body_file, &text, &length, &error)) {
      g_printerr("bare-soup-server: %s\n", error->message);
      return 2;
    }
    body.assign(text, length);
    g_free(text);
  }
  if (options.content_type != nullptr) content_type = options.content_type;
  std::vector<GSocket *> sockets{listening_socket(static_cast<guint16>(options.port))};
  const guint16 port = bound_port(sockets[0]);
  for (int i = 1; i < options.threads; ++i) sockets.push_back(listening_socket(port));
  std::printf("listening on %u\n", port);
  std::fflush(stdout);
  std::vector<std::thread> threads;
  for (GSocket *socket : sockets) threads.emplace_back(serve, socket, options.accept != FALSE);
  for (std::thread &thread : threads) thread.join();
  return 0;
}
