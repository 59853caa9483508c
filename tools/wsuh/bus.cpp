#include "tools/wsuh/bus.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "common/glib_owners.h"

namespace wsuh::sandbox {
namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 3000;

// A child must not outlive the command, even when the command is killed.
void die_with_parent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }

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

// Reads one line from `fd` within the time left; false on end, error or timeout.
bool read_line(int fd, std::string &line, gint64 deadline) {
  line.clear();
  for (;;) {
    const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
    if (left_ms <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left_ms));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    char c = 0;
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (c == '\n') return true;
    line += c;
  }
}

bool spawn(const std::vector<std::string> &argv, GSpawnFlags flags, pid_t &pid, int &stdout_fd,
           std::string &error) {
  std::vector<gchar *> args;
  for (const auto &arg : argv) args.push_back(const_cast<gchar *>(arg.c_str()));
  args.push_back(nullptr);
  GUniquePtr<GError> spawn_error;
  GPid child = 0;
  if (!g_spawn_async_with_pipes(nullptr, args.data(), nullptr,
                                static_cast<GSpawnFlags>(flags | G_SPAWN_DO_NOT_REAP_CHILD),
                                die_with_parent, nullptr, &child, nullptr, &stdout_fd, nullptr,
                                out(spawn_error))) {
    error = "cannot start " + argv[0] + ": " + spawn_error->message;
    return false;
  }
  pid = child;
  return true;
}

// SIGTERM, then SIGKILL if it does not go in time; reaps it.
void stop_process(pid_t &pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const gint64 deadline = g_get_monotonic_time() + kStopTimeoutMs * 1000;
  for (;;) {
    const pid_t done = waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (g_get_monotonic_time() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    g_usleep(5000);
  }
  pid = -1;
}

std::string bus_configuration(const std::string &directory) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <listen>unix:path=" +
         directory +
         "/system_bus_socket</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "    <allow own=\"*\"/>\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

}  // namespace

void DistributionBus::use(const std::string &address) {
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
}

bool DistributionBus::start(std::string &error) {
  GUniquePtr<gchar> dir(g_dir_make_tmp("wsuh-bus-XXXXXX", nullptr));
  if (!dir) {
    error = std::string("cannot make a directory for the bus: ") + g_strerror(errno);
    return false;
  }
  directory_ = dir.get();
  if (!start_bus(error) || !start_service(error)) {
    stop();
    return false;
  }
  use(address_);
  return true;
}

bool DistributionBus::start_bus(std::string &error) {
  GUniquePtr<gchar> program(g_find_program_in_path("dbus-daemon"));
  if (!program) {
    error = "dbus-daemon is not installed: run make deps (it installs the dbus-daemon package)";
    return false;
  }
  const std::string config = directory_ + "/bus.conf";
  const std::string text = bus_configuration(directory_);
  if (!g_file_set_contents(config.c_str(), text.c_str(), -1, nullptr)) {
    error = "cannot write " + config;
    return false;
  }
  int stdout_fd = -1;
  // Its complaints (in a container it cannot raise its file limit) are noise; a daemon
  // that does not start gives no address, which is reported.
  if (!spawn(
          {program.get(), "--config-file=" + config, "--nofork", "--nosyslog", "--print-address=1"},
          G_SPAWN_STDERR_TO_DEV_NULL, bus_pid_, stdout_fd, error))
    return false;
  const bool read = read_line(stdout_fd, address_, g_get_monotonic_time() + kStartTimeoutMs * 1000);
  close(stdout_fd);
  if (!read || address_.empty()) {
    error = "dbus-daemon gave no address";
    return false;
  }
  return true;
}

bool DistributionBus::start_service(std::string &error) {
  const std::string program = find_service();
  if (program.empty()) {
    error = "userdist-sim not found: build the project (make build) or set WSUH_USERDIST_SIM";
    return false;
  }
  int stdout_fd = -1;
  if (!spawn({program, "--address", address_, "--log", directory_ + "/service.log"},
             G_SPAWN_DEFAULT, service_pid_, stdout_fd, error))
    return false;
  std::string line;
  const bool ready = read_line(stdout_fd, line, g_get_monotonic_time() + kStartTimeoutMs * 1000) &&
                     line == "ready";
  close(stdout_fd);
  if (!ready) {
    error = "userdist-sim did not take its name on the bus";
    return false;
  }
  return true;
}

std::string DistributionBus::service_log() const {
  gchar *text = nullptr;
  if (directory_.empty() ||
      !g_file_get_contents((directory_ + "/service.log").c_str(), &text, nullptr, nullptr))
    return "";
  std::string log(text);
  g_free(text);
  return log;
}

void DistributionBus::stop() {
  stop_process(service_pid_);
  stop_process(bus_pid_);
  if (!directory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    directory_.clear();
  }
}

}  // namespace wsuh::sandbox
