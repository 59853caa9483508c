// SPDX-License-Identifier: MIT
// wsuh-host-check as a daemon's engineer runs it: on the sample host, on the project's
// stand-in, and on hosts built to break the contract one way each.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/eventually.h"

namespace wsuh::test {
namespace {

struct CheckRun {
  int status = -1;
  std::vector<std::string> lines;
  std::string err;
};

CheckRun check_host(const std::string &library, const std::vector<std::string> &options = {},
               const std::vector<std::pair<std::string, std::string>> &environment = {}) {
  std::vector<const gchar *> argv{WSUH_HOST_CHECK};
  for (const auto &option : options) argv.push_back(option.c_str());
  argv.push_back(library.c_str());
  argv.push_back(nullptr);
  GSubprocessLauncher *launcher = g_subprocess_launcher_new(
      GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
  for (const auto &[name, value] : environment)
    g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
  GError *error = nullptr;
  GSubprocess *process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
  g_object_unref(launcher);
  CheckRun run;
  if (process == nullptr) {
    ADD_FAILURE() << "cannot start wsuh-host-check: " << error->message;
    g_error_free(error);
    return run;
  }
  gchar *out = nullptr;
  gchar *err = nullptr;
  if (!g_subprocess_communicate_utf8(process, nullptr, nullptr, &out, &err, &error)) {
    ADD_FAILURE() << "no result from wsuh-host-check: " << error->message;
    g_error_free(error);
  }
  if (g_subprocess_get_if_exited(process)) run.status = g_subprocess_get_exit_status(process);
  std::istringstream lines(out != nullptr ? out : "");
  for (std::string line; std::getline(lines, line);) run.lines.push_back(line);
  run.err = err != nullptr ? err : "";
  g_free(out);
  g_free(err);
  g_object_unref(process);
  return run;
}

// One letter per check line: P for PASS, F for FAIL.
std::string verdicts(const CheckRun &run) {
  std::string letters;
  for (const auto &line : run.lines) letters += line.starts_with("PASS ") ? 'P' : 'F';
  return letters;
}

constexpr int kChecks = 9;

TEST(HostCheck, TheSampleHostKeepsTheContract) {
  const CheckRun run = check_host(WSUH_SAMPLE_HOST, {},
                             {{"WSUH_SAMPLE_HOST_PARAMETERS", WSUH_TEST_DATA "/host/parameters.conf"}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(verdicts(run), std::string(kChecks, 'P'));
  ASSERT_EQ(run.lines.size(), size_t{kChecks});
  EXPECT_EQ(run.lines[7], "PASS wsd_prm_read_validate answers for root.System.RootPwdSet: \"no\"");
}

TEST(HostCheck, TheStandInKeepsTheContract) {
  const CheckRun run = check_host(WSUH_STANDIN_MODULE, {},
                             {{"WSUH_STANDIN_PARAMETERS", WSUH_SAMPLE_DEVICE "/etc/wsd/parameters.conf"}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(verdicts(run), std::string(kChecks, 'P'));
}

TEST(HostCheck, AHostWithoutItsParameterStoreFailsOnlyTheParameterRead) {
  const CheckRun run = check_host(WSUH_SAMPLE_HOST, {},
                             {{"WSUH_SAMPLE_HOST_PARAMETERS", WSUH_TEST_DATA "/host/missing.conf"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(verdicts(run), "PPPPPPPFP");
}

struct BrokenHost {
  const char *fault;
  const char *verdicts;  // P or F for each check line; '?' where it is not asserted
  int line;              // the line whose text is asserted
  const char *text;      // a part of it: the breaking input
};

// Checks, in order: load, encoded form, tricky round trip, generated round trip, any
// decode, numbers taken, numbers flagged, parameter read, log initializer.
constexpr BrokenHost kBrokenHosts[] = {
    {"encode_keeps_colon", "PFPPPPPPP", 1, "keyfile_encode(\":\") = \":\", which holds ':'"},
    {"encode_keeps_hash", "PFPPPPPPP", 1, "keyfile_encode(\"#\") = \"#\", which begins with '#'"},
    {"encode_keeps_percent", "PPFFPPPPP", 2,
     "keyfile_decode(\"%\") = NULL, for keyfile_encode(\"%\") = \"%\""},
    {"crash_on_high_bytes", "PFFFPPPPP", 1, " in keyfile_encode(\"\\xc3\\xa9t\\xc3\\xa9\")"},
    {"number_strtoul", "PPPPPPFPP", 6, "string_to_guint(\"\") = 0 with *failed = 0 (not flagged)"},
    {"number_wraps", "PPPPPPFPP", 6, "string_to_guint(\"4294967296\") = 0 with *failed = 0"},
    {"number_stale_flag", "PPPPPFPPP", 5, "string_to_guint(\"0\") = 0 with *failed = -1, not 0"},
    {"no_parameters", "PPPPPPPFP", 7, "= NULL: the parameter store does not answer"},
    {"no_string_to_guint", "FPPPPFFPP", 0, "not defined: string_to_guint"},
    {"log_hangs", "P???????F", 8, "did not finish within 1 s, in zo_log_initialize()"},
    // A daemon on a users file holding "bob:100%:2" dies at wssecurity_uh_init.
    {"decode_aborts_on_raw_percent", "PPPPFPPPP", 4, "crashed (signal 6, Aborted) in keyfile_decode(\"%\")"},
    // A hand-written record with an empty password would vanish at the next rewrite.
    {"encode_empty_null", "PPFPPPPPP", 2, "keyfile_encode(\"\") = NULL"},
    {"log_stops", "PPPPPPPPF", 8, "stopped (signal 19, Stopped (signal)), which counts as hanging, in zo_log_initialize()"},
    // Its encoding leaves ':' raw, and it writes "PASS" where a verdict would go.
    {"constructor_forges_pass", "FFFFFFFFF", 1, "a verdict that is not the check's own"},
    {"constructor_stops_parent", "FFFFFFFFF", 0, "stopped its parent (signal 19, Stopped (signal))"},
    // The reader of the verdict keeps a verdict's worth and no more.
    {"constructor_floods_channel", "FFFFFFFFF", 3, "wrote more than 8192 bytes into the checker's channel"},
};

void PrintTo(const BrokenHost &host, std::ostream *out) { *out << host.fault; }

class BrokenHosts : public testing::TestWithParam<BrokenHost> {};

TEST_P(BrokenHosts, FailWithTheInputThatBreaksThem) {
  const BrokenHost &host = GetParam();
  // A host that hangs fails at the checker's time limit, which is kept short for it alone:
  // under emulation the other checks may take longer than that (hence its '?').
  const bool hangs = std::string_view(host.fault).ends_with("_hangs");
  const CheckRun run = check_host(std::string(WSUH_BROKEN_HOST_DIR) + "/libwsuh_broken_host_" +
                                      host.fault + ".so",
                                  hangs ? std::vector<std::string>{"--timeout", "1"}
                                        : std::vector<std::string>{});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::string got = verdicts(run);
  ASSERT_EQ(got.size(), size_t{kChecks}) << testing::PrintToString(run.lines);
  for (int i = 0; i < kChecks; ++i) {
    if (host.verdicts[i] == '?') continue;
    EXPECT_EQ(got[i], host.verdicts[i]) << run.lines[i];
  }
  EXPECT_NE(run.lines[host.line].find(host.text), std::string::npos) << run.lines[host.line];
}

INSTANTIATE_TEST_SUITE_P(HostCheck, BrokenHosts, testing::ValuesIn(kBrokenHosts),
                         [](const auto &info) { return std::string(info.param.fault); });

// Names of the processes called `program` that the host's constructor left behind, still
// running.
std::vector<std::string> live_helpers(const std::string &program = "wsuh-helper") {
  std::vector<std::string> found;
  GDir *proc = g_dir_open("/proc", 0, nullptr);
  if (proc == nullptr) return found;
  while (const gchar *name = g_dir_read_name(proc)) {
    gchar *stat = nullptr;
    const std::string path = std::string("/proc/") + name + "/stat";
    if (!g_file_get_contents(path.c_str(), &stat, nullptr, nullptr)) continue;
    const std::string text = stat;
    g_free(stat);
    // "PID (COMM) STATE ...": a zombie is gone already, waiting to be reaped.
    const std::size_t close = text.rfind(") ");
    if (text.find("(" + program + ")") != std::string::npos && close != std::string::npos && text[close + 2] != 'Z')
      found.push_back(name);
  }
  g_dir_close(proc);
  return found;
}

TEST(HostCheck, HelpersAHostLibraryStartsNeitherHoldTheChecksNorOutliveThem) {
  // A check that waited for the end of the verdict pipe, which the helper holds open,
  // would run into this limit.
  const CheckRun run = check_host(std::string(WSUH_BROKEN_HOST_DIR) + "/libwsuh_broken_host_constructor_forks_helper.so",
                                  {"--timeout", "20"});
  EXPECT_EQ(run.status, 0) << testing::PrintToString(run.lines);
  EXPECT_EQ(verdicts(run), std::string(kChecks, 'P'));
  // Killed with their group: at most the moment the kernel takes to let them go.
  std::vector<std::string> helpers;
  EXPECT_TRUE(eventually(
      [&] {
        helpers = live_helpers();
        return helpers.empty();
      },
      std::chrono::seconds(2)))
      << testing::PrintToString(helpers);
}

// A helper that left the worker's process group (setsid) and lost its parent (a double
// fork) comes back to the checker, which ends it before the next check.
TEST(HostCheck, HelpersThatDetachFromTheWorkerDoNotOutliveTheirCheck) {
  const CheckRun run = check_host(std::string(WSUH_BROKEN_HOST_DIR) + "/libwsuh_broken_host_constructor_detaches_helper.so");
  const std::vector<std::string> left = live_helpers("wsuh-detached");
  for (const auto &pid : left) kill(std::stoi(pid), SIGKILL);  // none, once they are ended
  if (const auto at = run.err.find("cannot become a child subreaper"); at != std::string::npos)
    GTEST_SKIP() << "the checker " << run.err.substr(at, run.err.find('\n', at) - at);
  EXPECT_EQ(run.status, 0) << testing::PrintToString(run.lines);
  EXPECT_EQ(verdicts(run), std::string(kChecks, 'P'));
  EXPECT_TRUE(left.empty()) << kChecks << " checks left " << testing::PrintToString(left);
}

// The token is not in the worker's memory while the library's code runs there: a
// constructor that looks for it finds none, and the checks give their own verdicts.
TEST(HostCheck, ALibraryFindsNoTokenInItsMemoryToForgeAPassWith) {
  const CheckRun run = check_host(std::string(WSUH_BROKEN_HOST_DIR) + "/libwsuh_broken_host_constructor_steals_token.so");
  EXPECT_EQ(run.status, 0) << testing::PrintToString(run.lines);
  EXPECT_EQ(verdicts(run), std::string(kChecks, 'P'));
  for (const auto &line : run.lines) EXPECT_EQ(line.find("forged"), std::string::npos) << line;
}

TEST(HostCheck, ALibraryThatDoesNotLoadIsOneFailedCheck) {
  const CheckRun run = check_host(std::string(WSUH_TEST_DATA) + "/host/parameters.conf");
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_TRUE(run.lines[0].starts_with(
      "FAIL the library loads and defines the eight host functions: cannot load "))
      << run.lines[0];
}

TEST(HostCheck, AWrongCommandLineIsExitStatusTwo) {
  for (const std::vector<std::string> &options :
       {std::vector<std::string>{"--timeout", "0"}, {"--no-such-option"}}) {
    const CheckRun run = check_host(WSUH_SAMPLE_HOST, options);
    EXPECT_EQ(run.status, 2) << testing::PrintToString(options);
    EXPECT_NE(run.err.find("usage: wsuh-host-check"), std::string::npos);
  }
}

}  // namespace
}  // namespace wsuh::test
