#include "tests/support/dbus_bus.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace wsuh::test {
namespace {

constexpr char kAddressVariable[] = "DBUS_SYSTEM_BUS_ADDRESS";
constexpr int kStartTimeoutMs = 10000;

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

// One line from a child's output, or nothing when it ends or stays silent too long.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string line;
  const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  for (;;) {
    const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
    if (left_ms <= 0) return std::nullopt;
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(left_ms)) <= 0) continue;
    char c = 0;
    if (read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// A test that crashes or is ended by its watchdog takes its bus and service with it, so
// that none is left running, holding the test runner's output open.
void end_with_the_test(gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }

// Starts argv with its standard output on a pipe; the pid, or -1.
pid_t spawn(const std::vector<std::string> &args, int &stdout_fd, GSpawnFlags extra) {
  std::vector<gchar *> argv;
  for (const auto &arg : args) argv.push_back(const_cast<gchar *>(arg.c_str()));
  argv.push_back(nullptr);
  GPid pid = 0;
  GError *error = nullptr;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | extra);
  if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, flags, end_with_the_test, nullptr, &pid,
                                nullptr, &stdout_fd, nullptr, &error)) {
    ADD_FAILURE() << "cannot start " << args[0] << ": " << error->message;
    g_error_free(error);
    return -1;
  }
  return pid;
}

void stop(pid_t &pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
}

constexpr char kBusConfig[] =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

PrivateBus::PrivateBus()
    : directory_(make_temp_dir("wsuh-bus-XXXXXX")), previous_address_(current_address()) {
  std::string config = kBusConfig;
  config.replace(config.find("@SOCKET@"), 8, directory_ + "/system_bus_socket");
  const std::string config_path = directory_ + "/bus.conf";
  std::ofstream(config_path) << config;

  int stdout_fd = -1;
  // The daemon's complaints (it cannot raise its file limit in a container) are noise.
  pid_ =
      spawn({WSUH_DBUS_DAEMON, "--config-file=" + config_path, "--nofork", "--print-address"},
            stdout_fd, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL));
  if (pid_ <= 0) return;
  const auto address = read_line(stdout_fd, kStartTimeoutMs);
  close(stdout_fd);
  if (!address || address->empty()) {
    ADD_FAILURE() << "dbus-daemon printed no address";
    stop(pid_);
    return;
  }
  address_ = *address;
  g_setenv(kAddressVariable, address_.c_str(), TRUE);

  // The library reaches the bus through GLib's shared system-bus connection. Holding
  // it here lets the destructor close it while the bus still runs, so that no later test
  // in this process is handed a dead connection, and turns off its default of ending the
  // process when the bus goes away.
  GError *error = nullptr;
  shared_connection_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (shared_connection_ == nullptr) {
    ADD_FAILURE() << "cannot connect to the private bus: " << error->message;
    g_error_free(error);
    return;
  }
  g_dbus_connection_set_exit_on_close(shared_connection_, FALSE);
}

PrivateBus::~PrivateBus() {
  if (shared_connection_ != nullptr) {
    g_dbus_connection_close_sync(shared_connection_, nullptr, nullptr);
    // The "closed" signal waits in the default main context, holding the connection;
    // nothing else runs that context here.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_object_unref(shared_connection_);
  }
  stop(pid_);
  restore_address(previous_address_);
  remove_dir(directory_);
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

std::string password_digest(const std::string &password) {
  gchar *hex = g_compute_checksum_for_string(G_CHECKSUM_SHA256, password.c_str(), -1);
  std::string digest = std::string("sha256:") + hex;
  g_free(hex);
  return digest;
}

DistributionService::DistributionService(const PrivateBus &bus, ServiceOptions options) {
  static int started = 0;
  const std::string base = bus.directory() + "/service-" + std::to_string(++started);
  log_path_ = base + ".log";
  record_path_ = base + ".record";
  std::vector<std::string> args = {WSUH_USERDIST_SIM, "--address", bus.address(), "--log",
                                   log_path_,         "--record",  record_path_};
  if (options.delay_ms > 0)
    args.insert(args.end(), {"--delay-ms", std::to_string(options.delay_ms)});
  if (options.fail) args.push_back("--fail");
  if (options.exit_after > 0)
    args.insert(args.end(), {"--exit-after", std::to_string(options.exit_after)});

  pid_ = spawn(args, stdout_fd_, G_SPAWN_DEFAULT);
  if (pid_ <= 0) return;
  if (read_line(stdout_fd_, kStartTimeoutMs) != "ready") {
    ADD_FAILURE() << "userdist-sim did not get ready";
    stop(pid_);
  }
}

DistributionService::~DistributionService() {
  stop(pid_);
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

void DistributionService::kill_now() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int DistributionService::wait_for_exit() {
  if (pid_ <= 0) return -1;
  int status = 0;
  const pid_t waited = waitpid(pid_, &status, 0);
  pid_ = -1;
  return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
