/* SPDX-License-Identifier: MIT */
// A private D-Bus for the project's tests and tools: a dbus-daemon of its own (its own
// configuration and socket in a temporary directory, so no system or session bus is
// touched), and programs on it such as the user distribution service (userdist-sim).
// Everything started here is tied to the life of the thread that started it (the kernel
// sends it SIGTERM when that thread ends) and is stopped by its process id.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace wsuh::private_bus {

// How long a program has to print its first line, and to go after SIGTERM.
inline constexpr int kStartTimeoutMs = 10000;
inline constexpr int kStopGraceMs = 3000;

// A started program: its process id and the read end of its standard output.
struct Program {
  pid_t pid = -1;
  int stdout_fd = -1;
};

// Starts argv (argv[0] a path, or a name looked up on PATH) with its standard output on
// a pipe; `quiet` sends its standard error to /dev/null. On failure `error` says why.
bool start_program(const std::vector<std::string> &argv, bool quiet, Program &program,
                   std::string &error);
// One line of `fd` (without its "\n") within `timeout_ms`; nothing at its end, on an
// error or when the time is up.
std::optional<std::string> read_line(int fd, int timeout_ms);
// SIGTERM, then SIGKILL once `grace_ms` have passed; reaps it, closes its output and
// leaves `program` empty. Nothing happens to an empty one.
void stop_program(Program &program, int grace_ms = kStopGraceMs);
// SIGKILL at once, whatever it is doing; reaps it.
void kill_program(Program &program);
// Waits for it to end on its own: its exit status, or -1 when it did not exit.
int wait_program(Program &program);

// The bus daemon's configuration: one socket at `socket_path`, EXTERNAL authentication
// (so only this user's processes get in), and every name, message and reply allowed.
std::string bus_configuration(const std::string &socket_path);

// A running private bus.
struct BusDaemon {
  std::string directory;  // holds the configuration and the socket
  std::string address;    // what clients connect to
  Program daemon;
};

// Makes the directory, writes the configuration and starts `program` (dbus-daemon, by
// name or path) on it; returns once the daemon printed its address. On failure `error`
// says why and nothing is left behind.
bool start_bus(BusDaemon &bus, std::string &error, const std::string &program = "dbus-daemon");
// Stops the daemon and removes the directory.
void stop_bus(BusDaemon &bus);

// Starts the user distribution service `program` on the bus at `address`, with
// `arguments` after its "--address ADDRESS"; returns once it printed "ready" (it then
// owns its name).
bool start_service(const std::string &program, const std::string &address,
                   const std::vector<std::string> &arguments, Program &service,
                   std::string &error);

// A private bus for a scope: started by start(), stopped by stop() or the destructor.
class Bus {
 public:
  Bus() = default;
  ~Bus() { stop(); }
  Bus(const Bus &) = delete;
  Bus &operator=(const Bus &) = delete;

  bool start(std::string &error, const std::string &program = "dbus-daemon") {
    return start_bus(bus_, error, program);
  }
  void stop() { stop_bus(bus_); }
  bool running() const { return bus_.daemon.pid > 0; }
  const std::string &address() const { return bus_.address; }
  const std::string &directory() const { return bus_.directory; }
  pid_t pid() const { return bus_.daemon.pid; }

 private:
  BusDaemon bus_;
};

}  // namespace wsuh::private_bus
