// SPDX-License-Identifier: MIT
#include "tests/crash/crash_states.h"

#include <algorithm>
#include <limits>

namespace wsuh::crash {
namespace {

using Kind = Op::Kind;
// Larger than any crash point, so a change without a covering sync fails the test `covered[i] <
// point` at each of them.
constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

// Picks between the two rules of durability: these changes wait for syncs of directories, the
// others for a sync of the file.
bool changes_names(const Op &op) {
  return op.kind == Kind::create || op.kind == Kind::unlink || op.kind == Kind::rename || op.kind == Kind::mkdir ||
         op.kind == Kind::rmdir;
}

// A change of names is durable once the directory of each name it touches is synced.
std::size_t directories_synced(const Trace &trace, std::size_t i) {
  const Op &op = trace.ops[i];
  // Pairs each directory with the first call after the change that syncs it. For a rename from a
  // to b in call 3, with a synced by call 5 and b by call 7, the answer is 7: both names must be
  // covered, so the later sync counts.
  std::vector<std::pair<std::string, std::size_t>> needed{{parent_of(op.path), kNever}};
  if (op.kind == Kind::rename && parent_of(op.to) != needed[0].first) needed.emplace_back(parent_of(op.to), kNever);
  for (std::size_t j = i + 1; j < trace.ops.size(); ++j) {
    const Op &sync = trace.ops[j];
    for (auto &[directory, call] : needed)
      if (call == kNever && (sync.kind == Kind::sync_all || (sync.kind == Kind::sync_directory && sync.path == directory)))
        call = sync.call;
    if (std::all_of(needed.begin(), needed.end(), [](const auto &entry) { return entry.second != kNever; }))
      return std::max_element(needed.begin(), needed.end(),
                              [](const auto &a, const auto &b) { return a.second < b.second; })
          ->second;
  }
  return kNever;
}

// A change of a file's data is durable once the file is synced (fsync or fdatasync), a
// change of its mode once it is synced by fsync.
std::size_t file_synced(const Trace &trace, std::size_t i) {
  const Op &op = trace.ops[i];
  for (std::size_t j = i + 1; j < trace.ops.size(); ++j) {
    const Op &sync = trace.ops[j];
    // Tested before the inode, since a sync of everything names no file.
    if (sync.kind == Kind::sync_all) return sync.call;
    if (sync.inode != op.inode) continue;
    if (sync.kind == Kind::sync_file || (sync.kind == Kind::sync_data && op.kind != Kind::chmod)) return sync.call;
  }
  return kNever;
}

// The call whose sync makes change `i` durable, or kNever.
std::size_t covering_call(const Trace &trace, std::size_t i) {
  return changes_names(trace.ops[i]) ? directories_synced(trace, i) : file_synced(trace, i);
}

// Which of the `n` uncovered changes reach the disk, for every state of the bound.
std::vector<std::vector<bool>> choices(std::size_t n, const Bounds &bounds) {
  std::vector<std::vector<bool>> all;
  // The shift is defined only for `n` below 64, so `exhaustive_limit` has to stay under that. With
  // nothing uncovered the loop still runs once and gives the single state that loses nothing.
  if (!bounds.quick && n <= bounds.exhaustive_limit) {
    for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << n); ++mask) {
      std::vector<bool> kept(n);
      // Bit i stands for change i: of three changes, mask 5 (binary 101) keeps 0 and 2 and loses
      // 1.
      for (std::size_t i = 0; i < n; ++i) kept[i] = ((mask >> i) & 1) != 0;
      all.push_back(std::move(kept));
    }
    return all;
  }
  all.emplace_back(n, false);
  all.emplace_back(n, true);
  for (std::size_t i = 0; i < n; ++i) {
    all.emplace_back(n, true);
    all.back()[i] = false;
  }
  if (bounds.quick) return all;
  for (std::size_t i = 0; i < n; ++i) {
    all.emplace_back(n, false);
    all.back()[i] = true;
  }
  // Prefixes of length 0 and n are the none and all states built above. With 17 changes the
  // families give 2 + 17 + 17 + 16 + 136 = 188 choices, against 131072 subsets.
  for (std::size_t prefix = 1; prefix < n; ++prefix) {
    all.emplace_back(n, false);
    std::fill(all.back().begin(), all.back().begin() + static_cast<std::ptrdiff_t>(prefix), true);
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      all.emplace_back(n, true);
      all.back()[i] = false;
      all.back()[j] = false;
    }
  return all;
}

}  // namespace

std::vector<std::size_t> crash_points(const Trace &trace) {
  // A point is a number of finished calls, so 0 is a cut before the first one. Operations of calls
  // 0, 0 and 2 give the points 0, 1 and 3: call 1 left no operation and adds none.
  std::vector<std::size_t> points{0};
  for (const Op &op : trace.ops)
    if (points.back() != op.call + 1) points.push_back(op.call + 1);
  return points;
}

Tree live_tree(const Tree &before, const Trace &trace, std::size_t calls_done) {
  FileSystem system(before);
  for (const Op &op : trace.ops)
    if (op.call < calls_done) system.apply(op, trace);
  return system.tree();
}

Enumeration for_each_crash_state(const Tree &before, const Trace &trace, const ModelOptions &options,
                                 const Bounds &bounds, const std::function<bool(const CrashState &)> &visit) {
  std::vector<std::size_t> covered(trace.ops.size(), kNever);
  for (std::size_t i = 0; i < trace.ops.size(); ++i)
    if (!trace.ops[i].is_barrier()) covered[i] = covering_call(trace, i);

  Enumeration counts;
  for (const std::size_t point : crash_points(trace)) {
    ++counts.crash_points;
    std::vector<std::size_t> durable;
    std::vector<std::size_t> uncovered;
    // Stopping at the first later call is enough because the operations stand in call order.
    for (std::size_t i = 0; i < trace.ops.size() && trace.ops[i].call < point; ++i) {
      // Volatile changes go in neither list, so they are never built into a state nor reported as
      // lost. A sync made by call 4 makes its changes durable from point 5 on.
      if (trace.ops[i].is_barrier() || trace.volatile_ops[i]) continue;
      (covered[i] < point ? durable : uncovered).push_back(i);
    }
    for (const std::vector<bool> &kept : choices(uncovered.size(), bounds)) {
      ++counts.combinations;
      // Marks by position in the trace, so that the kept changes are replayed in the order they
      // were made, whichever list they came from.
      std::vector<bool> on_disk(trace.ops.size(), false);
      for (const std::size_t i : durable) on_disk[i] = true;
      CrashState state;
      state.calls_done = point;
      for (std::size_t k = 0; k < uncovered.size(); ++k) {
        if (kept[k])
          on_disk[uncovered[k]] = true;
        else
          state.lost.push_back(uncovered[k]);
      }
      FileSystem system(before);
      for (std::size_t i = 0; i < trace.ops.size(); ++i)
        if (on_disk[i]) system.apply(trace.ops[i], trace);
      // Also drops the files that were there before the operation, which no change in the trace
      // accounts for.
      for (const std::string &directory : options.volatile_directories) system.empty_directory(directory);
      state.tree = system.tree();
      if (!visit(state)) return counts;
    }
  }
  return counts;
}

}  // namespace wsuh::crash
