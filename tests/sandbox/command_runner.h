/* SPDX-License-Identifier: MIT */
// Runs the built wsuh command in a scratch directory of its own: its own state directory
// (so the default device tree lands there) and a device tree path for --device.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/device_paths.h"

namespace wsuh::test {

struct CommandResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

class CommandRunner {
 public:
  CommandRunner();
  ~CommandRunner();
  CommandRunner(const CommandRunner &) = delete;
  CommandRunner &operator=(const CommandRunner &) = delete;

  // wsuh ARGS, with `input` on standard input.
  CommandResult run(const std::vector<std::string> &args, const std::string &input = "") const;
  // wsuh --device DEVICE ARGS.
  CommandResult on_device(std::vector<std::string> args, const std::string &input = "") const;

  // Runs `command` in place of the built wsuh from now on (a copy of it elsewhere).
  void use_command(std::string command) { command_ = std::move(command); }
  // VAR=VALUE in the command's environment from now on.
  void set_environment(std::string name, std::string value) {
    environment_.emplace_back(std::move(name), std::move(value));
  }

  const std::string &scratch() const { return scratch_; }
  const std::string &device() const { return device_; }
  std::string state_home() const { return scratch_ + "/state"; }
  // A device file of the tree at device().
  std::string path(std::string_view device_path) const {
    return device_ + std::string(device_path);
  }
  std::string read(std::string_view device_path) const;
  void write(std::string_view device_path, const std::string &contents) const;
  bool exists(std::string_view device_path) const;

 private:
  std::string scratch_;
  std::string device_;
  std::string command_ = WSUH_COMMAND;
  std::vector<std::pair<std::string, std::string>> environment_;
};

// A whole file's contents ("" when unreadable).
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &contents);

// Every line of `text` that contains `part`.
std::vector<std::string> lines_with(const std::string &text, const std::string &part);

}  // namespace wsuh::test
