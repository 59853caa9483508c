// SPDX-License-Identifier: MIT
#include "tools/onvif-host/connections.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/locks.h"

namespace wsuh::onvif {
namespace {

// The kernel holds this many connects that the host has not accepted yet (Linux caps it
// at net.core.somaxconn): a burst waits there rather than for a SYN retry.
constexpr int kListenBacklog = 4096;
// Accepts per wake-up, so that a flood of connects leaves room for the deadlines.
constexpr int kAcceptsPerWakeup = 64;
// Connections made to go that may still hold their descriptors while new ones come in;
// kReservedDescriptors leaves room for them.
constexpr std::size_t kClosingSlack = 32;
// Memory a connection holds beyond its body (the server's buffers and records), for
// telling when enough has gone to give back.
constexpr gsize kConnectionBytes = gsize{16} * 1024;
constexpr gsize kTrimAfterBytes = gsize{1024} * 1024;
// While the only connections that could make room have bytes the server has yet to read,
// the host looks again this soon: the server reads them within a turn of its loop.
constexpr gint64 kUnreadRetry = 5 * G_TIME_SPAN_MILLISECOND;
// Candidates looked at for making room before the host waits for the server to read.
constexpr int kRoomCandidates = 8;

std::string address_text(const sockaddr_storage &address) {
  char text[INET6_ADDRSTRLEN] = "an unknown address";
  if (address.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(address).sin_addr, text, sizeof text);
  else if (address.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr, text, sizeof text);
  return text;
}

bool out_of_descriptors(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Bytes the client sent that the server has not read yet.
int unread_bytes(int fd) {
  int bytes = 0;
  return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : 1;
}

}  // namespace

// One accepted connection, from its accept until the server lets it go.
struct Connections::Client {
  enum class State { opening, receiving, serving, served, idle, closing };

  Client(int fd, const sockaddr_storage &address, socklen_t length, std::string peer_name, Peer *peer,
         gint64 accepted)
      : fd(fd),
        address(address),
        address_length(length),
        peer_name(std::move(peer_name)),
        peer(peer),
        accepted(accepted),
        since(accepted) {}

  // Moves to `next` unless it is closing (closing is for good): false when it is.
  bool enter(State next) {
    State current = state.load();
    do {
      if (current == State::closing) return false;
    } while (!state.compare_exchange_weak(current, next));
    return true;
  }

  // Whether the descriptor is still this connection's: the server may have closed it
  // without a word (when it cannot allocate what a connection needs), and the number may
  // be another's since.
  bool still_open() const {
    sockaddr_storage now{};
    socklen_t length = sizeof now;
    return getpeername(fd, reinterpret_cast<sockaddr *>(&now), &length) == 0 &&
           length == address_length && std::memcmp(&now, &address, length) == 0;
  }

  int fd;
  sockaddr_storage address;
  socklen_t address_length;
  std::string peer_name;
  Peer *peer;
  gint64 accepted;
  std::list<Client *>::iterator in_all{}, in_peer{};
  bool linked = false;  // the server has it (under the lock)
  std::atomic<State> state{State::opening};
  std::atomic<gint64> since;     // when the current request began: the accept, or the answer before
  std::atomic<gint64> deadline{G_MAXINT64};
  std::atomic<gsize> body_bytes{0};  // held by a body not yet whole
  std::atomic<gsize> peak_body_bytes{0};
  std::atomic<bool> kept_alive{false};  // answered before
};

Connections::Connections(const Limits &limits, RefusalLog &refusals)
    : limits_(limits), refusals_(refusals), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Connections::~Connections() {
  stop();
  if (listener_) g_socket_close(listener_.get(), nullptr);
  if (wake_fd_ >= 0) close(wake_fd_);
  // The server has let every connection go by now; what it did not report goes here.
  MutexLock lock(lock_);
  for (Client *client : clients_) delete client;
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
  return TRUE;
}

void Connections::start(Handover handover) {
  handover_ = std::move(handover);
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void Connections::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  wake();
  thread_.join();
}

void Connections::close_all() {
  const gint64 until = g_get_monotonic_time() + 5 * G_TIME_SPAN_SECOND;
  MutexLock lock(lock_);
  for (Client *client : clients_) {
    Client::State state = client->state.exchange(Client::State::closing);
    if (state != Client::State::closing) {
      --client->peer->live;
      ++closing_;
      partial_body_bytes_ -= client->body_bytes.exchange(0);
      shutdown(client->fd, SHUT_RDWR);
    }
  }
  while (std::any_of(clients_.begin(), clients_.end(), [](const Client *client) { return client->linked; }))
    if (!wait_gone(until)) return;
}

void Connections::wake() {
  const guint64 one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
}

std::size_t Connections::open() const {
  MutexLock lock(lock_);
  return clients_.size();
}

std::size_t Connections::idle() const {
  MutexLock lock(lock_);
  return static_cast<std::size_t>(std::count_if(clients_.begin(), clients_.end(), [](const Client *client) {
    return client->state.load() == Client::State::idle;
  }));
}

std::size_t Connections::taken_on() const {
  MutexLock lock(lock_);
  return static_cast<std::size_t>(
      std::count_if(clients_.begin(), clients_.end(), [](const Client *client) { return client->linked; }));
}

gint64 Connections::timeout_ms(gint64 now) const {
  gint64 until = next_check_.load();
  if (paused_ != Pause::none) until = std::min(until, retry_at_);
  if (refusals_.tracked() > 0) until = std::min(until, next_flush_);
  if (freed_since_trim_ >= kTrimAfterBytes) until = std::min(until, now + G_TIME_SPAN_SECOND);
  if (until == G_MAXINT64) return -1;
  return std::max<gint64>(0, (until - now + 999) / 1000);
}

void Connections::run() {
  const int listener = g_socket_get_fd(listener_.get());
  while (!stopping_) {
    gint64 now = g_get_monotonic_time();
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {listener, POLLIN, 0}};
    const nfds_t count = paused_ == Pause::none ? 2 : 1;
    const int timeout = static_cast<int>(std::min<gint64>(timeout_ms(now), G_MAXINT));
    if (poll(fds, count, timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      guint64 ignored = 0;
      (void)!read(wake_fd_, &ignored, sizeof ignored);
    }
    now = g_get_monotonic_time();
    if (now >= next_check_.load()) {
      MutexLock lock(lock_);
      expire_locked(now);
    }
    if (refusals_.tracked() > 0 && now >= next_flush_) {
      refusals_.flush(now);
      next_flush_ = now + G_TIME_SPAN_SECOND;
    }
    {
      MutexLock lock(lock_);
      freed_since_trim_ += std::exchange(freed_, 0);
    }
    if (freed_since_trim_ >= kTrimAfterBytes) {
      // glibc keeps freed memory for the process; many small bodies freed together stay
      // in its heap unless it is told to give them back.
#ifdef __GLIBC__
      malloc_trim(0);
#endif
      freed_since_trim_ = 0;
    }
    // A pause ends when its time is up or a connection ended (the wake-up).
    if (paused_ != Pause::none && (now >= retry_at_ || (fds[0].revents & POLLIN))) paused_ = Pause::none;
    if (paused_ == Pause::none && !stopping_) accept_ready(now);
  }
}

void Connections::accept_ready(gint64 now) {
  const int listener = g_socket_get_fd(listener_.get());
  for (int i = 0; i < kAcceptsPerWakeup; ++i) {
    bool full = false;
    {
      MutexLock lock(lock_);
      if (clients_.size() >= limits_.max_connections + kClosingSlack) {
        paused_ = Pause::full;  // until the closing ones are gone
        retry_at_ = now + G_TIME_SPAN_SECOND;
        return;
      }
      // One let in over the cap is paid for before another comes in.
      if (owed_ > 0) {
        if (!make_room(now)) return;
        --owed_;
      }
      full = clients_.size() - closing_ >= limits_.max_connections;
    }
    // Room is made only for a connect that waits, and once its address is known: at its
    // address's cap one of that address's own makes room, and no other goes for it.
    if (full) {
      pollfd waiting{listener, POLLIN, 0};
      if (poll(&waiting, 1, 0) != 1) return;
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = accept4(listener, reinterpret_cast<sockaddr *>(&address), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        // The time without room ends once the host has caught up with the connects.
        if (warned_) {
          g_message("accepting connections again (%zu open)", open());
          warned_ = false;
        }
        return;
      }
      if (out_of_descriptors(error)) return pause(Pause::no_descriptors, error);
      continue;  // a connect given up, say
    }
    ++accepted_;
    admit(fd, address, length, now, full);
  }
}

// At the total cap: a connection that can make room goes, and the new one may come in.
// False: nothing to accept now.
bool Connections::make_room(gint64 now) {
  Client *chosen = room_maker(clients_);
  // The connections of an address holding more may not be able to make room yet (no
  // worker has taken them on, their bytes are unread): one of an address within its share
  // waits for them rather than going in their place.
  if (chosen != nullptr && !may_lose_one(*chosen->peer)) chosen = nullptr;
  if (chosen != nullptr) {
    ++closed_for_room_;  // before the shutdown its client sees
    close_locked(chosen, "closed a connection to make room for a new one",
                 "closed a connection of " + chosen->peer_name + " to make room for a new one: " +
                     std::to_string(clients_.size() - closing_) + " open");
    return true;
  }
  const bool waiting = std::any_of(clients_.begin(), clients_.end(), [](const Client *client) {
    const Client::State state = client->state.load();
    return state == Client::State::closing || state == Client::State::opening ||
           state == Client::State::receiving || state == Client::State::idle;
  });
  if (waiting) {
    // Those closing go, and the server reads those with unread bytes, within moments.
    paused_ = Pause::full;
    retry_at_ = now + kUnreadRetry;
    return false;
  }
  pause(Pause::full, 0);
  return false;
}

// An address loses a connection at the total cap only when it holds more than its share
// of the places, or when no address does.
bool Connections::may_lose_one(const Peer &peer) const {
  std::size_t addresses = 0;
  bool any_above = false;
  for (const auto &[name, other] : peers_) addresses += other.live > 0;
  const auto above = [&](const Peer &p) { return p.live * addresses > limits_.max_connections; };
  if (above(peer)) return true;
  for (const auto &[name, other] : peers_) any_above = any_above || above(other);
  return !any_above;
}

bool Connections::may_make_room(const Client *client) const {
  const Client::State state = client->state.load();
  return client->linked &&
         (state == Client::State::opening || state == Client::State::receiving ||
          state == Client::State::idle);
}

// The connection that makes room among these: of the address that holds the most, an
// idle one before one with a request in progress, the oldest first; never one the server
// has unread bytes of. nullptr: none can.
Connections::Client *Connections::room_maker(const std::list<Client *> &clients) const {
  std::vector<const Client *> passed;
  for (int look = 0; look < kRoomCandidates; ++look) {
    Client *best = nullptr;
    for (Client *client : clients) {
      if (!may_make_room(client) ||
          std::find(passed.begin(), passed.end(), client) != passed.end())
        continue;
      if (best == nullptr || client->peer->live > best->peer->live ||
          (client->peer->live == best->peer->live && client->state.load() == Client::State::idle &&
           best->state.load() != Client::State::idle))
        best = client;
    }
    if (best == nullptr) return nullptr;
    if (unread_bytes(best->fd) == 0) return best;
    passed.push_back(best);
  }
  return nullptr;
}

void Connections::admit(int fd, const sockaddr_storage &address, socklen_t length, gint64 now,
                        bool full) {
  std::string peer_name = address_text(address);
  Client *client = nullptr;
  {
    MutexLock lock(lock_);
    auto found = peers_.find(peer_name);
    if (found == peers_.end()) found = peers_.emplace(peer_name, Peer{}).first;
    Peer &peer = found->second;
    bool room = !full;
    if (peer.live >= limits_.max_peer_connections) {
      if (Client *chosen = room_maker(peer.clients)) {
        ++closed_for_room_;  // before the shutdown its client sees
        close_locked(chosen, "closed a connection to make room for one of the same address",
                     "closed a connection of " + peer_name +
                         " to make room for another of the same address");
        room = true;
      } else if (std::none_of(peer.clients.begin(), peer.clients.end(), [](const Client *c) {
                   const Client::State state = c->state.load();
                   return state != Client::State::serving && state != Client::State::served;
                 })) {
        refusals_.refused(peer_name, "refused a connection: all of its address are being served",
                          "refused a connection of " + peer_name + ": all its " +
                              std::to_string(peer.live) + " connections are being served",
                          now);
        if (peer.clients.empty()) peers_.erase(found);
        close(fd);
        return;
      }
      // Else one of its own makes room once the server has read it: until then the
      // address holds one more.
    }
    // At the total cap the connection that makes room is of the address that holds the
    // most; until one can, this one is over the cap and owed.
    if (!room && !make_room(now)) ++owed_;
    // A record of a descriptor the server closed without a word is stale.
    if (const auto stale = by_fd_.find(fd); stale != by_fd_.end()) forget_locked(stale->second);
    client = new Client(fd, address, length, std::move(peer_name), &peer, now);
    client->in_all = clients_.insert(clients_.end(), client);
    client->in_peer = peer.clients.insert(peer.clients.end(), client);
    ++peer.live;
    by_fd_.emplace(fd, client);
  }
  // Until its worker takes it on, the time is when to look whether it is still there.
  set_deadline(client, now + limits_.head_timeout_seconds * G_TIME_SPAN_SECOND);
  if (handover_(fd, reinterpret_cast<const sockaddr *>(&address), length)) return;
  // The server closed the socket; its record goes, unless the server reported it gone.
  MutexLock lock(lock_);
  if (const auto found = by_fd_.find(fd); found != by_fd_.end() && found->second == client)
    forget_locked(client);
}

Connections::Client *Connections::started(int fd) {
  Client *client = nullptr;
  {
    MutexLock lock(lock_);
    const auto found = by_fd_.find(fd);
    if (found == by_fd_.end()) return nullptr;
    client = found->second;
    client->linked = true;
  }
  // The client's time runs from when a worker reads it, not while it waits for a busy one.
  if (client->state.load() == Client::State::opening)
    set_deadline(client, g_get_monotonic_time() + limits_.head_timeout_seconds * G_TIME_SPAN_SECOND);
  return client;
}

void Connections::closed(Client *client) {
  if (client == nullptr) return;
  {
    MutexLock lock(lock_);
    forget_locked(client);
    g_cond_broadcast(&gone_);
  }
  wake();
}

// Under the lock: waits for a connection to go, until `until`; false once it is past.
bool Connections::wait_gone(gint64 until) {
#ifdef WSUH_THREAD_SANITIZER
  __tsan_mutex_pre_unlock(&lock_, 0);
  __tsan_mutex_post_unlock(&lock_, 0);
#endif
  const gboolean signalled = g_cond_wait_until(&gone_, &lock_, until);
#ifdef WSUH_THREAD_SANITIZER
  __tsan_mutex_pre_lock(&lock_, __tsan_mutex_linker_init);
  __tsan_mutex_post_lock(&lock_, __tsan_mutex_linker_init, 0);
#endif
  return signalled != FALSE;
}

void Connections::forget_locked(Client *client) {
  if (client->state.load() == Client::State::closing)
    --closing_;
  else
    --client->peer->live;
  partial_body_bytes_ -= client->body_bytes.exchange(0);
  freed_ += client->peak_body_bytes.load() + kConnectionBytes;
  client->peer->clients.erase(client->in_peer);
  if (client->peer->clients.empty()) peers_.erase(client->peer_name);
  clients_.erase(client->in_all);
  by_fd_.erase(client->fd);
  delete client;
}

// Makes the connection go: the server sees its end and lets it go within a turn of its
// loop. Its body no longer counts.
void Connections::close_locked(Client *client, const char *kind, const std::string &line) {
  if (!client->enter(Client::State::closing)) return;
  --client->peer->live;
  ++closing_;
  partial_body_bytes_ -= client->body_bytes.exchange(0);
  if (kind != nullptr) refusals_.refused(client->peer_name, kind, line, g_get_monotonic_time());
  shutdown(client->fd, SHUT_RDWR);
}

void Connections::expire_locked(gint64 now) {
  gint64 next = G_MAXINT64;
  next_check_ = G_MAXINT64;
  const std::string timeout = std::to_string(limits_.request_timeout_seconds);
  for (auto it = clients_.begin(); it != clients_.end();) {
    Client *client = *it++;
    const gint64 deadline = client->deadline.load();
    const Client::State state = client->state.load();
    // One the server has not taken on yet waits for a busy worker, unless the server
    // closed it without a word: then its descriptor may be another's, and it goes without
    // a shutdown.
    if (!client->linked && deadline <= now) {
      if (!client->still_open()) {
        forget_locked(client);
        continue;
      }
      client->deadline = now + limits_.head_timeout_seconds * G_TIME_SPAN_SECOND;
      next = std::min(next, client->deadline.load());
      continue;
    }
    if (state == Client::State::closing) continue;
    if (deadline > now) {
      next = std::min(next, deadline);
      continue;
    }
    const std::string &peer = client->peer_name;
    // Counted before the shutdown its client sees.
    if (state != Client::State::idle && state != Client::State::serving) ++closed_for_time_;
    switch (state) {
      case Client::State::idle:
        close_locked(client, nullptr, "");  // a kept-alive connection that went quiet
        continue;
      case Client::State::serving:
        continue;
      case Client::State::served:
        close_locked(client, "closed a connection: its answer not taken in time",
                     "closed the connection of " + peer + ": its answer not taken within " + timeout + " s");
        break;
      case Client::State::opening:
        if (client->kept_alive)
          close_locked(client, "closed a connection: no whole request head in time",
                       "closed the connection of " + peer + ": no whole request head within " +
                           std::to_string(limits_.idle_timeout_seconds) + " s of its last answer");
        else
          close_locked(client, "closed a connection: no whole request head in time",
                       "closed the connection of " + peer + ": no whole request head within " +
                           std::to_string(limits_.head_timeout_seconds) + " s");
        break;
      default:
        close_locked(client, "closed a connection: no whole request in time",
                     "closed the connection of " + peer + ": no whole request within " + timeout + " s");
        break;
    }
  }
  // A deadline set meanwhile lowered next_check_ itself.
  gint64 current = next_check_.load();
  while (next < current && !next_check_.compare_exchange_weak(current, next)) {
  }
}

void Connections::set_deadline(Client *client, gint64 at) {
  client->deadline = at;
  gint64 current = next_check_.load();
  while (at < current) {
    if (next_check_.compare_exchange_weak(current, at)) {
      wake();
      return;
    }
  }
}

// Stops accepting until a connection ends or the time to look again, with one warning for
// the whole time.
void Connections::pause(Pause why, int error) {
  if (!warned_) {
    if (why == Pause::full)
      g_warning("not accepting connections: all %zu hold a request being served; accepting "
                "again once one ends",
                clients_.size());
    else
      g_warning("not accepting connections: %s (%zu open); accepting again once one ends",
                g_strerror(error), open());
    warned_ = true;
  }
  paused_ = why;
  // Descriptors may come back from elsewhere (the library's files and bus connections):
  // look again each second.
  retry_at_ = g_get_monotonic_time() + G_TIME_SPAN_SECOND;
}

void Connections::request_started(Client *client) {
  if (client == nullptr) return;
  Client::State idle = Client::State::idle;
  client->state.compare_exchange_strong(idle, Client::State::opening);
}

bool Connections::head_read(Client *client) {
  if (client == nullptr) return true;
  if (!client->enter(Client::State::receiving)) return false;
  set_deadline(client, client->since.load() + limits_.request_timeout_seconds * G_TIME_SPAN_SECOND);
  return true;
}

bool Connections::body_read(Client *client, gsize bytes) {
  if (client == nullptr) return true;
  if (client->state.load() == Client::State::closing) return false;
  const gsize before = client->body_bytes.exchange(bytes);
  partial_body_bytes_ += bytes - before;
  body_bytes_read_ += bytes - before;
  client->peak_body_bytes = std::max(client->peak_body_bytes.load(), bytes);
  // Made to go meanwhile: what it holds no longer counts.
  if (client->state.load() == Client::State::closing) {
    partial_body_bytes_ -= client->body_bytes.exchange(0);
    return false;
  }
  if (partial_body_bytes_.load() > limits_.partial_body_bytes) drop_partial_bodies();
  return client->state.load() != Client::State::closing;
}

// Past the budget, the bodies of the address whose unfinished bodies hold the most go,
// its oldest first, until the rest fit.
void Connections::drop_partial_bodies() {
  MutexLock lock(lock_);
  while (partial_body_bytes_.load() > limits_.partial_body_bytes) {
    std::map<const Peer *, gsize> held;
    for (const Client *client : clients_)
      if (client->state.load() == Client::State::receiving) held[client->peer] += client->body_bytes.load();
    const Peer *most = nullptr;
    gsize most_bytes = 0;
    for (const auto &[peer, bytes] : held)
      if (bytes > most_bytes) most = peer, most_bytes = bytes;
    if (most == nullptr) return;
    Client *oldest = nullptr;
    for (Client *client : most->clients)
      if (client->state.load() == Client::State::receiving && client->body_bytes.load() > 0) {
        oldest = client;
        break;
      }
    if (oldest == nullptr) return;
    ++closed_for_room_;  // before the shutdown its client sees
    close_locked(oldest, "closed an unfinished connection: the bodies' memory is full",
                 "closed an unfinished connection of " + oldest->peer_name + ": " +
                     std::to_string(partial_body_bytes_.load() + oldest->body_bytes.load()) +
                     " bytes of bodies not yet whole");
  }
}

void Connections::request_read(Client *client) {
  if (client == nullptr) return;
  partial_body_bytes_ -= client->body_bytes.exchange(0);
  if (!client->enter(Client::State::serving)) return;
  // However long the host takes (a user change waits for the distribution service), the
  // client waits for it.
  client->deadline = G_MAXINT64;
}

void Connections::answered(Client *client) {
  if (client == nullptr) return;
  partial_body_bytes_ -= client->body_bytes.exchange(0);
  if (!client->enter(Client::State::served)) return;
  set_deadline(client, g_get_monotonic_time() + limits_.request_timeout_seconds * G_TIME_SPAN_SECOND);
}

void Connections::answer_taken(Client *client) {
  if (client == nullptr) return;
  const gint64 now = g_get_monotonic_time();
  client->kept_alive = true;
  client->since = now;
  Client::State served = Client::State::served;
  if (!client->state.compare_exchange_strong(served, Client::State::idle)) return;
  set_deadline(client, now + limits_.idle_timeout_seconds * G_TIME_SPAN_SECOND);
}

}  // namespace wsuh::onvif
