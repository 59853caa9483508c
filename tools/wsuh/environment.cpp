// SPDX-License-Identifier: MIT
#include "tools/wsuh/environment.h"

#include <glib.h>
#include <wssecurity_uh.h>

#include "tools/host-standin/host_standin.h"
#include "tools/wsuh/device.h"
#include "tools/wsuh/log_sink.h"
#include "tools/wsuh/sample_device.h"

namespace wsuh::sandbox {

Environment::Environment(const Output &output, std::string root,
                         std::optional<std::string> bus_address)
    : output_(output), root_(std::move(root)), bus_address_(std::move(bus_address)) {
  // The device root is process-wide, and path() resolves through it, so only one Environment
  // should live at a time.
  set_device_root(root_.c_str());
  host_standin::reset();
}

Environment::~Environment() {
  // The library is cleaned up while its bus and device root are still in place; the root is reset
  // last.
  if (started_) wssecurity_uh_cleanup();
  bus_.stop();
  set_device_root(nullptr);
}

std::string Environment::parameters_path() const { return tree_path(root_, kParametersPath); }

bool Environment::start_library() {
  if (started_) return true;
  // The store must be loaded before wssecurity_uh_init. A failure leaves started_ false, so a
  // later call tries again.
  if (!host_standin::load_parameters(parameters_path())) {
    (void)output_.failure("device", "cannot read the parameter store " + parameters_path() +
                                        ": lay out the device again with wsuh init --force");
    return false;
  }
  const std::string users_file = path(DevicePath::users_file);
  // Muted before the init call because the warning comes while the library starts. If the users
  // file exists, a failure to read it still shows.
  if (!show_missing_users_file_ && !g_file_test(users_file.c_str(), G_FILE_TEST_EXISTS))
    mute_log_messages("Failed to read from " + users_file + ": ");
  wssecurity_uh_init();
  started_ = true;
  return true;
}

bool Environment::ensure_bus() {
  if (bus_ready_) return true;
  if (bus_address_) {
    DistributionBus::use(*bus_address_);
  } else {
    std::string error;
    if (!bus_.start(error)) {
      (void)output_.failure("bus", error);
      return false;
    }
  }
  // Set only on success: a failed start can be tried again, and later calls return at once.
  bus_ready_ = true;
  return true;
}

}  // namespace wsuh::sandbox
