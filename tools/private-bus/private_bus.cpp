// SPDX-License-Identifier: MIT
#include "tools/private-bus/private_bus.h"

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace wsuh::private_bus {
namespace {

// A child must not outlive what started it, even when that is killed or crashes. It has
// a process group of its own, so that what the kernel or a terminal sends the starter's
// group never reaches it: above all the SIGHUP and SIGCONT for a group left orphaned with
// a stopped member, which would end a service that a test stopped on purpose (or let a
// stopped bus go on) when some unrelated process of that group exits.
void child_setup(gpointer) {
  // Runs in the child between fork and exec. The setting has to be made here because a fork does
  // not pass it on, while an ordinary exec keeps it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Zeros mean the calling process and its own pid as the group id, so the child becomes leader of
  // a new group.
  setpgid(0, 0);
}

// Blocks until the process has ended, so the callers here send SIGKILL first. A signal that
// interrupts the wait only repeats it; any other error ends the loop, and the fields are reset all
// the same.
void reap(Program &program) {
  while (waitpid(program.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  program.pid = -1;
  if (program.stdout_fd >= 0) close(program.stdout_fd);
  program.stdout_fd = -1;
}

// Clearing the name makes a second call do nothing. Errors of the removal are dropped.
void remove_directory(std::string &directory) {
  if (directory.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  directory.clear();
}

}  // namespace

// argv must hold at least the program name, which the error text reads too.
bool start_program(const std::vector<std::string> &argv, bool quiet, Program &program,
                   std::string &error) {
  std::vector<gchar *> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow the strings of argv, which outlive the spawn call; GLib wants the list
  // closed by a null pointer.
  for (const auto &arg : argv) args.push_back(const_cast<gchar *>(arg.c_str()));
  args.push_back(nullptr);
  // Without DO_NOT_REAP_CHILD GLib would start the program through an intermediate process, and
  // the waitpid calls here could not collect it.
  auto flags = GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH);
  if (quiet) flags = GSpawnFlags(flags | G_SPAWN_STDERR_TO_DEV_NULL);
  GPid pid = 0;
  GError *spawn_error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, args.data(), nullptr, flags, child_setup, nullptr,
                                &pid, nullptr, &program.stdout_fd, nullptr, &spawn_error)) {
    error = "cannot start " + argv[0] + ": " + spawn_error->message;
    g_error_free(spawn_error);
    return false;
  }
  program.pid = pid;
  return true;
}

// Reads one byte at a time, so that whatever follows the newline stays in the pipe for a later
// reader.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string line;
  // Microseconds, widened before the multiplication: 10000 ms become 10000000. One deadline covers
  // the whole line, so slow single bytes do not extend it.
  const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  for (;;) {
    // Rounds down: with 999 microseconds left this is 0 and the wait is over.
    const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
    if (left_ms <= 0) return std::nullopt;
    pollfd readable{fd, POLLIN, 0};
    const int ready = poll(&readable, 1, static_cast<int>(left_ms));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c = 0;
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    // At the end of the output a line begun without its newline is dropped, not returned.
    if (got <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// Polls with WNOHANG every 5 ms, since waitpid has no timeout of its own.
void stop_program(Program &program, int grace_ms) {
  if (program.pid <= 0) return;
  kill(program.pid, SIGTERM);
  const gint64 deadline = g_get_monotonic_time() + gint64{grace_ms} * 1000;
  for (;;) {
    const pid_t done = waitpid(program.pid, nullptr, WNOHANG);
    // 0 means still running. An error such as ECHILD means there is no child left to wait for, so
    // it counts as gone.
    if (done == program.pid || (done < 0 && errno != EINTR)) {
      program.pid = -1;
      break;
    }
    if (g_get_monotonic_time() >= deadline) {
      kill(program.pid, SIGKILL);
      // This closes the output as well and sets it to -1, so the close after the loop is skipped.
      reap(program);
      break;
    }
    g_usleep(5000);
  }
  if (program.stdout_fd >= 0) close(program.stdout_fd);
  program.stdout_fd = -1;
}

void kill_program(Program &program) {
  if (program.pid <= 0) return;
  kill(program.pid, SIGKILL);
  reap(program);
}

// An exit with status 3 gives 3; an end by a signal gives -1, as does an empty program.
int wait_program(Program &program) {
  if (program.pid <= 0) return -1;
  int status = 0;
  pid_t waited = -1;
  while ((waited = waitpid(program.pid, &status, 0)) < 0 && errno == EINTR) {
  }
  program.pid = -1;
  if (program.stdout_fd >= 0) close(program.stdout_fd);
  program.stdout_fd = -1;
  return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string bus_configuration(const std::string &socket_path) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <listen>unix:path=" + socket_path + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

bool start_bus(BusDaemon &bus, std::string &error, const std::string &program) {
  GError *dir_error = nullptr;
  gchar *directory = g_dir_make_tmp("wsuh-bus-XXXXXX", &dir_error);
  if (directory == nullptr) {
    error = std::string("cannot make a directory for the bus: ") + dir_error->message;
    g_error_free(dir_error);
    return false;
  }
  // Kept in `bus` from here on, so that each failure below can remove it.
  bus.directory = directory;
  g_free(directory);
  const std::string config = bus.directory + "/bus.conf";
  const std::string text = bus_configuration(bus.directory + "/system_bus_socket");
  if (!g_file_set_contents(config.c_str(), text.c_str(), -1, nullptr)) {
    error = "cannot write " + config;
    remove_directory(bus.directory);
    return false;
  }
  // Its complaints (in a container it cannot raise its file limit) are noise; a daemon
  // that does not start gives no address, which is reported.
  if (!start_program({program, "--config-file=" + config, "--nofork", "--nosyslog",
                      "--print-address=1"},
                     true, bus.daemon, error)) {
    remove_directory(bus.directory);
    return false;
  }
  const auto address = read_line(bus.daemon.stdout_fd, kStartTimeoutMs);
  if (!address || address->empty()) {
    error = program + " printed no address";
    // The daemon is already running here, so it has to be stopped too, not just its directory
    // removed.
    stop_bus(bus);
    return false;
  }
  bus.address = *address;
  return true;
}

// The daemon goes first, as its socket and configuration lie in the directory. On a bus already
// stopped each step does nothing, so stop() followed by the destructor is fine.
void stop_bus(BusDaemon &bus) {
  stop_program(bus.daemon);
  remove_directory(bus.directory);
  bus.address.clear();
}

bool start_service(const std::string &program, const std::string &address,
                   const std::vector<std::string> &arguments, Program &service,
                   std::string &error) {
  std::vector<std::string> argv = {program, "--address", address};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  if (!start_program(argv, false, service, error)) return false;
  // A timeout or closed output gives nullopt, which differs from "ready" just as another line
  // does.
  if (read_line(service.stdout_fd, kStartTimeoutMs) != "ready") {
    error = program + " did not take its name on the bus";
    stop_program(service);
    return false;
  }
  return true;
}

}  // namespace wsuh::private_bus
