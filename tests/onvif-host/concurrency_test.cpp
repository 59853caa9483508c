// SPDX-License-Identifier: MIT
// Many clients at once on the host's worker threads: each request gets its own caller's
// verdict, readers wait for a user change that the distribution service holds and are
// answered once it is through (or once the exchange gives up), and the library restarts
// for SystemReboot while other requests come and go.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "distribution/bus_exchange.h"
#include "tests/onvif-host/host_client.h"
#include "tests/onvif-host/soap_requests.h"
#include "tests/support/eventually.h"
#include "tools/private-bus/private_bus.h"

namespace wsuh::onvif {
namespace {

constexpr char kDevice[] = "/onvif/device_service";

std::string operation(const std::string &name, const std::string &content = "") {
  return "<" + name + " xmlns=\"http://www.onvif.org/ver10/device/wsdl\">" + content + "</" + name + ">";
}

// A token of `user` with a nonce no other request has.
std::string token(const std::string &user, const std::string &password) {
  static std::atomic<int> nonces = 0;
  TokenXml xml = text_token(password, "concurrent nonce " + std::to_string(++nonces));
  xml.username = user;
  xml.created = iso8601(g_get_real_time());
  return xml.security();
}

std::string set_password(const std::string &user, const std::string &password) {
  const std::string tt = " xmlns=\"http://www.onvif.org/ver10/schema\"";
  return operation("SetUser", "<User><Username" + tt + ">" + user + "</Username><Password" + tt +
                                  ">" + password + "</Password><UserLevel" + tt +
                                  ">User</UserLevel></User>");
}

// The request without "Connection: close": one connection carries a client's requests.
std::string kept_alive(std::string request) {
  request.erase(request.find("Connection: close\r\n"), 19);
  return request;
}

// Runs `clients` threads at once, each with its index, until all are done.
template <typename Client>
void at_once(int clients, Client client) {
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) threads.emplace_back(client, i);
  for (std::thread &thread : threads) thread.join();
}

using HostThreads = HostTest;

TEST_F(HostThreads, EachConcurrentRequestGetsItsOwnCallersVerdict) {
  struct Caller {
    std::string header;  // fresh for each request
    unsigned status;
  };
  const auto caller = [](int which) -> Caller {
    switch (which % 3) {
      case 0:
        return {token("admin", "Adm1n-pass"), 200};
      case 1:
        return {token("viewer", "V1ewer-pass"), 400};  // the policy refuses a User GetUsers
      default:
        return {"", 401};
    }
  };
  std::atomic<int> wrong = 0;
  at_once(8, [&](int client) {
    Connection connection(port());
    for (int i = 0; i < 60; ++i) {
      const Caller c = caller(client + i);
      connection.send(kept_alive(soap_post(kDevice, soap_envelope(c.header, operation("GetUsers")))));
      if (connection.receive().status != c.status) ++wrong;
    }
  });
  EXPECT_EQ(wrong, 0);
}

TEST_F(HostThreads, TheLibraryRestartsForSystemRebootWhileOtherRequestsComeAndGo) {
  std::atomic<int> refused = 0, reboots = 0;
  at_once(6, [&](int client) {
    Connection connection(port());
    for (int i = 0; i < 40; ++i) {
      const bool reboot = client == 0 && i % 8 == 0;
      const std::string body = reboot ? operation("SystemReboot") : operation("GetUsers");
      connection.send(kept_alive(soap_post(kDevice, soap_envelope(token("admin", "Adm1n-pass"), body))));
      if (connection.receive().status != 200) ++refused;
      if (reboot) ++reboots;
    }
  });
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(reboots, 5);
}

// The distribution service on a private bus, holding every answer until told.
class HostUnderChange : public HostTest {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(bus_.start(error, WSUH_DBUS_DAEMON)) << error;
    ASSERT_TRUE(private_bus::start_service(WSUH_USERDIST_SIM, bus_.address(), {"--hold"}, service_, error))
        << error;
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), TRUE);
    HostTest::SetUp();
  }
  void TearDown() override {
    HostTest::TearDown();
    set_exchange_bound_ms(0);
    g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    private_bus::stop_program(service_);
  }

  // Changes the viewer's password on a thread of its own; returns once the service holds
  // the change (and the library its users lock).
  std::thread held_change(const std::string &password, unsigned &status, const char *from = nullptr) {
    std::thread change([this, password, &status, from] {
      Connection connection(port(), from);
      connection.send(soap_post(kDevice, soap_envelope(token("admin", "Adm1n-pass"), set_password("viewer", password))));
      status = connection.receive().status;
    });
    const auto call = private_bus::read_line(service_.stdout_fd, 20000);
    EXPECT_TRUE(call && call->find("ModifyDistrUser") != std::string::npos) << call.value_or("no call");
    return change;
  }

  // Readers that need the users table: the viewer with `password`, and anonymous callers
  // (whose verdict needs the count of users). The statuses of each, in order.
  std::vector<unsigned> readers(const std::string &password, std::atomic<int> &sent) {
    std::vector<unsigned> statuses(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < statuses.size(); ++i)
      threads.emplace_back([&, i] {
        Connection connection(port());
        const bool viewer = i % 2 == 0;
        connection.send(soap_post(kDevice, viewer ? soap_envelope(token("viewer", password), operation("GetDeviceInformation"))
                                                  : soap_envelope("", operation("GetSystemDateAndTime"))));
        ++sent;
        statuses[i] = connection.receive().status;
      });
    for (std::thread &thread : threads) thread.join();
    return statuses;
  }

  private_bus::Bus bus_;
  private_bus::Program service_;
};

TEST_F(HostUnderChange, ReadersWaitForAChangeHeldAtTheServiceAndAreAnsweredAfterIt) {
  unsigned changed = 0;
  std::thread change = held_change("N3w-viewer-pass", changed);
  std::atomic<int> sent = 0;
  std::thread release([&] {
    while (sent < 8) std::this_thread::yield();
    kill(service_.pid, SIGUSR1);
  });
  // The new password works for every one of them: none was answered before the change.
  const std::vector<unsigned> statuses = readers("N3w-viewer-pass", sent);
  release.join();
  change.join();
  EXPECT_EQ(changed, 200u);
  EXPECT_EQ(statuses, std::vector<unsigned>(8, 200u));
}

TEST_F(HostUnderChange, AChangeTheServiceNeverAnswersEndsAtTheBoundAndTheReadersGoOn) {
  set_exchange_bound_ms(1000);
  unsigned changed = 0;
  std::thread change = held_change("N3w-viewer-pass", changed);
  std::atomic<int> sent = 0;
  const std::vector<unsigned> statuses = readers("V1ewer-pass", sent);
  change.join();
  EXPECT_EQ(changed, 500u) << "the service never answered";
  EXPECT_EQ(statuses, std::vector<unsigned>(8, 200u)) << "the old password still holds";
}

// A connection handed to a worker that is busy (here with a change the distribution
// service holds) waits there with its record, past its head timeout, and is served once
// the worker is free; its record goes when it goes.
TEST_F(HostUnderChange, AConnectionWaitingForABusyWorkerKeepsItsRecordAndIsServedAfter) {
  Settings settings;
  settings.threads = 1;
  settings.head_timeout_seconds = 1;
  settings.idle_timeout_seconds = 3;
  start(settings);
  const Connections &connections = host().connections();
  // Kept alive and idle: its idle deadline comes after the waiting one's head deadline.
  Connection idle(port());
  idle.send(kept_alive(soap_post(kDevice, soap_envelope("", operation("GetSystemDateAndTime")))));
  ASSERT_EQ(idle.receive().status, 200u);
  unsigned changed = 0;
  std::thread change = held_change("N3w-viewer-pass", changed);
  Connection waiting(port());
  waiting.send(soap_post(kDevice, soap_envelope("", operation("GetSystemDateAndTime"))));
  // Once the idle one is closed for its time, the waiting one's head timeout is past too.
  EXPECT_TRUE(idle.closed_by_host());
  EXPECT_EQ(connections.open(), 3u)
      << "the change's, the idle one's (until its worker lets it go) and the waiting one's";
  kill(service_.pid, SIGUSR1);
  change.join();
  EXPECT_EQ(changed, 200u);
  EXPECT_EQ(waiting.receive().status, 200u);
  EXPECT_TRUE(test::eventually([&] { return connections.open() == 0; }));
}

// At its address's cap, with every connection of the address being served, a new one of
// the address is refused; the address's record stays whole for the connections after.
TEST_F(HostUnderChange, AnAddressWhoseConnectionsAreAllServedIsRefusedOneAndKeepsItsRecord) {
  Settings settings;
  settings.max_peer_connections = 1;
  start(settings);
  unsigned changed = 0;
  std::thread change = held_change("N3w-viewer-pass", changed, "127.0.0.2");
  Connection refused(port(), "127.0.0.2");
  EXPECT_TRUE(refused.closed_by_host());
  kill(service_.pid, SIGUSR1);
  change.join();
  EXPECT_EQ(changed, 200u);
  ASSERT_TRUE(test::eventually([&] { return host().connections().open() == 0; }));
  Connection next(port(), "127.0.0.2");
  next.send(soap_post(kDevice, soap_envelope("", operation("GetSystemDateAndTime"))));
  EXPECT_EQ(next.receive().status, 200u);
  const auto texts = host_log_.texts();
  EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                         [](const std::string &text) { return text.rfind("refused a connection of 127.0.0.2", 0) == 0; }),
            texts.end());
}

}  // namespace
}  // namespace wsuh::onvif
