/*
 * Hooks into a SoupServer's signals to bound the size and the arrival time of each request. A
 * request that starts gets a heap-allocated Watch with a timer, found from the message through
 * kWatchKey and from the object through watches_. The timer ends when the request has been read,
 * its body is refused or the message goes; if it fires first, the socket is shut down. Body size
 * is checked from the headers and again as chunks arrive, and both checks end in refuse_body(). A
 * Watch is freed by on_message_gone() or by the destructor, whichever comes first.
 */
#include "tools/onvif-host/connection_limits.h"

#include <string>

namespace wsuh::onvif {
namespace {

constexpr char kWatchKey[] = "wsuh-onvif-connection-watch";
constexpr char kTooLarge[] =
    "HTTP/1.1 413 Request Entity Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

const char *peer(SoupServerMessage *message) {
  const char *host = soup_server_message_get_remote_host(message);
  return host != nullptr ? host : "an unknown address";
}

}  // namespace

// The deadline of one request: from the host starting to wait for it until it has been
// read whole. It dies with the message.
struct ConnectionLimits::Watch {
  ConnectionLimits *owner;
  SoupServerMessage *message;  // not owned: the watch goes when the message does
  // Zero when no timeout is pending. Whatever fires or removes the source also clears this or
  // frees the watch, since g_source_remove() must not be given an id that is already gone.
  guint timer = 0;
};

// Holds its own reference to the server, so that the destructor can still disconnect its handlers.
ConnectionLimits::ConnectionLimits(SoupServer *server, gsize max_body_bytes,
                                   guint timeout_seconds)
    : server_(static_cast<SoupServer *>(g_object_ref(server))),
      max_body_(max_body_bytes),
      timeout_(timeout_seconds) {
  started_handler_ =
      g_signal_connect(server_, "request-started", G_CALLBACK(on_request_started), this);
  read_handler_ = g_signal_connect(server_, "request-read", G_CALLBACK(on_request_read), this);
}

ConnectionLimits::~ConnectionLimits() {
  g_signal_handler_disconnect(server_, started_handler_);
  g_signal_handler_disconnect(server_, read_handler_);
  for (Watch *watch : watches_) {
    if (watch->timer != 0) g_source_remove(watch->timer);
    g_signal_handlers_disconnect_by_data(watch->message, this);
    g_object_set_data(G_OBJECT(watch->message), kWatchKey, nullptr);
    // Without this the message would later call on_message_gone() with a deleted watch. It matches
    // on the same function and data pair that on_request_started() registered.
    g_object_weak_unref(G_OBJECT(watch->message), on_message_gone, watch);
    delete watch;
  }
  g_object_unref(server_);
}

void ConnectionLimits::on_request_started(SoupServer *, SoupServerMessage *message,
                                          gpointer self) {
  auto *limits = static_cast<ConnectionLimits *>(self);
  // The object is the handlers' data, which is what the destructor's disconnect by data matches
  // on.
  g_signal_connect(message, "got-headers", G_CALLBACK(on_got_headers), limits);
  g_signal_connect(message, "got-chunk", G_CALLBACK(on_got_chunk), limits);
  auto *watch = new Watch{limits, message};
  watch->timer = g_timeout_add_seconds(limits->timeout_, on_timeout, watch);
  // Set without a destroy function, so the message does not own the watch; the weak reference
  // frees it.
  g_object_set_data(G_OBJECT(message), kWatchKey, watch);
  g_object_weak_ref(G_OBJECT(message), on_message_gone, watch);
  limits->watches_.insert(watch);
  // A keep-alive client that knows when the host closes an idle connection does not
  // send on one just as it closes.
  const std::string keep_alive = "timeout=" + std::to_string(limits->timeout_);
  soup_message_headers_replace(soup_server_message_get_response_headers(message), "Keep-Alive",
                               keep_alive.c_str());
}

void ConnectionLimits::on_request_read(SoupServer *, SoupServerMessage *message, gpointer self) {
  static_cast<ConnectionLimits *>(self)->stop_timer(message);
}

void ConnectionLimits::on_got_headers(SoupServerMessage *message, gpointer self) {
  SoupMessageHeaders *headers = soup_server_message_get_request_headers(message);
  // A chunked body announces no length and is left to on_got_chunk().
  if (soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH) return;
  const goffset length = soup_message_headers_get_content_length(headers);
  auto *limits = static_cast<ConnectionLimits *>(self);
  if (length > static_cast<goffset>(limits->max_body_)) limits->refuse_body(message, length);
}

void ConnectionLimits::on_got_chunk(SoupServerMessage *message, GBytes *, gpointer self) {
  const goffset length = soup_server_message_get_request_body(message)->length;
  auto *limits = static_cast<ConnectionLimits *>(self);
  // The length is the running total, not this chunk's. With a cap of 1000, chunks of 600 and 400
  // pass, while 600 and 600 are refused at 1200.
  if (length > static_cast<goffset>(limits->max_body_)) limits->refuse_body(message, length);
}

gboolean ConnectionLimits::on_timeout(gpointer data) {
  auto *watch = static_cast<Watch *>(data);
  // Returning G_SOURCE_REMOVE ends this source, so the id is cleared first; the watch itself lives
  // on until its message goes.
  watch->timer = 0;
  g_message("closed the connection of %s: no whole request within %u s", peer(watch->message),
            watch->owner->timeout_);
  // libsoup sees the end of the stream and drops the connection and its message.
  if (GSocket *socket = soup_server_message_get_socket(watch->message))
    g_socket_shutdown(socket, TRUE, TRUE, nullptr);
  return G_SOURCE_REMOVE;
}

void ConnectionLimits::on_message_gone(gpointer data, GObject *) {
  auto *watch = static_cast<Watch *>(data);
  if (watch->timer != 0) g_source_remove(watch->timer);
  watch->owner->watches_.erase(watch);
  delete watch;
}

void ConnectionLimits::stop_timer(SoupServerMessage *message) {
  auto *watch = static_cast<Watch *>(g_object_get_data(G_OBJECT(message), kWatchKey));
  if (watch == nullptr || watch->timer == 0) return;
  g_source_remove(watch->timer);
  watch->timer = 0;
}

// Takes the connection from libsoup, which would otherwise read the whole body first, and
// answers and closes it at once.
void ConnectionLimits::refuse_body(SoupServerMessage *message, goffset length) {
  stop_timer(message);
  g_message("refused a request body of %s%" G_GOFFSET_FORMAT " bytes from %s: the cap is %zu",
            soup_message_headers_get_encoding(soup_server_message_get_request_headers(message)) ==
                    SOUP_ENCODING_CONTENT_LENGTH
                ? ""
                : "at least ",
            length, peer(message), static_cast<std::size_t>(max_body_));
  // The stolen stream belongs to this function from here on, hence the unref at the end.
  GIOStream *stream = soup_server_message_steal_connection(message);
  if (stream == nullptr) return;
  GOutputStream *output = g_io_stream_get_output_stream(stream);
  // One attempt that cannot block the loop; its result is ignored, as the connection closes either
  // way. The size leaves out the terminating NUL.
  if (G_IS_POLLABLE_OUTPUT_STREAM(output))
    g_pollable_output_stream_write_nonblocking(G_POLLABLE_OUTPUT_STREAM(output), kTooLarge,
                                               sizeof kTooLarge - 1, nullptr, nullptr);
  g_io_stream_close(stream, nullptr, nullptr);
  g_object_unref(stream);
}

}  // namespace wsuh::onvif
