/* SPDX-License-Identifier: MIT */
// Runs the built wsuh command in a scratch directory of its own: its own state directory
// (so the default device tree lands there) and a device tree path for --device.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/device_paths.h"
#include "tests/support/files.h"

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

  // wsuh ARGS, with `input` on standard input; standard output goes to the file
  // `stdout_path` when one is named (CommandResult::out stays empty then).
  CommandResult run(const std::vector<std::string> &args, const std::string &input = "",
                    const std::string &stdout_path = "") const;
  // wsuh --device DEVICE ARGS.
  CommandResult on_device(std::vector<std::string> args, const std::string &input = "",
                          const std::string &stdout_path = "") const;
  // Each command (wsuh ARGS, with its input) started before any is waited for.
  std::vector<CommandResult> run_together(
      const std::vector<std::pair<std::vector<std::string>, std::string>> &commands) const;
  // wsuh ARGS with its standard error going to the file `stderr_path` as it runs, and
  // `meanwhile` run before the command is waited for (CommandResult::err stays empty).
  CommandResult run_while(const std::vector<std::string> &args, const std::string &stderr_path,
                          const std::function<void()> &meanwhile) const;
  // An environment variable of every later command.
  void set_environment(const std::string &name, const std::string &value) {
    environment_.emplace_back(name, value);
  }

  // Runs `command` in place of the built wsuh from now on (a copy of it elsewhere).
  void use_command(std::string command) { command_ = std::move(command); }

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
  // A started command, or nullptr (reported); its standard input is the file `stdin_file`;
  // its standard output a pipe, or the file `stdout_file`.
  GSubprocess *start(const std::vector<std::string> &args, const std::string &stdin_file,
                     const std::string &stdout_file = "", const std::string &stderr_file = "") const;
  static CommandResult finish(GSubprocess *process);

  std::string scratch_;
  std::string device_;
  std::string command_ = WSUH_COMMAND;
  std::vector<std::pair<std::string, std::string>> environment_;
};

// Every line of `text` that contains `part`.
std::vector<std::string> lines_with(const std::string &text, const std::string &part);

}  // namespace wsuh::test
