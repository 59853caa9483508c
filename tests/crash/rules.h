/* SPDX-License-Identifier: MIT */
// What every state of the device must hold, checked on a state laid out in a directory:
//   - every file is whole: its contents before the operation or after it, never torn,
//     never empty in between, never missing where it existed;
//   - the users file, and any temporary file beside it, never admits others;
//   - once the operation has answered success, a crash leaves only the new contents;
//   - what an interrupted write left beside a file (FILE.wsuh-new.XXXXXX, the writer's
//     name for its new file) is no file of the device: init removes it, and once init
//     has answered, the users file's leftovers hold no password.
// The files that the device's boot empties (the run-time directory) count only while the
// device runs: a reader then still sees each file whole.
#pragma once

#include <string>
#include <vector>

#include "tests/crash/fs_model.h"

namespace wsuh::crash {

struct Verdict {
  std::string file;
  std::string rule;  // one of the names below
  std::string detail;
};

inline constexpr char kRuleMissing[] = "missing";
inline constexpr char kRuleTorn[] = "torn";
inline constexpr char kRuleLostAnswer[] = "answered change lost";
inline constexpr char kRuleReadableByOthers[] = "readable by others";
inline constexpr char kRuleLeftoverSecrets[] = "leftover holds passwords";

struct Expectation {
  Tree before;  // the device before the operation
  Tree after;   // the device once the operation had answered
  bool answered_success = false;
  std::vector<std::string> volatile_directories;
};

enum class Moment {
  running,             // a reader's view while the calls run: nothing lost
  crash,               // after a power cut before the operation answered
  crash_after_answer,  // after a power cut once it had answered
};

std::vector<Verdict> check_state(const std::string &root, const Expectation &expectation, Moment moment);

}  // namespace wsuh::crash
