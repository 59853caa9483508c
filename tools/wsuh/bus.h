/* SPDX-License-Identifier: MIT */
// The bus the library's user changes go over: a private dbus-daemon with the project's
// user distribution service (userdist-sim) on it, both started here and stopped here by
// process id, or a bus the caller names with --bus.
#pragma once

#include <sys/types.h>

#include <string>

#include "tools/private-bus/private_bus.h"

namespace wsuh::sandbox {

class DistributionBus {
 public:
  DistributionBus() = default;
  ~DistributionBus() { stop(); }
  DistributionBus(const DistributionBus &) = delete;
  DistributionBus &operator=(const DistributionBus &) = delete;

  // Starts dbus-daemon and userdist-sim and points the library's system bus at them;
  // returns once the service owns its name. On failure, `error` says why and nothing
  // started stays running.
  bool start(std::string &error);
  // Points the library's system bus at `address` and starts nothing.
  static void use(const std::string &address);

  // Stops what start() started (the service first), waits for both, removes the
  // socket directory.
  void stop();

  bool started() const { return bus_.running(); }
  const std::string &address() const { return bus_.address(); }
  pid_t bus_pid() const { return bus_.pid(); }
  pid_t service_pid() const { return service_.pid; }
  // The service's lines so far (one per call: method, names, levels; passwords masked).
  std::string service_log() const;

 private:
  private_bus::Bus bus_;
  private_bus::Program service_;
};

}  // namespace wsuh::sandbox
