// SPDX-License-Identifier: MIT
// What the host's connections may hold of it together: places, descriptors, the memory of
// bodies not yet whole, and time; that an honest client still gets in at the caps, whatever
// other addresses hold; and that connections stay alive for the requests that follow.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/onvif-host/host_client.h"
#include "tests/onvif-host/soap_requests.h"
#include "tests/support/eventually.h"

namespace wsuh::onvif {
namespace {

using test::eventually;

constexpr char kDevice[] = "/onvif/device_service";

std::string time_request() {
  return soap_post(kDevice, soap_envelope("", "<GetSystemDateAndTime xmlns=\"http://www.onvif.org/"
                                              "ver10/device/wsdl\"/>"));
}

// The same request without "Connection: close": the connection stays for the next.
std::string kept_alive(std::string request) {
  request.erase(request.find("Connection: close\r\n"), 19);
  return request;
}

// A request whose head says `length` bytes of body follow, and `sent` of them.
std::string partial_body(std::size_t length, std::size_t sent) {
  return "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
         "application/soap+xml\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n" + std::string(sent, ' ');
}

// The request line of time_request(), cut short: a connection that sends it and nothing
// more holds a place with nothing the host can serve.
const std::string kHalfLine = "POST /onvif/dev";

using HostConnections = HostTest;

TEST_F(HostConnections, AtACapAConnectionOfTheAddressHoldingTheMostMakesRoomForAnHonestOne) {
  struct Case {
    const char *what;
    guint total, per_peer;
    std::vector<const char *> idle;  // the address of each idle connection, oldest first
    const char *honest;              // the address of the client with a whole request
    std::vector<bool> closed;        // which idle ones the host closes for it
  };
  const Case cases[] = {
      {"the total cap, two addresses alike: the oldest", 4, 4,
       {"127.0.0.1", "127.0.0.2", "127.0.0.1", "127.0.0.2"}, "127.0.0.3", {true, false, false, false}},
      {"the total cap: the address holding the most", 4, 4,
       {"127.0.0.1", "127.0.0.2", "127.0.0.2", "127.0.0.2"}, "127.0.0.3", {false, true, false, false}},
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
    // They send nothing: bytes the host has not read yet would keep a connection from
    // making room (they may hold a whole request), and the choice would be the host's timing.
    std::vector<std::unique_ptr<Connection>> idle;
    for (const char *from : c.idle) idle.push_back(std::make_unique<Connection>(port(), from));
    // A connection no worker has taken on yet cannot make room: the choice waits for all.
    ASSERT_TRUE(eventually([&] { return host().connections().taken_on() == c.idle.size(); }));
    Connection honest(port(), c.honest);
    honest.send(time_request());
    EXPECT_EQ(honest.receive().status, 200u);
    EXPECT_EQ(host().connections().closed_for_room(), 1u);
    // The one closed sees its end; every other is still served once it sends the rest.
    std::vector<bool> closed;
    const std::string rest = time_request();
    for (std::size_t i = 0; i < idle.size(); ++i) {
      if (c.closed[i]) {
        closed.push_back(idle[i]->closed_by_host());
        continue;
      }
      idle[i]->send(rest);
      closed.push_back(idle[i]->receive().status != 200);
    }
    EXPECT_EQ(closed, c.closed);
  }
}

// Idle connects from four other addresses fill every place while an honest client sends
// its head in two parts: each address's own go to make room for its next, and then those
// of the addresses holding the most, never the honest client's one.
TEST_F(HostConnections, IdleConnectsFromOtherAddressesNeverCloseAnHonestClientsHalfHead) {
  Settings settings;
  settings.max_connections = 64;
  settings.max_peer_connections = 16;
  settings.head_timeout_seconds = settings.request_timeout_seconds = 600;
  start(settings);
  const std::string request = time_request();
  const std::size_t half = request.size() / 2;
  Connection honest(port(), "127.0.0.1");
  honest.send(request.substr(0, half));
  ASSERT_TRUE(eventually([&] { return host().connections().accepted() == 1; }));
  constexpr int kIdle = 200;
  std::vector<std::unique_ptr<Connection>> idle;
  const char *addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<Connection>(port(), addresses[i % 4]));
  // Every place is taken: each connect beyond the 64 made one go.
  ASSERT_TRUE(eventually([&] { return host().connections().accepted() == kIdle + 1u; }));
  ASSERT_TRUE(eventually([&] { return host().connections().closed_for_room() == kIdle + 1u - 64; }));
  honest.send(request.substr(half));
  EXPECT_EQ(honest.receive().status, 200u);
}

// Unfinished bodies from two other addresses fill the budget while an honest client sends
// a body in two halves: the bodies that go are theirs.
TEST_F(HostConnections, TheBodiesThatGoPastTheBudgetAreThoseOfTheAddressHoldingTheMost) {
  Settings settings;
  settings.partial_bodies_bytes = 1000000;
  settings.head_timeout_seconds = settings.request_timeout_seconds = 600;
  start(settings);
  const Connections &connections = host().connections();
  const std::string body = soap_envelope("", "<GetSystemDateAndTime xmlns=\"http://www.onvif.org/"
                                             "ver10/device/wsdl\"/>" + std::string(40000, ' ') );
  const std::string request = soap_post(kDevice, body);
  const std::size_t head = request.find("\r\n\r\n") + 4, half = head + body.size() / 2;
  Connection honest(port(), "127.0.0.1");
  honest.send(request.substr(0, half));
  ASSERT_TRUE(eventually([&] { return connections.body_bytes_read() == half - head; }));
  std::vector<std::unique_ptr<Connection>> slow;
  gsize read = half - head;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<Connection>(port(), i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"));
    slow.back()->send(partial_body(65000, 60000));
    read += 60000;
    ASSERT_TRUE(eventually([&] { return connections.body_bytes_read() == read; })) << i;
    EXPECT_LE(connections.partial_body_bytes(), settings.partial_bodies_bytes);
  }
  EXPECT_GE(connections.closed_for_room(), 24u);
  honest.send(request.substr(half));
  EXPECT_EQ(honest.receive().status, 200u);
}

TEST_F(HostConnections, AnIdleKeptAliveConnectionMakesRoomBeforeARequestInProgress) {
  Settings settings;
  settings.max_connections = 2;
  start(settings);
  Connection in_progress(port(), "127.0.0.2");
  in_progress.send(kHalfLine);
  Connection idle(port(), "127.0.0.3");
  idle.send(kept_alive(time_request()));
  ASSERT_EQ(idle.receive().status, 200u);
  // The host has it idle once the answer went out, which the client may see first.
  ASSERT_TRUE(eventually([&] { return host().connections().idle() == 1; }));
  Connection newcomer(port(), "127.0.0.4");
  newcomer.send(time_request());
  EXPECT_EQ(newcomer.receive().status, 200u);
  EXPECT_TRUE(idle.closed_by_host());
  in_progress.send(time_request().substr(kHalfLine.size()));
  EXPECT_EQ(in_progress.receive().status, 200u) << "the older one, with a request in progress, stays";
}

std::size_t open_descriptors();

// Thousands of connections, some kept alive for a few requests, some dropped half-way:
// once they are gone the host holds no descriptor and no memory more than before. No
// deadline comes within the test: each record goes because its connection went.
TEST_F(HostConnections, ConnectionsGoneLeaveNoDescriptorNorMemoryBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator counts memory its own way";
#else
  Settings settings;
  settings.head_timeout_seconds = settings.idle_timeout_seconds = settings.request_timeout_seconds = 3600;
  start(settings);
  const Connections &connections = host().connections();
  const std::string request = time_request(), again = kept_alive(time_request());
  const auto batch = [&] {
    for (int i = 0; i < 1500; ++i) {
      Connection connection(port());
      if (i % 3 == 0) {
        connection.send(request.substr(0, request.size() / 2));  // and gone
        continue;
      }
      for (int k = 0; k < i % 3; ++k) {
        connection.send(again);
        connection.receive();
      }
      connection.send(request);
      connection.receive();
    }
    EXPECT_TRUE(eventually([&] { return connections.open() == 0; }));
    host_log_.clear();
  };
  batch();
  const std::size_t descriptors = open_descriptors();
  const std::size_t memory = mallinfo2().uordblks;
  batch();
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_LT(mallinfo2().uordblks, memory + 64 * 1024) << "from " << memory;
#endif
}

TEST_F(HostConnections, AConnectionHasTheHeadTimeoutForItsHeadAndTheRequestTimeoutForItsBody) {
  Settings settings;
  settings.head_timeout_seconds = 1;
  settings.request_timeout_seconds = 20;
  start(settings);
  Connection head(port()), body(port());
  head.send("POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  body.send(partial_body(100, 50));
  EXPECT_TRUE(head.closed_by_host());
  EXPECT_EQ(host().connections().closed_for_time(), 1u) << "the body's connection stays";
  body.send(std::string(50, ' '));
  EXPECT_NE(body.receive().status, 0u) << "no XML, but answered";
}

TEST_F(HostConnections, AConnectionStaysAliveForTheRequestsThatFollowUpToItsBound) {
  Settings settings;
  settings.max_requests = 3;
  settings.idle_timeout_seconds = 1;
  start(settings);
  const std::string request = kept_alive(time_request());
  std::string http10 = request;
  http10.replace(http10.find("HTTP/1.1"), 8, "HTTP/1.0");
  http10.insert(http10.find("\r\n") + 2, "Connection: keep-alive\r\n");
  struct Case {
    const char *what;
    std::string request;
  };
  for (const Case &c : {Case{"HTTP/1.1", request}, Case{"HTTP/1.0 asking for it", http10}}) {
    SCOPED_TRACE(c.what);
    const guint64 accepted = host().connections().accepted();
    Connection connection(port());
    std::vector<bool> closes;
    for (int i = 0; i < 3; ++i) {
      connection.send(c.request);
      const Reply reply = connection.receive();
      EXPECT_EQ(reply.status, 200u);
      closes.push_back(reply.closes);
    }
    EXPECT_EQ(closes, (std::vector<bool>{false, false, true})) << "the third is the last";
    EXPECT_TRUE(connection.closed_by_host());
    EXPECT_EQ(host().connections().accepted(), accepted + 1) << "one connection for all three";
  }
  // A client that sends no more gets its answer, and the host closes the connection
  // after it.
  Connection finished(port());
  finished.send(request);
  finished.finish();
  const Reply last = finished.receive();
  EXPECT_EQ(last.status, 200u);
  EXPECT_TRUE(finished.closed_by_host());
  // An idle one goes after the idle timeout, quietly.
  const std::size_t lines = host_log_.texts().size();
  Connection idle(port());
  idle.send(request);
  EXPECT_EQ(idle.receive().status, 200u);
  EXPECT_TRUE(idle.closed_by_host());
  EXPECT_EQ(host_log_.texts().size(), lines + 1) << "the answer's line alone";
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  GDir *dir = g_dir_open("/proc/self/fd", 0, nullptr);
  while (dir != nullptr && g_dir_read_name(dir) != nullptr) ++count;
  if (dir != nullptr) g_dir_close(dir);
  return count;
}

int warnings(const test::LogCapture &log) {
  int count = 0;
  for (const auto &message : log.messages()) count += message.level == G_LOG_LEVEL_WARNING;
  return count;
}

int connect_to(int fd, guint port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
}

TEST_F(HostConnections, OutOfDescriptorsTheHostWaitsForAConnectionToEndWithOneWarning) {
  Settings settings;
  settings.max_connections = 64;
  settings.max_peer_connections = 64;
  start(settings);
  // The client's sockets first; then the host has a descriptor or two more, then none.
  std::vector<int> waiting;
  for (int i = 0; i < 6; ++i) waiting.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit scarce = before;
  scarce.rlim_cur = open_descriptors() + 2;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &scarce), 0);
  for (int fd : waiting) ASSERT_EQ(connect_to(fd, port()), 0);
  const Connections &connections = host().connections();
  EXPECT_TRUE(eventually([&] { return warnings(host_log_) == 1; }));
  const guint64 accepted = connections.accepted();
  EXPECT_GE(accepted, 1u);
  EXPECT_LT(accepted, waiting.size());
  // One ends, and the next takes its descriptor (and the client's): still one warning.
  close(waiting[0]);
  EXPECT_TRUE(eventually([&] { return connections.accepted() > accepted; }));
  EXPECT_EQ(warnings(host_log_), 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_TRUE(eventually([&] { return connections.accepted() == waiting.size(); }));
  EXPECT_TRUE(eventually([&] {
    const auto texts = host_log_.texts();
    return std::any_of(texts.begin(), texts.end(), [](const std::string &text) {
      return text.rfind("accepting connections again", 0) == 0;
    });
  }));
  EXPECT_EQ(warnings(host_log_), 1);
  for (std::size_t i = 1; i < waiting.size(); ++i) close(waiting[i]);
}

// The kernel completes a connect before the host accepts it, as long as the listen queue
// has room: 200 at once all complete.
TEST_F(HostConnections, TheListenQueueTakesABurstOfConnects) {
  constexpr int kBurst = 200;
  std::vector<int> sockets;
  int completed = 0;
  for (int i = 0; i < kBurst; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockets.push_back(fd);
    connect_to(fd, port());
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
