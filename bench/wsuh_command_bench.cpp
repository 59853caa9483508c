// SPDX-License-Identifier: MIT
// The sandbox's commands as a user runs them, whole processes, on a device of 20 users:
// what its output costs next to its start and the library's. WSUH=path measures another
// build of the command (the one before a change, say). Wall time: the work is in the child.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

const char *command() {
  const char *chosen = std::getenv("WSUH");
  return chosen != nullptr ? chosen : WSUH_COMMAND;
}

int run(const std::vector<std::string> &args) {
  std::vector<char *> argv{const_cast<char *>(command())};
  for (const auto &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One device for every benchmark, removed at the end.
struct Device {
  std::string root;
  Device() {
    gchar *dir = g_dir_make_tmp("wsuh-command-bench-XXXXXX", nullptr);
    root = std::string(dir) + "/device";
    g_free(dir);
    if (run({"init", "--device", root}) != 0) std::abort();
    std::ofstream users(root + "/etc/ws/security/ws_users");
    users << "#Version 1.0\n";
    for (int i = 0; i < 20; ++i) users << "user" << i << ":password-" << i << ":" << (i == 0 ? 8 : 2) << "\n";
  }
  ~Device() { std::filesystem::remove_all(std::filesystem::path(root).parent_path()); }
};

const Device &device() {
  static const Device shared;
  return shared;
}

void Command(benchmark::State &state, std::vector<std::string> args) {
  args.insert(args.begin(), {"--device", device().root});
  for (auto _ : state)
    if (run(args) != 0) state.SkipWithError("the command failed");
}

BENCHMARK_CAPTURE(Command, users, {"users"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Command, users_json, {"--json", "users"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Command, policy_show, {"policy", "show"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Command, policy_show_json, {"--json", "policy", "show"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Command, check, {"check", "trt:GetStreamUri", "--user", "user1"})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Command, check_json, {"--json", "check", "trt:GetStreamUri", "--user", "user1"})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Command, url_policy_json, {"--json", "url-policy"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Command, help, {"help", "policy"})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
