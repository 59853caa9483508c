// SPDX-License-Identifier: MIT
// wsuh-crash-explorer: the crash states of the library's writes, per operation.
//
//   wsuh-crash-explorer [--quick] [--max-states N] [--findings N] [--exhaustive-limit N]
//                       [--sector BYTES] [--operation TEXT] [--calls]
//
// Prints, per operation, the rules broken and the first states that broke them (with
// --calls the recorded calls too), then the table of states checked. Exits with 0 when no state broke a rule, 1 when one did, 2
// when an operation could not be explored.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/crash/explorer.h"
#include "tests/crash/operations.h"
#include "tests/support/log_capture.h"

namespace {

using namespace wsuh::crash;

int usage() {
  std::fputs(
      "usage: wsuh-crash-explorer [--quick] [--max-states N] [--findings N] [--exhaustive-limit N]\n"
      "                           [--sector BYTES] [--operation TEXT] [--calls]\n",
      stderr);
  return 2;
}

bool number(const char *text, std::size_t &value) {
  char *end = nullptr;
  const unsigned long long parsed = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') return false;
  value = static_cast<std::size_t>(parsed);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  ExploreOptions options;
  std::string only;
  bool show_calls = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const bool has_value = i + 1 < argc;
    std::size_t value = 0;
    if (option == "--quick") {
      options.bounds.quick = true;
    } else if (option == "--calls") {
      show_calls = true;
    } else if (option == "--operation" && has_value) {
      only = argv[++i];
    } else if (option == "--max-states" && has_value && number(argv[++i], value)) {
      options.max_states = value;
    } else if (option == "--findings" && has_value && number(argv[++i], value)) {
      options.max_findings = value;
    } else if (option == "--exhaustive-limit" && has_value && number(argv[++i], value) && value < 24) {
      options.bounds.exhaustive_limit = value;
    } else if (option == "--sector" && has_value && number(argv[++i], value) && value > 0) {
      options.model.sector = value;
    } else {
      return usage();
    }
  }

  std::vector<Report> reports;
  {
    // The library's own messages (a missing users file, ...) are no findings.
    wsuh::test::LogCapture quiet;
    for (const Operation &operation : library_operations()) {
      if (!only.empty() && operation.name.find(only) == std::string::npos) continue;
      reports.push_back(explore(operation, options));
      std::fputs(format_findings(reports.back()).c_str(), stdout);
      if (show_calls)
        for (std::size_t call = 0; call < reports.back().calls.size(); ++call)
          std::printf("  %2zu %s\n", call + 1, reports.back().calls[call].c_str());
      std::fflush(stdout);
    }
  }
  if (reports.empty()) return usage();
  std::printf("\n%s", format_table(reports).c_str());

  int status = 0;
  for (const Report &report : reports) {
    if (!report.error.empty()) return 2;
    if (report.broken_states != 0 || report.broken_instants != 0) status = 1;
  }
  return status;
}
