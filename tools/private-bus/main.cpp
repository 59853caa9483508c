// SPDX-License-Identifier: MIT
// wsuh-private-bus: a private D-Bus, and optionally the user distribution service on it,
// for programs that cannot link the library (the end-to-end harness in node).
//
//   wsuh-private-bus [--daemon DBUS_DAEMON] [-- SERVICE [ARG...]]
//
// Starts the bus (and SERVICE with "--address ADDRESS ARG..." once the bus runs), prints
// the bus address on standard output once everything is ready, and stays until SIGTERM,
// SIGINT or SIGHUP; then stops the service and the bus and removes the bus directory.
// Exit status 1 when something does not start (the reason on standard error), 2 for a
// wrong command line.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/private-bus/private_bus.h"

namespace {

int fail(const std::string &message) {
  (void)std::fprintf(stderr, "wsuh-private-bus: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  std::string daemon = "dbus-daemon";
  std::vector<std::string> service;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--daemon" && i + 1 < argc) {
      daemon = argv[++i];
    } else if (arg == "--") {
      service.assign(argv + i + 1, argv + argc);
      break;
    } else {
      (void)std::fprintf(stderr, "usage: wsuh-private-bus [--daemon DBUS_DAEMON] [-- SERVICE [ARG...]]\n");
      return 2;
    }
  }

  wsuh::private_bus::Bus bus;
  wsuh::private_bus::Program program;
  std::string error;
  if (!bus.start(error, daemon)) return fail(error);
  if (!service.empty() &&
      !wsuh::private_bus::start_service(service[0], bus.address(),
                                        {service.begin() + 1, service.end()}, program, error))
    return fail(error);

  // Blocked only now: the bus and the service keep the default dispositions.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, signal);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  std::printf("%s\n", bus.address().c_str());
  (void)std::fflush(stdout);
  int received = 0;
  sigwait(&stop_signals, &received);

  wsuh::private_bus::stop_program(program);
  bus.stop();
  return 0;
}
