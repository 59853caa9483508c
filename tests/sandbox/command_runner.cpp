// SPDX-License-Identifier: MIT
#include "tests/sandbox/command_runner.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

namespace wsuh::test {

// Runs the wsuh command as a child process with input, output and environment under the test's
// control. The ways to run a command all go through start(), which launches the process, and
// finish(), which waits, drains the pipes and gives up the process reference, so a started process
// must reach finish() exactly once. The scratch directory made here holds the input files, the
// state directory and the device tree.
CommandRunner::CommandRunner() {
  gchar *dir = g_dir_make_tmp("wsuh-sandbox-XXXXXX", nullptr);
  scratch_ = dir != nullptr ? dir : "";
  g_free(dir);
  device_ = scratch_ + "/device";
}

// The error_code overload keeps a failed removal from throwing out of the destructor. An empty
// path means that no directory was made, so there is nothing to remove.
CommandRunner::~CommandRunner() {
  std::error_code ignored;
  if (!scratch_.empty()) std::filesystem::remove_all(scratch_, ignored);
}

GSubprocess *CommandRunner::start(const std::vector<std::string> &args, const std::string &stdin_file,
                                  const std::string &stdout_file, const std::string &stderr_file) const {
  // The array borrows its pointers from command_ and `args`, which outlive the spawn below, and
  // ends with the null that spawnv needs.
  std::vector<const gchar *> argv{command_.c_str()};
  for (const auto &arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);

  // GLib takes either a pipe flag or a file path for a stream, not both, so the flag is left out
  // where a file is named.
  const auto output = stdout_file.empty() ? G_SUBPROCESS_FLAGS_STDOUT_PIPE : G_SUBPROCESS_FLAGS_NONE;
  const auto errors = stderr_file.empty() ? G_SUBPROCESS_FLAGS_STDERR_PIPE : G_SUBPROCESS_FLAGS_NONE;
  GSubprocessLauncher *launcher =
      g_subprocess_launcher_new(static_cast<GSubprocessFlags>(output | errors));
  g_subprocess_launcher_set_stdin_file_path(launcher, stdin_file.c_str());
  if (!stdout_file.empty()) g_subprocess_launcher_set_stdout_file_path(launcher, stdout_file.c_str());
  if (!stderr_file.empty()) g_subprocess_launcher_set_stderr_file_path(launcher, stderr_file.c_str());
  // Sends the default device tree into the scratch directory, away from the state directory of the
  // person running the tests.
  g_subprocess_launcher_setenv(launcher, "XDG_STATE_HOME", state_home().c_str(), TRUE);
  g_subprocess_launcher_unsetenv(launcher, "DBUS_SYSTEM_BUS_ADDRESS");
  // Applied after the defaults and with overwriting on, so a test can replace them, and the later
  // of two values for one name wins.
  for (const auto &[name, value] : environment_)
    g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
  GError *error = nullptr;
  GSubprocess *process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
  g_object_unref(launcher);
  if (process == nullptr) {
    ADD_FAILURE() << "cannot start " << command_ << ": " << error->message;
    g_error_free(error);
  }
  return process;
}

CommandResult CommandRunner::finish(GSubprocess *process) {
  CommandResult result;
  // start() has already reported the failure; the status stays -1.
  if (process == nullptr) return result;
  GError *error = nullptr;
  GBytes *out = nullptr;
  GBytes *err = nullptr;
  // Reads both pipes together while waiting. Reading one to its end first could block for good
  // once the child had filled the other.
  if (!g_subprocess_communicate(process, nullptr, nullptr, &out, &err, &error)) {
    ADD_FAILURE() << "no result from wsuh: " << error->message;
    g_error_free(error);
  }
  // Takes over the reference to the bytes. A stream that went to a file has no bytes and becomes
  // an empty string.
  const auto text = [](GBytes *bytes) {
    if (bytes == nullptr) return std::string();
    gsize size = 0;
    const auto *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
    std::string copy(data != nullptr ? data : "", size);
    g_bytes_unref(bytes);
    return copy;
  };
  result.out = text(out);
  result.err = text(err);
  // An exit status exists only after a normal exit, so a child ended by a signal keeps -1.
  if (g_subprocess_get_if_exited(process)) result.status = g_subprocess_get_exit_status(process);
  g_object_unref(process);
  return result;
}

CommandResult CommandRunner::run(const std::vector<std::string> &args, const std::string &input,
                                 const std::string &stdout_path) const {
  // The input waits in a file, not a pipe: a command that ends before it reads its input
  // (a change refused at once) would leave the test writing into a pipe without a reader,
  // and SIGPIPE would end the test.
  std::string input_path = scratch_ + "/input-XXXXXX";
  // Replaces the XXXXXX in place, which gives each run a file of its own. The descriptor is closed
  // at once because write_file opens the file by its path.
  const int fd = g_mkstemp(input_path.data());
  if (fd < 0) {
    ADD_FAILURE() << "no input file in " << scratch_ << ": " << g_strerror(errno);
    return {};
  }
  close(fd);
  write_file(input_path, input);
  CommandResult result = finish(start(args, input_path, stdout_path));
  std::filesystem::remove(input_path);
  return result;
}

CommandResult CommandRunner::run_while(const std::vector<std::string> &args, const std::string &stderr_path,
                                       const std::function<void()> &meanwhile) const {
  const std::string input = scratch_ + "/input-while";
  write_file(input, "");
  GSubprocess *process = start(args, input, "", stderr_path);
  // Runs while the child is alive and its output pipe is unread, so the callback has to return
  // before finish() can collect anything.
  if (process != nullptr) meanwhile();
  return finish(process);
}

std::vector<CommandResult> CommandRunner::run_together(
    const std::vector<std::pair<std::vector<std::string>, std::string>> &commands) const {
  // Each input waits in a file of its own: any of the commands may be the one that runs
  // while the others wait for it.
  std::vector<GSubprocess *> started;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::string input = scratch_ + "/input-" + std::to_string(i);
    write_file(input, commands[i].second);
    started.push_back(start(commands[i].first, input));
  }
  std::vector<CommandResult> results;
  // Collected in the order of starting, so results[i] belongs to commands[i] whichever ended
  // first.
  for (GSubprocess *process : started) results.push_back(finish(process));
  return results;
}

CommandResult CommandRunner::on_device(std::vector<std::string> args, const std::string &input,
                                       const std::string &stdout_path) const {
  // The option goes before the command word, which leaves the caller's own arguments in their
  // order.
  args.insert(args.begin(), {"--device", device_});
  return run(args, input, stdout_path);
}

std::string CommandRunner::read(std::string_view device_path) const {
  return read_file(path(device_path));
}

void CommandRunner::write(std::string_view device_path, const std::string &contents) const {
  write_file(path(device_path), contents);
}

bool CommandRunner::exists(std::string_view device_path) const {
  return std::filesystem::exists(path(device_path));
}

std::vector<std::string> lines_with(const std::string &text, const std::string &part) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find(part) != std::string::npos) found.push_back(line);
  return found;
}

}  // namespace wsuh::test
