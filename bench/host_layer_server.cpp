// SPDX-License-Identifier: MIT
// The ONVIF host's HTTP layer alone: its accepting thread and connection records
// (connections.h) and its libmicrohttpd workers (http_server.h), answering every request
// with the same bytes and nothing above HTTP. Against a bare libmicrohttpd server it shows
// what the layer costs; against the host, what the host's work above HTTP does.
//   host-layer-server [--port P] [--threads N] [--body FILE]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "common/glib_owners.h"
#include "tools/onvif-host/connections.h"
#include "tools/onvif-host/http_server.h"
#include "tools/onvif-host/limits.h"
#include "tools/onvif-host/refusal_log.h"

int main(int argc, char **argv) {
  unsigned port = 0, threads = 1;
  std::string body;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--port") {
      port = static_cast<unsigned>(std::atoi(argv[i + 1]));
    } else if (option == "--threads") {
      threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
    } else if (option == "--body") {
      std::ifstream file(argv[i + 1]);
      std::stringstream text;
      text << file.rdbuf();
      body = text.str();
    } else {
      std::fprintf(stderr, "usage: host-layer-server [--port P] [--threads N] [--body FILE]\n");
      return 2;
    }
  }
  // Signals wait for sigwait() on every thread the layer starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The host's own limits, as it sets them by default.
  constexpr guint kConnections = 1024;
  wsuh::onvif::RefusalLog refusals;
  wsuh::onvif::Connections connections({gsize{8} * 1024 * 1024, 5, 10, 20, kConnections, kConnections / 4},
                                       refusals);
  wsuh::onvif::HttpServer server({threads, wsuh::onvif::kRequestLimits.body_bytes, 1000, kConnections + 32},
                                 {"/onvif/device_service"}, connections, refusals,
                                 [&body](const wsuh::onvif::HttpRequest &, wsuh::onvif::HttpAnswer &answer) {
                                   answer.status = 200;
                                   answer.content_type = "application/soap+xml; charset=utf-8";
                                   answer.static_body = body;
                                 });
  wsuh::GUniqueObject<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  wsuh::GUniqueObject<GSocketAddress> address(g_inet_socket_address_new(loopback.get(), static_cast<guint16>(port)));
  GError *error = nullptr;
  if (!connections.listen(address.get(), &error) || !server.start(&error)) {
    std::fprintf(stderr, "host-layer-server: %s\n", error != nullptr ? error->message : "cannot start");
    return 1;
  }
  connections.start([&server](int fd, const sockaddr *peer, socklen_t length) { return server.take(fd, peer, length); });
  std::printf("listening on %u\n", g_inet_socket_address_get_port(connections.address()));
  std::fflush(stdout);
  int signal = 0;
  sigwait(&signals, &signal);
  connections.stop();
  connections.close_all();
  server.stop();
  return 0;
}
