/* SPDX-License-Identifier: MIT */
// The crash explorer: runs one operation of the library on a fresh device tree while
// recording its file-system calls, builds every state a power cut may leave at each
// point of the record (crash_states.h), lays each out in a fresh directory and checks it
// (rules.h). It also checks what a reader sees while the calls run.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/crash/crash_states.h"
#include "tests/crash/rules.h"

namespace wsuh::crash {

struct Operation {
  std::string name;
  // Lays out the device and brings the library to where the operation starts; not
  // recorded. The device paths point into a fresh tree; the umask is 0, the widest the
  // library can meet, since a umask only takes permissions away.
  std::function<void()> prepare;
  // The recorded calls; true when the operation answered success.
  std::function<bool()> run;
};

struct ExploreOptions {
  Bounds bounds;
  std::size_t max_states = 0;    // crash states checked per operation, 0 for all
  std::size_t max_findings = 4;  // broken states kept for the report
  ModelOptions model{512, {"var/run"}};
};

// A state that broke a rule: where the power went and what it lost.
struct Finding {
  Moment moment;
  std::string crash_after;         // the last call made, or "" before the first
  std::vector<std::string> lost;   // the changes made but not on disk
  std::vector<Verdict> verdicts;
};

struct Report {
  std::string operation;
  bool answered_success = false;
  std::vector<std::string> calls;
  std::size_t crash_points = 0;
  std::size_t combinations = 0;
  std::size_t crash_states = 0;  // distinct states checked
  std::size_t broken_states = 0;
  std::size_t instants = 0;
  std::size_t broken_instants = 0;
  std::map<std::string, std::size_t> broken_by_rule;  // states per rule broken
  std::vector<Finding> findings;
  std::string error;  // the record or the model failed: nothing was checked
};

Report explore(const Operation &operation, const ExploreOptions &options);

// The report as text: the summary line and the findings.
std::string format_findings(const Report &report);
// One table of all reports.
std::string format_table(const std::vector<Report> &reports);

}  // namespace wsuh::crash
