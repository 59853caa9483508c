// SPDX-License-Identifier: MIT
#include "bench/http_load.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

namespace wsuh::bench {
namespace {

enum class Phase { warmup, measure, stop };

struct Shared {
  const LoadSettings &settings;
  sockaddr_in address{};
  std::atomic<Phase> phase{Phase::warmup};
  std::atomic<std::uint64_t> answered{0}, failed{0};
};

struct Client {
  int fd = -1;
  enum class State { connecting, receiving, draining } state = State::connecting;
  std::size_t sent = 0;
  std::string in;
};

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if ((text[i] | 0x20) != (prefix[i] | 0x20)) return false;
  return true;
}

// The response's length with its head, its status and whether it ends the connection;
// 0 while it is not whole yet.
std::size_t whole_response(const std::string &in, unsigned &status, bool &closes) {
  const std::size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  const std::string_view head(in.data(), end + 2);
  status = head.size() > 12 ? static_cast<unsigned>(std::atoi(head.data() + 9)) : 0;
  std::size_t length = 0;
  closes = false;
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();) {
    const std::size_t next = head.find("\r\n", at + 2);
    const std::string_view line = head.substr(at + 2, next - at - 2);
    if (iequals_prefix(line, "content-length:")) length = std::strtoul(line.data() + 15, nullptr, 10);
    if (iequals_prefix(line, "connection:") && line.find("close") != std::string_view::npos) closes = true;
    at = next;
  }
  const std::size_t total = end + 4 + length;
  return in.size() >= total ? total : 0;
}

class Worker {
 public:
  Worker(Shared &shared, unsigned clients) : shared_(shared), clients_(clients) {}

  void run() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    for (Client &client : clients_) open(client);
    epoll_event events[256];
    while (shared_.phase.load(std::memory_order_relaxed) != Phase::stop) {
      const int ready = epoll_wait(epoll_, events, 256, 100);
      for (int i = 0; i < ready; ++i) {
        Client &client = clients_[events[i].data.u32];
        if (events[i].events & EPOLLOUT)
          on_writable(client);
        else
          on_readable(client);
      }
    }
    for (Client &client : clients_)
      if (client.fd >= 0) ::close(client.fd);
    ::close(epoll_);
  }

 private:
  std::uint32_t index(const Client &client) const {
    return static_cast<std::uint32_t>(&client - clients_.data());
  }

  void open(Client &client) {
    client.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client.state = Client::State::connecting;
    client.sent = 0;
    client.in.clear();
    connect(client.fd, reinterpret_cast<const sockaddr *>(&shared_.address), sizeof shared_.address);
    epoll_event event{EPOLLOUT, {}};
    event.data.u32 = index(client);
    epoll_ctl(epoll_, EPOLL_CTL_ADD, client.fd, &event);
  }

  void reopen(Client &client) {
    ::close(client.fd);
    open(client);
  }

  void fail(Client &client) {
    if (shared_.phase.load(std::memory_order_relaxed) == Phase::measure)
      shared_.failed.fetch_add(1, std::memory_order_relaxed);
    reopen(client);
  }

  // Sends what is left of the request; true once all of it is out.
  bool send_rest(Client &client) {
    const std::string &request = shared_.settings.request;
    while (client.sent < request.size()) {
      const ssize_t sent = ::send(client.fd, request.data() + client.sent, request.size() - client.sent,
                                  MSG_NOSIGNAL);
      if (sent < 0 && errno == EAGAIN) return false;
      if (sent <= 0) return false;
      client.sent += static_cast<std::size_t>(sent);
    }
    return true;
  }

  void on_writable(Client &client) {
    int error = 0;
    socklen_t size = sizeof error;
    if (client.state == Client::State::connecting &&
        (getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0))
      return fail(client);
    client.state = Client::State::receiving;
    if (!send_rest(client) && (errno != EAGAIN)) return fail(client);
    if (client.sent < shared_.settings.request.size()) return;
    epoll_event event{EPOLLIN, {}};
    event.data.u32 = index(client);
    epoll_ctl(epoll_, EPOLL_CTL_MOD, client.fd, &event);
  }

  void on_readable(Client &client) {
    char buffer[16384];
    while (true) {
      const ssize_t got = recv(client.fd, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EAGAIN) return;
      if (got <= 0) {
        if (client.state == Client::State::draining) return reopen(client);
        return fail(client);
      }
      if (client.state == Client::State::draining) continue;
      client.in.append(buffer, static_cast<std::size_t>(got));
      unsigned status = 0;
      bool closes = false;
      const std::size_t length = whole_response(client.in, status, closes);
      if (length == 0) continue;
      if (shared_.phase.load(std::memory_order_relaxed) == Phase::measure)
        (status == 200 ? shared_.answered : shared_.failed).fetch_add(1, std::memory_order_relaxed);
      client.in.erase(0, length);
      if (!shared_.settings.keep_alive || closes) {
        client.state = Client::State::draining;  // the server closes first: its side waits
        continue;
      }
      client.sent = 0;
      if (!send_rest(client)) {
        if (errno != EAGAIN) return fail(client);
        epoll_event event{EPOLLOUT, {}};
        event.data.u32 = index(client);
        epoll_ctl(epoll_, EPOLL_CTL_MOD, client.fd, &event);
        return;
      }
    }
  }

  Shared &shared_;
  std::vector<Client> clients_;
  int epoll_ = -1;
};

// The process's user and system time in microseconds, or -1.
double cpu_us(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

}  // namespace

std::string with_connection(const std::string &request, bool keep_alive) {
  std::string text = request;
  const std::size_t head_end = text.find("\r\n\r\n");
  const std::size_t at = text.find("\r\nConnection: close");
  if (at != std::string::npos && at < head_end) text.erase(at, 19);
  if (!keep_alive) text.insert(text.find("\r\n\r\n"), "\r\nConnection: close");
  return text;
}

bool run_load(const LoadSettings &settings, LoadResult &result, std::string &error) {
  Shared shared{settings};
  shared.address.sin_family = AF_INET;
  shared.address.sin_port = htons(static_cast<std::uint16_t>(settings.port));
  if (inet_pton(AF_INET, settings.address.c_str(), &shared.address.sin_addr) != 1) {
    error = "not an IPv4 address: " + settings.address;
    return false;
  }
  const unsigned threads = std::max(1u, std::min(settings.threads, settings.clients));
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> running;
  for (unsigned i = 0; i < threads; ++i) {
    const unsigned clients = settings.clients / threads + (i < settings.clients % threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(shared, clients));
    running.emplace_back([&settings, &workers, i] {
      if (!settings.cpus.empty()) pin(settings.cpus[i % settings.cpus.size()]);
      workers[i]->run();
    });
  }
  using Clock = std::chrono::steady_clock;
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.warmup_seconds));
  const double cpu_before = settings.server != 0 ? cpu_us(settings.server) : 0;
  const auto start = Clock::now();
  shared.phase = Phase::measure;
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.seconds));
  shared.phase = Phase::stop;
  const auto end = Clock::now();
  const double cpu_after = settings.server != 0 ? cpu_us(settings.server) : 0;
  for (std::thread &thread : running) thread.join();
  result.answered = shared.answered;
  result.failed = shared.failed;
  result.seconds = std::chrono::duration<double>(end - start).count();
  if (settings.server != 0 && result.answered > 0)
    result.server_cpu_us_per_request = (cpu_after - cpu_before) / static_cast<double>(result.answered);
  return true;
}

}  // namespace wsuh::bench
