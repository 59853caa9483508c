// SPDX-License-Identifier: MIT
// wsuh-host-check LIBRARY.so: loads a daemon's host functions (wsd_host.h) from a shared
// library and checks each against what libwssecurity-uh relies on. One line per check,
// PASS or FAIL with the input that breaks it; exit status 0 when every check holds, 1
// when one fails, 2 for a wrong command line.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/host-check/contract.h"
#include "tools/host-check/isolation.h"

namespace {

// Turns the command line into one library path and a time limit, hands the entries of
// contract_checks() to run_isolated() one after another, and prints each verdict as it comes back.
// main() does not load the library itself: the worker that run_isolated() starts does, so only a
// Verdict reaches this process. Argument errors leave through usage_error() before a check starts.
constexpr char kUsage[] =
    "usage: wsuh-host-check [--timeout SECONDS] LIBRARY.so\n"
    "       wsuh-host-check --version\n"
    "\n"
    "Loads the host functions of wsd_host.h from LIBRARY.so and checks each against what\n"
    "libwssecurity-uh relies on, every check in a child process of its own (a crash or a\n"
    "hang fails that check):\n"
    "  - keyfile_decode gives back every text keyfile_encode encoded (a table of tricky\n"
    "    texts, the empty text among them, every text of one and two bytes, random texts\n"
    "    of up to 64 bytes), and an encoded text holds no ':', CR or LF and does not begin\n"
    "    with '#';\n"
    "  - keyfile_decode answers NULL or a text for any text a users file may hold (a raw\n"
    "    '%', escapes cut short, bytes that are not UTF-8, long runs, generated texts);\n"
    "  - string_to_guint takes the decimal texts from 0 to 4294967295, sets *failed on\n"
    "    every call, and flags signs, blanks, line ends, overflow and the empty text;\n"
    "  - wsd_prm_read_validate answers for root.System.RootPwdSet with Yes, yes, No or no\n"
    "    (run it where the daemon's parameter store is);\n"
    "  - zo_log_initialize may be called any number of times.\n"
    "wsd_digest, wsd_rtsp_read_config and wsd_get_wssecurity_userdata act on the daemon's\n"
    "state and are only looked up. Each check may run for --timeout seconds (30); one\n"
    "that stops counts as one that hangs. The library's own output goes to standard error.\n"
    "Exit status: 0 when every check holds, 1 when one fails, 2 for a wrong command line.\n";

// Returns the exit status so that a caller can write `return usage_error(...)`. The text goes to
// standard error, which leaves standard output to the verdict lines.
int usage_error(const char *message) {
  (void)std::fprintf(stderr, "wsuh-host-check: %s\n\n%s", message, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  int timeout_seconds = 30;
  std::string library;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      (void)std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("wsuh-host-check %s\n", WSUH_VERSION);
      return 0;
    }
    if (arg == "--timeout") {
      if (i + 1 == argc) return usage_error("--timeout needs a number of seconds");
      gchar *end = nullptr;
      const gint64 seconds = g_ascii_strtoll(argv[++i], &end, 10);
      // `++i` has moved on to the value, so `end == argv[i]` means no digits were read, while
      // "30s" leaves `end` at the "s". The upper bound also rejects a number that overflowed and
      // keeps the cast to int lossless.
      if (end == argv[i] || *end != '\0' || seconds < 1 || seconds > 3600)
        return usage_error("--timeout takes 1 to 3600 seconds");
      timeout_seconds = static_cast<int>(seconds);
      continue;
    }
    // A library whose name begins with '-' has to be given with a path, as in "./-name.so".
    if (arg.starts_with("-")) return usage_error(("unknown option " + arg).c_str());
    if (!library.empty()) return usage_error("one library at a time");
    library = arg;
  }
  if (library.empty()) return usage_error("name the host library to check");

  bool all_held = true;
  bool first = true;
  for (const auto &check : wsuh::host_check::contract_checks()) {
    // Blocks until the check ends or its limit passes, so the limit holds per check and not for
    // the whole run.
    const auto verdict = wsuh::host_check::run_isolated(library, check, timeout_seconds);
    if (verdict.passed)
      std::printf("PASS %s%s%s\n", check.title, verdict.detail.empty() ? "" : ": ",
                  verdict.detail.c_str());
    else
      std::printf("FAIL %s: %s\n", check.title, verdict.detail.c_str());
    (void)std::fflush(stdout);
    all_held = all_held && verdict.passed;
    // Nothing else can be checked in a library that does not load.
    if (first && !verdict.passed && verdict.detail.starts_with("cannot load ")) return 1;
    first = false;
  }
  return all_held ? 0 : 1;
}
