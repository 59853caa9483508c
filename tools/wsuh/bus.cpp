// SPDX-License-Identifier: MIT
#include "tools/wsuh/bus.h"

#include <glib.h>

#include <cstring>
#include <filesystem>

#include "common/glib_owners.h"

namespace wsuh::sandbox {
namespace {

namespace fs = std::filesystem;

// This very program, resolved.
fs::path self() {
  std::error_code ignored;
  return fs::canonical("/proc/self/exe", ignored);
}

// The build's own wsuh, which alone may use the build's userdist-sim, finds its path in
// the file the build writes beside it (tools/wsuh/CMakeLists.txt); the install never ships
// that file, so an installed wsuh never runs a program of the build tree, whatever lies
// there now, and no build path is compiled into the program. Empty for an installed wsuh.
fs::path build_tree_service() {
  gchar *contents = nullptr;
  if (!g_file_get_contents((self().parent_path() / "wsuh-build-tree").c_str(), &contents, nullptr, nullptr))
    return {};
  const std::string path(contents, strcspn(contents, "\n"));
  g_free(contents);
  return path;
}

bool is_build_tree_command() { return !build_tree_service().empty(); }

// Where an installed wsuh finds its helpers: LIBEXECDIR/wsuh beside the prefix it lies
// in (/usr/bin/wsuh: /usr/libexec/wsuh), wherever that prefix was moved.
fs::path installed_helpers() {
  return (self().parent_path() / WSUH_HELPERS_FROM_BINDIR).lexically_normal();
}

bool executable(const fs::path &path) {
  return g_file_test(path.c_str(), G_FILE_TEST_IS_EXECUTABLE) &&
         !g_file_test(path.c_str(), G_FILE_TEST_IS_DIR);
}

// userdist-sim: $WSUH_USERDIST_SIM; the build's own for the build's wsuh, the
// installed one beside an installed wsuh; then one on PATH. Empty, with `error` set, when
// there is none.
std::string find_service(std::string &error) {
  if (const char *named = g_getenv("WSUH_USERDIST_SIM"); named != nullptr && *named != '\0')
    return named;
  const fs::path built_service = build_tree_service();
  const bool built = !built_service.empty();
  const fs::path own = built ? built_service : installed_helpers() / "userdist-sim";
  if (executable(own)) return own.string();
  GUniquePtr<gchar> on_path(g_find_program_in_path("userdist-sim"));
  if (on_path) return on_path.get();
  error = built ? "userdist-sim is not built (" + own.string() +
                      "): build the project (make build), or name one with WSUH_USERDIST_SIM"
                : "userdist-sim, the distribution service wsuh starts, is neither in " +
                      own.parent_path().string() +
                      " nor on PATH: install it with wsuh, or name it with WSUH_USERDIST_SIM";
  return "";
}

}  // namespace

void DistributionBus::use(const std::string &address) {
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
}

bool DistributionBus::start(std::string &error) {
  GUniquePtr<gchar> daemon(g_find_program_in_path("dbus-daemon"));
  if (!daemon) {
    error = is_build_tree_command()
                ? "dbus-daemon is not installed: run make deps (it installs the dbus-daemon package)"
                : "dbus-daemon is not on PATH: install it (Debian: apt-get install dbus-daemon), "
                  "or give wsuh a bus with --bus ADDRESS";
    return false;
  }
  const std::string service = find_service(error);
  if (service.empty()) return false;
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
