// SPDX-License-Identifier: MIT
#include "tools/wsuh/bus.h"

#include <glib.h>

#include <filesystem>

#include "common/glib_owners.h"

namespace wsuh::sandbox {
namespace {

// The path of the built userdist-sim: $WSUH_USERDIST_SIM, the build's own, one beside
// this command's build directory, or one on PATH.
std::string find_service() {
  if (const char *named = g_getenv("WSUH_USERDIST_SIM"); named != nullptr && *named != '\0')
    return named;
#ifdef WSUH_USERDIST_SIM_PATH
  if (g_file_test(WSUH_USERDIST_SIM_PATH, G_FILE_TEST_IS_EXECUTABLE)) return WSUH_USERDIST_SIM_PATH;
#endif
  std::error_code ignored;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ignored);
  if (!self.empty()) {
    const auto sibling = self.parent_path().parent_path() / "userdist-sim" / "userdist-sim";
    if (g_file_test(sibling.c_str(), G_FILE_TEST_IS_EXECUTABLE)) return sibling.string();
  }
  GUniquePtr<gchar> on_path(g_find_program_in_path("userdist-sim"));
  return on_path ? on_path.get() : "";
}

}  // namespace

void DistributionBus::use(const std::string &address) {
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
}

bool DistributionBus::start(std::string &error) {
  GUniquePtr<gchar> daemon(g_find_program_in_path("dbus-daemon"));
  if (!daemon) {
    error = "dbus-daemon is not installed: run make deps (it installs the dbus-daemon package)";
    return false;
  }
  const std::string service = find_service();
  if (service.empty()) {
    error = "userdist-sim not found: build the project (make build) or set WSUH_USERDIST_SIM";
    return false;
  }
  if (!bus_.start(error, daemon.get()) ||
      !private_bus::start_service(service, bus_.address(),
                                  {"--log", bus_.directory() + "/service.log"}, service_, error)) {
    stop();
    return false;
  }
  use(bus_.address());
  return true;
}

std::string DistributionBus::service_log() const {
  GUniquePtr<gchar> text;
  if (!bus_.running() ||
      !g_file_get_contents((bus_.directory() + "/service.log").c_str(), out(text), nullptr, nullptr))
    return "";
  return text.get();
}

void DistributionBus::stop() {
  private_bus::stop_program(service_);
  bus_.stop();
}

}  // namespace wsuh::sandbox
