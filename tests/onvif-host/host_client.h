/* SPDX-License-Identifier: MIT */
// The host on a loopback port of a test's device tree, serving on threads of its own, and a
// raw HTTP client that talks to it: requests of any bytes, at any pace, over connections
// the client opens and abandons as it likes.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/glib_owners.h"
#include "tests/support/device_tree.h"
#include "tests/support/log_capture.h"
#include "tools/onvif-host/host.h"

namespace wsuh::onvif {

struct Reply {
  unsigned status = 0;  // 0: the connection ended before a whole response
  std::vector<std::string> challenges;  // the WWW-Authenticate values
  std::string body;
  bool closes = false;  // "Connection: close"

  // The last ONVIF subcode of a SOAP fault in the body ("ter:NotAuthorized"), or "".
  std::string fault() const;
};

// One connection to the host, blocking, with a 10 s timeout on every read and write.
class Connection {
 public:
  // From the loopback address `from` ("127.0.0.2": another peer), or the system's choice.
  explicit Connection(guint port, const char *from = nullptr);
  // Every read and write from now on waits up to `seconds` in place of 10.
  void wait_up_to(guint seconds);
  // Sends every byte; false once the host has closed or reset the connection.
  bool send(std::string_view bytes);
  // Sends no more: the host sees the end of the stream.
  void finish();
  // Reads one response: its headers and a body of Content-Length.
  Reply receive();
  // Reads to the end of the stream: true when the host closed it, false on a timeout.
  bool closed_by_host();
  // True when the host closes it within `ms` (sending nothing before).
  bool closed_within(int ms);

 private:
  GUniqueObject<GSocket> socket_;
  std::string buffer_;
};

// Whether this process could make the mount namespace that the host makes for a tree.
bool private_mount_namespaces();

// A POST of a SOAP body with Connection: close and the extra header lines ("Name: value\r\n").
std::string soap_post(const std::string &path, const std::string &body,
                      const std::string &headers = "");

// The host on a fresh device tree: users admin (Administrator, "Adm1n-pass") and viewer
// (User, "V1ewer-pass"), and a small policy of the operations the tests call.
class HostTest : public test::DeviceTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the host (again) with these settings; port and device are filled in.
  void start(Settings settings = {});
  // Runs `client` while the host serves.
  void serve_while(const std::function<void()> &client);
  // One request on a connection of its own.
  Reply exchange(const std::string &request);

  guint port() const { return port_; }
  const OnvifHost &host() const { return *host_; }

  // What the host logs, kept from the test's output for the test to look at.
  test::LogCapture host_log_{"onvif-host"};

 private:
  std::unique_ptr<OnvifHost> host_;
  guint port_ = 0;
};

}  // namespace wsuh::onvif
