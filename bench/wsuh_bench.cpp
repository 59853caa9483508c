// SPDX-License-Identifier: MIT
// The authorization path against the least work its answer needs, the policy
// initialisation against the size of the policy, and the write path: a file replaced
// whole, durable or not, a persisted user change, the URL policy and a policy upload.
//
// The floor is one lookup in the same table under one lock and unlock of a recursive
// mutex (the users lock's kind) and of a plain mutex (the policy lock's kind). Every
// figure is printed with its ratio to the floor at the same thread count.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <wssecurity_uh.h>

#include "common/device_paths.h"
#include "common/file_replace.h"
#include "policy/policy_store.h"
#include "tools/host-standin/host_standin.h"

namespace {

namespace fs = std::filesystem;
using wsuh::DevicePath;

constexpr char kOperation[] = "trt:GetSnapshotUri";
constexpr char kMedia[] = "http://www.onvif.org/ver10/media/wsdl";
const char *const kServices[] = {"http://www.onvif.org/ver10/device/wsdl", "http://www.onvif.org/ver10/events/wsdl",
                                 "http://www.onvif.org/ver10/imaging/wsdl", "http://www.onvif.org/ver10/ptz/wsdl",
                                 "http://www.zarn.example/ws/recording", "http://www.zarn.example/ws/storage"};

void write_file(DevicePath file, const std::string &text) {
  std::ofstream(wsuh::device_path(file), std::ios::binary | std::ios::trunc) << text;
}

// A policy of `operations` operations spread over seven services, the snapshot
// operation among them, with the given mask for every one.
std::string policy_text(int operations, const char *levels) {
  std::string text = std::string("[") + kMedia + "]\nGetSnapshotUri=" + levels + "\n";
  const int per_service = (operations - 1) / 6 + 1;
  int written = 1;
  for (const char *service : kServices) {
    text += std::string("[") + service + "]\n";
    for (int i = 0; i < per_service && written < operations; ++i, ++written)
      text += "Operation" + std::to_string(i) + "=" + levels + "\n";
  }
  return text + "[UpdateBehavior]\nNewOperations=USE_DEFAULTS\n";
}

std::string users_text(int users) {
  std::string text = "#Version 1.0\n";
  for (int i = 0; i < users; ++i) text += "user" + std::to_string(i) + ":password:" + (i == 0 ? "8" : "2") + "\n";
  return text;
}

// Loads `users` users and the authorization policy.
void load(int users) {
  wssecurity_uh_cleanup();
  write_file(DevicePath::users_file, users_text(users));
  write_file(DevicePath::default_policy, policy_text(300, "e"));
  write_file(DevicePath::current_policy, policy_text(300, "e"));
  wssecurity_uh_init();
}

const wsd_wssecurity_userdata kAdmin{8, 0, 1, 0, 0, 0, 0, 0, 0, 0};

void setup_users(const benchmark::State &state) { load(static_cast<int>(state.range(0))); }
void setup_one_user(const benchmark::State &) { load(1); }

void BM_AllowedAccess(benchmark::State &state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(wssecurity_uh_allowed_access(nullptr, kOperation, nullptr, nullptr));
  }
}
BENCHMARK(BM_AllowedAccess)
    ->ArgName("users")
    ->Arg(0)
    ->Arg(1)
    ->Arg(20)
    ->Setup(setup_users)
    ->ThreadRange(1, 8)
    ->UseRealTime();

void BM_OperationLevel(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(wssecurity_uh_get_operation_level(kOperation));
}
BENCHMARK(BM_OperationLevel)->Setup(setup_one_user)->ThreadRange(1, 8)->UseRealTime();

GRecMutex floor_users_lock;
GMutex floor_policy_lock;

void BM_Floor(benchmark::State &state) {
  GHashTable *policy = wsuh::current_policy();
  for (auto _ : state) {
    g_rec_mutex_lock(&floor_users_lock);
    g_rec_mutex_unlock(&floor_users_lock);
    g_mutex_lock(&floor_policy_lock);
    benchmark::DoNotOptimize(g_hash_table_lookup(policy, kOperation));
    g_mutex_unlock(&floor_policy_lock);
  }
}
BENCHMARK(BM_Floor)->Setup(setup_one_user)->ThreadRange(1, 8)->UseRealTime();

// Cleanup and init with both policy files of the given size. "complete": the current
// file lacks a tenth of the default's operations, so init completes and rewrites it.
void BM_Init(benchmark::State &state, bool complete) {
  const int operations = static_cast<int>(state.range(0));
  write_file(DevicePath::users_file, users_text(1));
  write_file(DevicePath::default_policy, policy_text(operations, "e"));
  const std::string current = policy_text(complete ? operations - operations / 10 : operations, "8");
  for (auto _ : state) {
    state.PauseTiming();
    wssecurity_uh_cleanup();
    write_file(DevicePath::current_policy, current);
    state.ResumeTiming();
    wssecurity_uh_init();
  }
  state.SetComplexityN(operations);
}
BENCHMARK_CAPTURE(BM_Init, unchanged, false)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_Init, completed, true)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);

// One replacement of the URL policy's file (no syncs) or of the current policy's (synced
// file and directory), with a text of the size of a sample policy.
void BM_ReplaceFile(benchmark::State &state, wsuh::Durability durability) {
  const std::string text = policy_text(300, "e");
  const DevicePath file = durability == wsuh::Durability::durable ? DevicePath::current_policy : DevicePath::url_policy;
  const char *path = wsuh::device_path(file);
  for (auto _ : state) {
    if (!wsuh::replace_file(path, text.data(), text.size(), wsuh::FileMode::exactly(0644), durability, nullptr))
      state.SkipWithError("the write failed");
  }
}
BENCHMARK_CAPTURE(BM_ReplaceFile, atomic, wsuh::Durability::atomic)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReplaceFile, durable, wsuh::Durability::durable)->Unit(benchmark::kMicrosecond);

// The host's persist step of a changed password with 20 users: apply, the host's digest,
// the users file rewritten and synced.
void BM_PersistUsers(benchmark::State &state) {
  wssecurity_uh_user_info user{const_cast<gchar *>("user1"), const_cast<gchar *>("new-password"), 2};
  GHashTable *change = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(change, user.username, &user);
  for (auto _ : state) {
    if (wssecurity_uh_write_users_to_files(WSSECURITY_UH_CHANGE_SET, change) != WSSECURITY_UH_OK)
      state.SkipWithError("the persist step failed");
  }
  g_hash_table_unref(change);
}
BENCHMARK(BM_PersistUsers)->Setup([](const benchmark::State &) { load(20); })->Unit(benchmark::kMicrosecond);

// The URL policy regenerated, as after every user change: 20 users, the file replaced
// without syncs.
void BM_UrlPolicy(benchmark::State &state) {
  for (auto _ : state) wssecurity_uh_init_url_policy();
}
BENCHMARK(BM_UrlPolicy)->Setup([](const benchmark::State &) { load(20); })->Unit(benchmark::kMicrosecond);

// A policy upload of one operation: merged into the policy of 300 operations, the policy
// file replaced durably, the URL policy regenerated.
void BM_PolicyUpload(benchmark::State &state) {
  const std::string upload = std::string("[") + kMedia + "]\nGetSnapshotUri=f\n";
  gchar *text = g_base64_encode(reinterpret_cast<const guchar *>(upload.data()), upload.size());
  for (auto _ : state) {
    if (wssecurity_uh_set_access_policy(text) != WSSECURITY_UH_OK) state.SkipWithError("the upload failed");
  }
  g_free(text);
}
BENCHMARK(BM_PolicyUpload)->Setup([](const benchmark::State &) { load(20); })->Unit(benchmark::kMicrosecond);

// Prints the usual console lines, then each authorization figure over the floor and the
// growth of the init time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With --benchmark_repetitions the median stands for the run.
    for (const Run &run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      const std::pair key{name, run.threads};
      if (!median && medians_.count(key) != 0) continue;
      if (median) medians_.insert(key);
      times_[key] = run.GetAdjustedRealTime() * multiplier(run.time_unit);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatio to the floor (time per call, same thread count):\n");
    std::printf("%-28s %10s %10s %10s %10s\n", "", "1 thread", "2 threads", "4 threads", "8 threads");
    for (const char *name : {"BM_AllowedAccess/users:0", "BM_AllowedAccess/users:1", "BM_AllowedAccess/users:20",
                             "BM_OperationLevel", "BM_Floor"}) {
      std::printf("%-28s", name);
      for (int threads : {1, 2, 4, 8}) {
        const double floor = time("BM_Floor", threads);
        const double value = time(name, threads);
        if (floor > 0 && value > 0)
          std::printf(" %7.2fx  ", value / floor);
        else
          std::printf(" %10s", "-");
      }
      std::printf("\n");
    }
    std::printf("\nInit time (both policy files):\n");
    for (const char *name : {"BM_Init/unchanged", "BM_Init/completed"}) {
      const double small = time(std::string(name) + "/500", 1);
      const double large = time(std::string(name) + "/5000", 1);
      if (small > 0 && large > 0)
        std::printf("%-20s 500 ops %9.1f us   5000 ops %9.1f us   growth x%.1f for x10 operations\n", name,
                    small / 1e3, large / 1e3, large / small);
    }
  }

 private:
  static double multiplier(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1;
    }
  }
  double time(const std::string &name, int64_t threads) const {
    const auto found = times_.find({name, threads});
    return found == times_.end() ? 0 : found->second;
  }
  std::map<std::pair<std::string, int64_t>, double> times_;  // ns per call
  std::set<std::pair<std::string, int64_t>> medians_;
};

}  // namespace

int main(int argc, char **argv) {
  gchar *root = g_dir_make_tmp("wsuh-bench-XXXXXX", nullptr);
  for (const char *sub : {"/etc/ws/security", "/usr/etc/defaultfiles", "/var/run/wsd"})
    fs::create_directories(std::string(root) + sub);
  wsuh::set_device_root(root);
  wsuh::host_standin::set_parameter("root.System.RootPwdSet", "yes");
  wsuh::host_standin::set_userdata(&kAdmin);

  // Medians of three runs by default, since the figures are read as ratios; flags given on
  // the command line come later and win.
  std::vector<char *> args{argv[0], const_cast<char *>("--benchmark_repetitions=3"),
                           const_cast<char *>("--benchmark_report_aggregates_only=true")};
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  wssecurity_uh_cleanup();
  wsuh::set_device_root(nullptr);
  fs::remove_all(root);
  g_free(root);
  return 0;
}
