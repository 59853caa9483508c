/* SPDX-License-Identifier: MIT */
// The states a power cut may leave, after every call of a trace.
//
// The model is that of the crash-vulnerability study by Pillai et al. (OSDI 2014): a
// change is on disk for certain once a sync covers it (fsync of the file for its data and
// mode, fsync of the directory for the names in it); until then it may or may not have
// reached the disk, and the changes not yet covered reach it in any order, so any subset
// of them may be there. Changes to run-time directories do not count: a boot empties them.
//
// The bound: with at most `exhaustive_limit` uncovered changes at a crash point every
// subset is built; above it, the families the study used: the changes in the order they
// were made up to each point, all but one, all but two, one alone, none and all. The
// quick bound builds only none, all and all but one at each point.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tests/crash/fs_model.h"

namespace wsuh::crash {

struct Bounds {
  std::size_t exhaustive_limit = 16;
  bool quick = false;
};

struct CrashState {
  std::size_t calls_done = 0;      // the power went after this many calls
  std::vector<std::size_t> lost;   // the changes made but not on disk (indices into ops)
  Tree tree;
};

struct Enumeration {
  std::size_t crash_points = 0;
  std::size_t combinations = 0;  // states built, before equal ones are merged
};

// Calls `visit` with every state of the bound; a false answer stops the walk.
Enumeration for_each_crash_state(const Tree &before, const Trace &trace, const ModelOptions &options,
                                 const Bounds &bounds, const std::function<bool(const CrashState &)> &visit);

// The tree a running system shows after the first `calls_done` calls (nothing lost).
Tree live_tree(const Tree &before, const Trace &trace, std::size_t calls_done);

// The calls after which something changed on the model's disk: the crash points.
std::vector<std::size_t> crash_points(const Trace &trace);

}  // namespace wsuh::crash
