/* SPDX-License-Identifier: MIT */
// A private D-Bus for one test, standing in for the system bus, and the project's user
// distribution service (tools/userdist-sim) running on it.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace wsuh::test {

// A dbus-daemon of the test's own (its own configuration, socket and temporary
// directory), started by the constructor and stopped by pid in the destructor (or by the
// kernel when the test process dies first). While it runs, DBUS_SYSTEM_BUS_ADDRESS points
// at it.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus &) = delete;
  PrivateBus &operator=(const PrivateBus &) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string &address() const { return address_; }
  const std::string &directory() const { return directory_; }

 private:
  std::string directory_;
  std::string address_;
  pid_t pid_ = -1;
  std::optional<std::string> previous_address_;
};

// Points DBUS_SYSTEM_BUS_ADDRESS at a socket that nobody listens on, for its lifetime.
class UnreachableBus {
 public:
  UnreachableBus();
  ~UnreachableBus();
  UnreachableBus(const UnreachableBus &) = delete;
  UnreachableBus &operator=(const UnreachableBus &) = delete;

 private:
  std::string directory_;
  std::optional<std::string> previous_address_;
};

struct ServiceOptions {
  int delay_ms = 0;
  bool hold = false;  // every answer waits for release()
  bool fail = false;
  int exit_after = 0;
};

// One call the service received, as it recorded it: the method and, for every user, the
// members in order, the password replaced by password_digest().
struct ServiceCall {
  std::string method;
  std::vector<std::vector<std::string>> users;
};

// The text the service records in place of a password: its HMAC-SHA256 under the key that
// this test program drew for every service it starts (record_key()).
std::string password_digest(const std::string &password);
const std::string &record_key();

// userdist-sim on a private bus: started by the constructor, which returns once the
// service owns its name; stopped with SIGTERM by the destructor (or by the kernel when
// the test process dies first).
class DistributionService {
 public:
  explicit DistributionService(const PrivateBus &bus, ServiceOptions options = {});
  ~DistributionService();
  DistributionService(const DistributionService &) = delete;
  DistributionService &operator=(const DistributionService &) = delete;

  bool running() const { return pid_ > 0; }
  // Every call received so far, in order.
  std::vector<ServiceCall> calls() const;
  // The service's human-readable lines.
  std::string log() const;
  // Waits for the service to exit on its own; its exit status, or -1.
  int wait_for_exit();
  // Kills the service at once (SIGKILL), whatever it is doing, and reaps it.
  void kill_now();
  // With `hold`: gives the held answers, and every later one at once.
  void release();

 private:
  std::string log_path_;
  std::string record_path_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
};

}  // namespace wsuh::test
