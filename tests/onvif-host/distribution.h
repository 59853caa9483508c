/* SPDX-License-Identifier: MIT */
// A private bus with the user distribution service on it, standing in for the system bus
// of the host processes a test starts (DBUS_SYSTEM_BUS_ADDRESS names it meanwhile).
#pragma once

#include <glib.h>

#include <string>

#include "tools/private-bus/private_bus.h"

namespace wsuh::onvif {

class Distribution {
 public:
  Distribution() = default;
  Distribution(const Distribution &) = delete;
  Distribution &operator=(const Distribution &) = delete;
  ~Distribution() {
    g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    private_bus::stop_program(service_);
  }

  bool start(std::string &error) {
    if (!bus_.start(error, WSUH_DBUS_DAEMON) ||
        !private_bus::start_service(WSUH_USERDIST_SIM, bus_.address(), {}, service_, error))
      return false;
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), TRUE);
    return true;
  }

 private:
  private_bus::Bus bus_;
  private_bus::Program service_;
};

}  // namespace wsuh::onvif
