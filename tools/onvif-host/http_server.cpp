// SPDX-License-Identifier: MIT
#include "tools/onvif-host/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace wsuh::onvif {
namespace {

// A body as it comes, on the heap only, wiped whole before any memory of it goes: when it
// grows, when the request has been answered and when its connection is dropped.
class WipedBody {
 public:
  WipedBody() = default;
  ~WipedBody() { release(); }
  // A copy would share the buffer, and both owners would wipe and free it.
  WipedBody(const WipedBody &) = delete;
  WipedBody &operator=(const WipedBody &) = delete;

  // Grows by hand and not with g_realloc(), which may free the old block with its bytes still in
  // it. The capacity never shrinks here; a smaller request changes nothing.
  void reserve(gsize capacity) {
    if (capacity <= capacity_) return;
    auto *grown = static_cast<char *>(g_malloc(capacity));
    if (size_ > 0) std::memcpy(grown, data_, size_);
    // release() sets the size to zero, so it is saved first.
    const gsize size = size_;
    release();
    data_ = grown;
    size_ = size;
    capacity_ = capacity;
  }
  void append(const char *bytes, gsize length) {
    // Doubling keeps the number of copies low when no length was announced: 900 bytes held in
    // 1000, plus 300 more, grows to max(1200, 2000) = 2000.
    if (size_ + length > capacity_) reserve(std::max(size_ + length, capacity_ * 2));
    std::memcpy(data_ + size_, bytes, length);
    size_ += length;
  }
  // Wipes the whole capacity, not just the bytes in use, with a call the compiler may not drop.
  // The body is empty but usable afterwards, so calling this again, as the destructor does, is
  // harmless.
  void release() {
    if (data_ != nullptr) {
      explicit_bzero(data_, capacity_);
      g_free(data_);
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
  }
  // The view is good only until the next reserve() that grows, append() or release(). An empty
  // body gives an empty string and not a null pointer.
  std::string_view view() const { return {data_ != nullptr ? data_ : "", size_}; }
  gsize size() const { return size_; }

 private:
  char *data_ = nullptr;
  gsize size_ = 0, capacity_ = 0;
};

// A null address or another family gives an empty string and leaves the port as it was. The port
// may be nullptr when the caller does not want it; the brackets go around IPv6 only, as a URL
// needs them.
std::string address_text(const sockaddr *address, guint *port, bool brackets) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address != nullptr && address->sa_family == AF_INET) {
    const auto *inet = reinterpret_cast<const sockaddr_in *>(address);
    inet_ntop(AF_INET, &inet->sin_addr, text, sizeof text);
    if (port != nullptr) *port = ntohs(inet->sin_port);
    return text;
  }
  if (address != nullptr && address->sa_family == AF_INET6) {
    const auto *inet = reinterpret_cast<const sockaddr_in6 *>(address);
    inet_ntop(AF_INET6, &inet->sin6_addr, text, sizeof text);
    if (port != nullptr) *port = ntohs(inet->sin6_port);
    return brackets ? "[" + std::string(text) + "]" : std::string(text);
  }
  return "";
}

// The media type of a Content-Type value: what comes before its parameters.
std::string media_type(const char *value) {
  // "text/xml; charset=utf-8" becomes "text/xml". Without a semicolon, find() gives npos and the
  // whole value is kept.
  if (value == nullptr) return "";
  std::string_view text(value);
  text = text.substr(0, text.find(';'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return std::string(text);
}

// A Content-Length the head announces, or -1.
gint64 announced_length(MHD_Connection *connection) {
  const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (value == nullptr) return -1;
  guint64 length = 0;
  // The upper bound of G_MAXINT64 keeps the cast below from turning negative, so -1 can only mean
  // absent or unreadable. The body is then measured as it arrives.
  if (!g_ascii_string_to_unsigned(value, 10, 0, G_MAXINT64, &length, nullptr)) return -1;
  return static_cast<gint64>(length);
}

}  // namespace

// What the server keeps of one connection, for as long as libmicrohttpd has it.
struct HttpServer::Connection {
  // May be nullptr when the socket is unknown.
  Connections::Client *client = nullptr;
  int fd = -1;
  std::string peer;  // the client's address
  std::string host;  // the address it reached, "[...]" around IPv6
  guint port = 0;    // and its port
  // Counted in respond(), which ends the connection when the limit is reached.
  guint requests = 0;
};

// One request on a connection, from its request line until its answer went out or the
// connection ended.
struct HttpServer::Request {
  // Borrowed, and nullptr if the connection has no context; on_connection() owns and deletes it,
  // so the request must end first.
  Connection *connection = nullptr;
  std::string target;  // as the request line had it
  std::string content_type;
  WipedBody body;
  // Tells the first call of on_request(), which brings only the head, from the later ones.
  bool head_seen = false;
  // Set once an answer has been made, perhaps before the whole body came; on_request() then serves
  // nothing more for this request.
  bool answered = false;
};

// The functions libmicrohttpd calls, with the HttpServer as self. A connection starts in
// on_connection(); each request on it then goes through on_request_line(), several calls of
// on_request() and on_completed(); the close comes back to on_connection(). Calls for one
// connection come on its daemon's thread, so Connection and Request need no lock.
struct Callbacks {
  static void *on_request_line(void *self, const char *uri, MHD_Connection *connection) {
    auto *server = static_cast<HttpServer *>(self);
    // The socket context is the Connection that on_connection() stored when the connection began.
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto *known = info != nullptr ? static_cast<HttpServer::Connection *>(info->socket_context) : nullptr;
    if (known != nullptr) server->connections_.request_started(known->client);
    // The pointer returned becomes the context on_request() and on_completed() receive;
    // on_completed() deletes it.
    auto *request = new HttpServer::Request;
    request->connection = known;
    request->target = uri != nullptr ? uri : "";
    return request;
  }

  static void on_connection(void *self, MHD_Connection *connection, void **context,
                            MHD_ConnectionNotificationCode code) {
    auto *server = static_cast<HttpServer *>(self);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      auto *known = static_cast<HttpServer::Connection *>(*context);
      // The client is reported closed before the Connection that holds its pointer is deleted.
      if (known != nullptr) server->connections_.closed(known->client);
      delete known;
      *context = nullptr;
      return;
    }
    const MHD_ConnectionInfo *fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const MHD_ConnectionInfo *peer = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    auto *known = new HttpServer::Connection;
    known->client = fd != nullptr ? server->connections_.started(fd->connect_fd) : nullptr;
    known->fd = fd != nullptr ? fd->connect_fd : -1;
    known->peer = address_text(peer != nullptr ? peer->client_addr : nullptr, nullptr, false);
    if (known->peer.empty()) known->peer = "an unknown address";
    // The socket's own address is the one this client reached, even when the server listens on a
    // wildcard address. The storage has room for either family; if the call fails, host stays
    // empty and port 0.
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (fd != nullptr && getsockname(fd->connect_fd, reinterpret_cast<sockaddr *>(&local), &length) == 0)
      known->host = address_text(reinterpret_cast<const sockaddr *>(&local), &known->port, true);
    *context = known;
  }

  static void on_completed(void *self, MHD_Connection *, void **context,
                           MHD_RequestTerminationCode code) {
    auto *server = static_cast<HttpServer *>(self);
    // Takes ownership first, so the request is deleted and its body wiped however it ended.
    std::unique_ptr<HttpServer::Request> request(static_cast<HttpServer::Request *>(*context));
    *context = nullptr;
    // Only an answer that went out in full counts as taken; a timeout, an error or a dropped
    // connection does not.
    if (request && request->answered && request->connection != nullptr &&
        code == MHD_REQUEST_TERMINATED_COMPLETED_OK)
      server->connections_.answer_taken(request->connection->client);
  }

  static MHD_Result respond(HttpServer &server, MHD_Connection *connection,
                            HttpServer::Request &request, const HttpAnswer &answer, bool close) {
    // Static data is sent from where it lies and must outlive the response. An ordinary body is
    // copied, because the HttpAnswer is gone before libmicrohttpd has sent it.
    MHD_Response *response =
        !answer.static_body.empty()
            ? MHD_create_response_from_buffer(answer.static_body.size(),
                                              const_cast<char *>(answer.static_body.data()),
                                              MHD_RESPMEM_PERSISTENT)
            : MHD_create_response_from_buffer(answer.body.size(), const_cast<char *>(answer.body.data()),
                                              MHD_RESPMEM_MUST_COPY);
    // MHD_NO makes libmicrohttpd close the connection without an answer.
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_SERVER, "onvif-host");
    if (!answer.content_type.empty())
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type.c_str());
    for (const std::string &challenge : answer.challenges)
      MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, challenge.c_str());
    if (answer.allow != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, answer.allow);
    // With max_requests at 100, the hundredth answer carries "Connection: close".
    HttpServer::Connection *known = request.connection;
    // A client that has closed its side needs no word: the worker reads the end of its
    // stream once the answer is out and closes the connection then.
    if (close || (known != nullptr && ++known->requests >= server.limits_.max_requests))
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    request.answered = true;
    if (known != nullptr) server.connections_.answered(known->client);
    const MHD_Result queued = MHD_queue_response(connection, answer.status, response);
    // Gives up only this function's reference; a queued response holds one of its own until it is
    // sent. It is needed whether queueing worked or not.
    MHD_destroy_response(response);
    return queued;
  }

  // Answers 413 and closes: nothing more of the body is read.
  static MHD_Result refuse_body(HttpServer &server, MHD_Connection *connection,
                                HttpServer::Request &request, gint64 length, bool announced) {
    // Without an announced length the number is just what has arrived so far, hence "at least" in
    // the log line.
    const std::string &peer = request.connection != nullptr ? request.connection->peer : "an unknown address";
    server.refusals_.refused(peer, "refused a request body over the cap",
                             "refused a request body of " + std::string(announced ? "" : "at least ") +
                                 std::to_string(length) + " bytes from " + peer + ": the cap is " +
                                 std::to_string(server.limits_.body_bytes),
                             g_get_monotonic_time());
    request.body.release();
    HttpAnswer answer;
    answer.status = 413;
    return respond(server, connection, request, answer, true);
  }

  // Called in three stages: once with the head alone, then for each piece of body, then with no
  // data left, when the request is served. Returning MHD_NO drops the connection.
  static MHD_Result on_request(void *self, MHD_Connection *connection, const char *, const char *method,
                               const char *, const char *upload, size_t *upload_size, void **context) {
    auto &server = *static_cast<HttpServer *>(self);
    auto *request = static_cast<HttpServer::Request *>(*context);
    if (request == nullptr) return MHD_NO;  // every request line made one
    Connections::Client *client = request->connection != nullptr ? request->connection->client : nullptr;
    if (!request->head_seen) {
      request->head_seen = true;
      if (!server.connections_.head_read(client)) return MHD_NO;
      const std::string_view path = std::string_view(request->target).substr(0, request->target.find('?'));
      bool served = false;
      // A path matches whole or up to a slash: for "/onvif/media_service",
      // "/onvif/media_service/x" is served and "/onvif/media_service2" is not. The index stays in
      // range because an equal path was accepted before it is used.
      for (const std::string &prefix : server.paths_)
        served = served || path == prefix || (path.starts_with(prefix) && path[prefix.size()] == '/');
      if (!served) {
        HttpAnswer answer;
        answer.status = MHD_HTTP_NOT_FOUND;
        return respond(server, connection, *request, answer, false);
      }
      const gint64 length = announced_length(connection);
      // An unknown length of -1 passes here and is caught by the running count below.
      if (length > static_cast<gint64>(server.limits_.body_bytes))
        return refuse_body(server, connection, *request, length, true);
      // Reserved in one go, so the body is not copied as it grows; the check above bounds the
      // size.
      if (length > 0) request->body.reserve(static_cast<gsize>(length));
      request->content_type = media_type(
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE));
      return MHD_YES;
    }
    if (*upload_size > 0) {
      // Zero tells libmicrohttpd that every byte was taken, so the size must be saved before it is
      // reset.
      const gsize size = *upload_size;
      *upload_size = 0;
      if (request->answered) return MHD_YES;  // refused already: the connection closes
      // The server's buffer held these bytes: none of them stays there.
      if (request->body.size() + size > server.limits_.body_bytes) {
        explicit_bzero(const_cast<char *>(upload), size);
        // With a cap of 65536, 60000 bytes held and 8000 more give "at least 68000".
        return refuse_body(server, connection, *request, static_cast<gint64>(request->body.size() + size),
                           false);
      }
      request->body.append(upload, size);
      explicit_bzero(const_cast<char *>(upload), size);
      // Reports the total received so far, not the size of this piece.
      return server.connections_.body_read(client, request->body.size()) ? MHD_YES : MHD_NO;
    }
    // The answer is already queued; a second one must not follow.
    if (request->answered) return MHD_YES;

    HttpRequest http;
    http.method = method;
    http.target = request->target;
    // The path is a view into http.target, so the target has to be set first.
    http.path = std::string_view(http.target).substr(0, http.target.find('?'));
    http.authorization = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    http.content_type = request->content_type.empty() ? nullptr : request->content_type.c_str();
    http.body = request->body.view();
    if (request->connection != nullptr) {
      http.peer = request->connection->peer;
      http.host = request->connection->host;
      http.port = request->connection->port;
    }
    if (request->connection != nullptr) server.connections_.request_read(client);
    HttpAnswer answer;
    // Runs on the daemon's only thread: the other connections of that daemon wait until it
    // returns.
    server.serve_(http, answer);
    // Answered: nothing needs what the body held any more.
    request->body.release();
    // The body's memory is gone by now, so the answer may not hold a view into it.
    return respond(server, connection, *request, answer, false);
  }
};

// Starts no thread. The connections and the refusal log are used by the callbacks, so they must
// outlive the daemons.
HttpServer::HttpServer(const Limits &limits, std::vector<std::string> paths, Connections &connections,
                       RefusalLog &refusals, Serve serve)
    : limits_(limits), connections_(connections), refusals_(refusals), paths_(std::move(paths)),
      serve_(std::move(serve)) {}

HttpServer::~HttpServer() { stop(); }

gboolean HttpServer::start(GError **error) {
  // poll(), not epoll: libmicrohttpd's epoll (edge-triggered) takes a read shorter than
  // its buffer for "nothing more to read", so an end of stream that came in with a
  // request's last bytes is never read, and the connection stays until a deadline. poll()
  // reports it on the next turn.
  const unsigned flags = MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC;
  // One daemon with one thread for each of limits_.threads. They have no listening socket and get
  // their connections from take(); the ITC flag lets another thread wake a daemon out of poll().
  for (guint i = 0; i < limits_.threads; ++i) {
    MHD_Daemon *daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Callbacks::on_request, this, MHD_OPTION_URI_LOG_CALLBACK,
        &Callbacks::on_request_line, this, MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::on_completed, this,
        MHD_OPTION_NOTIFY_CONNECTION, &Callbacks::on_connection, this, MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(limits_.max_connections), MHD_OPTION_END);
    if (daemon == nullptr) {
      // Ends the daemons already started, so a failed start leaves none running.
      stop();
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "cannot start the HTTP server's %u threads",
                  limits_.threads);
      return FALSE;
    }
    daemons_.push_back(daemon);
  }
  return TRUE;
}

// The socket is given up in every case: libmicrohttpd owns it after MHD_add_connection(), even on
// failure, and without daemons it is closed here. The list is read without a lock, so start() and
// stop() may not run meanwhile.
bool HttpServer::take(int fd, const sockaddr *address, socklen_t length) {
  if (!daemons_.empty()) {
    // Deals connections out in turn: with 3 daemons, a count of 4 picks index 1. Relaxed order is
    // enough, as only the number itself matters.
    MHD_Daemon *daemon = daemons_[next_.fetch_add(1, std::memory_order_relaxed) % daemons_.size()];
    return MHD_add_connection(daemon, fd, address, length) == MHD_YES;
  }
  close(fd);
  return false;
}

// MHD_stop_daemon() waits for the daemon's thread and closes its connections, which still runs the
// callbacks, so this may not be called from one of them. The list is cleared, so a second call, as
// from the destructor, does nothing.
void HttpServer::stop() {
  for (MHD_Daemon *daemon : daemons_) MHD_stop_daemon(daemon);
  daemons_.clear();
}

}  // namespace wsuh::onvif
