/* SPDX-License-Identifier: MIT */
// The daemon the command plays on one device tree: the library's paths pointed at the
// tree, the parameter store loaded into the host stand-in, the library started, and the
// distribution bus when a user change needs it. Everything is undone on destruction.
#pragma once

#include <optional>
#include <string>

#include "common/device_paths.h"
#include "tools/wsuh/bus.h"
#include "tools/wsuh/output.h"

namespace wsuh::sandbox {

class Environment {
 public:
  // `bus_address`: use that bus instead of starting one.
  Environment(const Output &output, std::string root, std::optional<std::string> bus_address);
  ~Environment();
  Environment(const Environment &) = delete;
  Environment &operator=(const Environment &) = delete;

  const Output &out() const { return output_; }
  const std::string &root() const { return root_; }
  // A device file's full path in the tree.
  std::string path(DevicePath file) const { return device_path(file); }
  std::string parameters_path() const;

  // Loads the parameter store and runs wssecurity_uh_init, once. A failure to read the
  // store is printed and gives false.
  bool start_library();
  // The library's warning that the device has no users file yet shows at this start too.
  // A device has none until its first user comes: `init` shows the warning once, and the
  // commands after it, each a boot of its own, leave it out.
  void show_missing_users_file() { show_missing_users_file_ = true; }
  bool library_started() const { return started_; }

  // Makes the user distribution service reachable, once: starts the private bus and the
  // service, or points at the --bus address. A failure is printed and gives false.
  bool ensure_bus();
  const DistributionBus &bus() const { return bus_; }

 private:
  const Output &output_;
  std::string root_;
  std::optional<std::string> bus_address_;
  DistributionBus bus_;
  bool bus_ready_ = false;
  bool started_ = false;
  bool show_missing_users_file_ = false;
};

}  // namespace wsuh::sandbox
