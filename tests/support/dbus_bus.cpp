// SPDX-License-Identifier: MIT
#include "tests/support/dbus_bus.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/random.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/private-bus/private_bus.h"

namespace wsuh::test {
namespace {

constexpr char kAddressVariable[] = "DBUS_SYSTEM_BUS_ADDRESS";

std::string make_temp_dir(const char *pattern) {
  gchar *dir = g_dir_make_tmp(pattern, nullptr);
  std::string path = dir != nullptr ? dir : "";
  g_free(dir);
  return path;
}

void remove_dir(const std::string &dir) {
  std::error_code ignored;
  if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

std::optional<std::string> current_address() {
  const char *value = g_getenv(kAddressVariable);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void restore_address(const std::optional<std::string> &previous) {
  if (previous)
    g_setenv(kAddressVariable, previous->c_str(), TRUE);
  else
    g_unsetenv(kAddressVariable);
}

// The library's processes, in the fields of this header.
private_bus::Program program(pid_t pid, int stdout_fd = -1) { return {pid, stdout_fd}; }

}  // namespace

PrivateBus::PrivateBus() : previous_address_(current_address()) {
  private_bus::BusDaemon bus;
  std::string failure;
  if (!private_bus::start_bus(bus, failure, WSUH_DBUS_DAEMON)) {
    ADD_FAILURE() << failure;
    return;
  }
  directory_ = bus.directory;
  address_ = bus.address;
  pid_ = bus.daemon.pid;
  if (bus.daemon.stdout_fd >= 0) close(bus.daemon.stdout_fd);
  g_setenv(kAddressVariable, address_.c_str(), TRUE);
}

PrivateBus::~PrivateBus() {
  private_bus::BusDaemon bus{directory_, address_, program(pid_)};
  private_bus::stop_bus(bus);
  restore_address(previous_address_);
}

UnreachableBus::UnreachableBus()
    : directory_(make_temp_dir("wsuh-nobus-XXXXXX")), previous_address_(current_address()) {
  const std::string address = "unix:path=" + directory_ + "/no_bus_here";
  g_setenv(kAddressVariable, address.c_str(), TRUE);
}

UnreachableBus::~UnreachableBus() {
  restore_address(previous_address_);
  remove_dir(directory_);
}

const std::string &record_key() {
  static const std::string key = [] {
    std::string bytes(32, '\0');
    if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
      ADD_FAILURE() << "getrandom gave no key for the services' records";
    return bytes;
  }();
  return key;
}

std::string password_digest(const std::string &password) {
  const std::string &key = record_key();
  gchar *hex = g_compute_hmac_for_string(G_CHECKSUM_SHA256, reinterpret_cast<const guchar *>(key.data()),
                                         key.size(), password.c_str(), -1);
  std::string digest = std::string("hmac-sha256:") + hex;
  g_free(hex);
  return digest;
}

DistributionService::DistributionService(const PrivateBus &bus, ServiceOptions options) {
  static int started = 0;
  const std::string base = bus.directory() + "/service-" + std::to_string(++started);
  log_path_ = base + ".log";
  record_path_ = base + ".record";
  const std::string key_path = base + ".key";
  GError *key_error = nullptr;
  if (!g_file_set_contents_full(key_path.c_str(), record_key().data(), static_cast<gssize>(record_key().size()),
                                G_FILE_SET_CONTENTS_NONE, 0600, &key_error)) {
    ADD_FAILURE() << key_error->message;
    g_error_free(key_error);
    return;
  }
  std::vector<std::string> args = {"--log", log_path_, "--record", record_path_, "--record-key", key_path};
  if (options.delay_ms > 0)
    args.insert(args.end(), {"--delay-ms", std::to_string(options.delay_ms)});
  if (options.hold) args.push_back("--hold");
  if (options.fail) args.push_back("--fail");
  if (options.exit_after > 0)
    args.insert(args.end(), {"--exit-after", std::to_string(options.exit_after)});

  private_bus::Program service;
  std::string error;
  if (!private_bus::start_service(WSUH_USERDIST_SIM, bus.address(), args, service, error)) {
    ADD_FAILURE() << error;
    return;
  }
  pid_ = service.pid;
  stdout_fd_ = service.stdout_fd;
}

DistributionService::~DistributionService() {
  auto service = program(pid_, stdout_fd_);
  private_bus::stop_program(service);
}

void DistributionService::kill_now() {
  auto service = program(pid_, stdout_fd_);
  private_bus::kill_program(service);
  pid_ = service.pid;
  stdout_fd_ = service.stdout_fd;
}

void DistributionService::release() {
  if (pid_ > 0) kill(pid_, SIGUSR1);
}

int DistributionService::wait_for_exit() {
  auto service = program(pid_, stdout_fd_);
  const int status = private_bus::wait_program(service);
  pid_ = service.pid;
  stdout_fd_ = service.stdout_fd;
  return status;
}

std::string DistributionService::log() const {
  std::ifstream in(log_path_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<ServiceCall> DistributionService::calls() const {
  std::vector<ServiceCall> calls;
  std::ifstream in(record_path_);
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    ServiceCall call{line.substr(0, space), {}};
    GError *error = nullptr;
    GVariant *parameters =
        g_variant_parse(nullptr, line.c_str() + space + 1, nullptr, nullptr, &error);
    if (parameters == nullptr) {
      ADD_FAILURE() << "unreadable record line: " << line << ": " << error->message;
      g_error_free(error);
      continue;
    }
    GVariant *users = g_variant_get_child_value(parameters, 0);
    for (gsize i = 0; i < g_variant_n_children(users); ++i) {
      GVariant *user = g_variant_get_child_value(users, i);
      std::vector<std::string> members;
      for (gsize m = 0; m < g_variant_n_children(user); ++m) {
        GVariant *member = g_variant_get_child_value(user, m);
        members.emplace_back(g_variant_get_string(member, nullptr));
        g_variant_unref(member);
      }
      call.users.push_back(std::move(members));
      g_variant_unref(user);
    }
    g_variant_unref(users);
    g_variant_unref(parameters);
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace wsuh::test
