// SPDX-License-Identifier: MIT
// What the host's connections may hold of it together: places, descriptors, the memory of
// bodies not yet whole, and time; and that an honest client still gets in at the caps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/onvif-host/host_client.h"
#include "tests/onvif-host/soap_requests.h"

namespace wsuh::onvif {
namespace {

constexpr char kDevice[] = "/onvif/device_service";

std::string time_request() {
  return soap_post(kDevice, soap_envelope("", "<GetSystemDateAndTime xmlns=\"http://www.onvif.org/"
                                              "ver10/device/wsdl\"/>"));
}

// A request whose head says `length` bytes of body follow, and `sent` of them.
std::string partial_body(std::size_t length, std::size_t sent) {
  return "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
         "application/soap+xml\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n" + std::string(sent, ' ');
}

using HostConnections = HostTest;

TEST_F(HostConnections, AtACapTheOldestUnfinishedConnectionMakesRoomForAnHonestOne) {
  struct Case {
    const char *what;
    guint total, per_peer;
    std::vector<const char *> idle;  // the address of each idle connection, oldest first
    const char *honest;              // the address of the client with a whole request
    std::vector<bool> closed;        // which idle ones the host closes for it
  };
  const Case cases[] = {
      {"the total cap", 4, 4, {"127.0.0.1", "127.0.0.2", "127.0.0.1", "127.0.0.2"}, "127.0.0.3",
       {true, false, false, false}},
      // Another address keeps its connections: only the honest client's own makes room.
      {"one address's cap", 8, 2, {"127.0.0.2", "127.0.0.1", "127.0.0.2", "127.0.0.1"},
       "127.0.0.1", {false, true, false, false}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Settings settings;
    settings.max_connections = c.total;
    settings.max_peer_connections = c.per_peer;
    start(settings);
    unsigned answered = 0;
    std::vector<bool> closed;
    serve_while([&] {
      std::vector<std::unique_ptr<Connection>> idle;
      for (const char *from : c.idle) {
        idle.push_back(std::make_unique<Connection>(port(), from));
        idle.back()->send("POST /onvif/dev");
      }
      // The host takes them in first: connections accepted in the same turn as the honest
      // one never make room for it, as libsoup has not read them yet.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      Connection honest(port(), c.honest);
      honest.send(time_request());
      answered = honest.receive().status;
      for (const auto &connection : idle) closed.push_back(connection->closed_within(300));
    });
    EXPECT_EQ(answered, 200u);
    EXPECT_EQ(closed, c.closed);
  }
}

TEST_F(HostConnections, TheBodiesNotYetWholeHoldNoMoreThanTheirShareTogether) {
  Settings settings;
  settings.partial_bodies_bytes = 100000;
  start(settings);
  std::vector<bool> closed;
  serve_while([&] {
    std::vector<std::unique_ptr<Connection>> slow;
    for (int i = 0; i < 3; ++i) {
      slow.push_back(std::make_unique<Connection>(port()));
      slow.back()->send(partial_body(60000, 40000));
      // The host has read it once it answers a request sent after it.
      Connection probe(port());
      probe.send(time_request());
      probe.receive();
    }
    for (const auto &connection : slow) closed.push_back(connection->closed_within(300));
  });
  EXPECT_EQ(closed, (std::vector<bool>{true, false, false})) << "the oldest body goes";
  EXPECT_LE(host().connections().partial_body_bytes(), 100000u);
}

TEST_F(HostConnections, AConnectionHasTheHeadTimeoutForItsHeadAndTheRequestTimeoutForItsBody) {
  Settings settings;
  settings.head_timeout_seconds = 1;
  settings.request_timeout_seconds = 20;
  start(settings);
  bool head_closed = false, body_closed = true;
  serve_while([&] {
    Connection head(port()), body(port());
    head.send("POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    body.send(partial_body(100, 50));
    head_closed = head.closed_within(5000);
    body_closed = body.closed_within(500);
  });
  EXPECT_TRUE(head_closed);
  EXPECT_FALSE(body_closed);
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  GDir *dir = g_dir_open("/proc/self/fd", 0, nullptr);
  while (dir != nullptr && g_dir_read_name(dir) != nullptr) ++count;
  if (dir != nullptr) g_dir_close(dir);
  return count;
}

// Turns the host's main loop for `ms`.
void run_for(int ms) {
  const gint64 until = g_get_monotonic_time() + ms * G_TIME_SPAN_MILLISECOND;
  while (g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
}

int warnings(const test::LogCapture &log) {
  int count = 0;
  for (const auto &message : log.messages()) count += message.level == G_LOG_LEVEL_WARNING;
  return count;
}

TEST_F(HostConnections, OutOfDescriptorsTheHostWaitsForAConnectionToEndWithOneWarning) {
  Settings settings;
  settings.max_connections = 64;
  settings.max_peer_connections = 64;
  start(settings);
  // The kernel completes these connects while the host's loop does not run.
  std::vector<std::unique_ptr<Connection>> waiting;
  for (int i = 0; i < 6; ++i) waiting.push_back(std::make_unique<Connection>(port()));
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit scarce = before;
  scarce.rlim_cur = open_descriptors() + 2;  // a connection or two more, then no descriptor
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &scarce), 0);
  run_for(300);
  EXPECT_GE(host().connections().open(), 1u);
  EXPECT_LT(host().connections().open(), waiting.size());
  EXPECT_EQ(warnings(host_log_), 1);
  // One ends, and the next takes its descriptor: still one warning.
  waiting[0].reset();
  run_for(1500);
  EXPECT_EQ(warnings(host_log_), 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  run_for(1500);
  EXPECT_EQ(host().connections().open(), waiting.size() - 1);
  EXPECT_EQ(warnings(host_log_), 1);
  const auto texts = host_log_.texts();
  EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                         [](const std::string &text) { return text.rfind("accepting connections again", 0) == 0; }),
            texts.end());
}

// The kernel completes a connect before the host accepts it, as long as the listen queue
// has room: 200 at once all complete while the host is busy (here: not running at all).
TEST_F(HostConnections, TheListenQueueTakesABurstOfConnects) {
  constexpr int kBurst = 200;
  std::vector<int> sockets;
  int completed = 0;
  for (int i = 0; i < kBurst; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockets.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  }
  // A connect whose SYN found the queue full waits a second for its retry.
  for (int fd : sockets) {
    pollfd ready{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (poll(&ready, 1, 300) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
        error == 0)
      ++completed;
  }
  for (int fd : sockets) close(fd);
  EXPECT_EQ(completed, kBurst);
}

}  // namespace
}  // namespace wsuh::onvif
