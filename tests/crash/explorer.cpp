// SPDX-License-Identifier: MIT
#include "tests/crash/explorer.h"

#include <sys/stat.h>

#include <filesystem>
#include <iomanip>
#include <set>
#include <sstream>
#include <unordered_set>

#include <wssecurity_uh.h>

#include "tests/crash/recorder.h"
#include "tests/support/device_tree.h"

namespace wsuh::crash {
namespace {

namespace fs = std::filesystem;

// Lays a state out in a fresh directory, checks it there and removes it.
std::vector<Verdict> check_laid_out(const Tree &tree, const Expectation &expectation, Moment moment) {
  gchar *directory = g_dir_make_tmp("wsuh-crash-XXXXXX", nullptr);
  const std::string root = directory;
  g_free(directory);
  tree.lay_out(root);
  std::vector<Verdict> verdicts = check_state(root, expectation, moment);
  // With an error code the removal reports a failure instead of throwing, so the verdicts already
  // gathered are still returned.
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return verdicts;
}

// The files where two trees differ, for the report of a record that misses calls.
std::string differences(const Tree &expected, const Tree &actual) {
  // Collects the paths of both trees, so a file present in only one of them is listed too.
  // Directories are not compared here.
  std::set<std::string> paths;
  for (const Tree *tree : {&expected, &actual})
    for (const auto &[path, file] : tree->files) paths.insert(path);
  std::string text;
  for (const std::string &path : paths) {
    const auto a = expected.files.find(path);
    const auto b = actual.files.find(path);
    if (a == expected.files.end() || b == actual.files.end() || !(a->second == b->second)) text += " " + path;
  }
  return text;
}

// The changes lost, by call: a call once, with the byte ranges of its writes that were
// lost when not all of them were.
std::vector<std::string> describe_lost(const Trace &trace, const std::vector<std::size_t> &lost) {
  std::vector<std::string> lines;
  // The inner loop moves `k` past all lost changes of one call. That needs `lost` in ascending
  // order, as for_each_crash_state fills it; otherwise a call would appear more than once.
  for (std::size_t k = 0; k < lost.size();) {
    const std::size_t call = trace.ops[lost[k]].call;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    std::size_t parts = 0;
    for (; k < lost.size() && trace.ops[lost[k]].call == call; ++k) {
      const Op &op = trace.ops[lost[k]];
      ++parts;
      if (op.kind != Op::Kind::write) continue;
      // Joins sectors that touch. If 0-512 and 512-1024 are lost, the line shows 0-1024; if the
      // sector between two lost ones was kept, two ranges remain. The end is exclusive.
      if (!ranges.empty() && ranges.back().second == op.offset)
        ranges.back().second = op.offset + op.data.size();
      else
        ranges.emplace_back(op.offset, op.offset + op.data.size());
    }
    // The number of changes the call made in all, to compare with those lost. When they are equal
    // the whole call was lost and its text alone says so.
    std::size_t made = 0;
    for (const Op &op : trace.ops) made += op.call == call && !op.is_barrier() ? 1 : 0;
    std::string line = trace.calls[call];
    if (parts < made && !ranges.empty()) {
      line += ": bytes";
      for (const auto &[from, to] : ranges) line += " " + std::to_string(from) + "-" + std::to_string(to);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Leaves out the detail of each verdict, so states that break the same rules in the same files at
// the same kind of moment share one key, and only the first becomes a finding.
std::string finding_key(const std::vector<Verdict> &verdicts, Moment moment) {
  std::string key = std::to_string(static_cast<int>(moment));
  for (const Verdict &verdict : verdicts) key += "|" + verdict.file + ":" + verdict.rule;
  return key;
}

// Gathers broken states from both the crash check and the running check into one report, so the
// limit on findings and the counts by rule are shared between them. It holds references: the
// report and the options must outlive it.
class Tally {
 public:
  Tally(Report &report, const ExploreOptions &options) : report_(report), options_(options) {}

  void add(Moment moment, const std::string &crash_after, std::vector<std::string> lost,
           std::vector<Verdict> verdicts) {
    // A set, so that a state breaking one rule in several files adds one to that rule's count,
    // which is a count of states and not of verdicts.
    std::set<std::string> rules;
    for (const Verdict &verdict : verdicts) rules.insert(verdict.rule);
    for (const std::string &rule : rules) ++report_.broken_by_rule[rule];
    // The counts above go on after the findings are full. The limit is tested first, so no key is
    // stored for a finding that is not kept, and the key is built before `verdicts` is moved away.
    if (report_.findings.size() < options_.max_findings && keys_.insert(finding_key(verdicts, moment)).second)
      report_.findings.push_back({moment, crash_after, std::move(lost), std::move(verdicts)});
  }

 private:
  Report &report_;
  const ExploreOptions &options_;
  std::set<std::string> keys_;
};

void check_crash_states(const Tree &before, const Trace &trace, const Expectation &expectation,
                        const ExploreOptions &options, Report &report, Tally &tally) {
  // Calls after the last point left no operation in the trace, so the disk at that point is also
  // the disk once the operation has answered. The list of points always holds 0, so back() is
  // valid even for an empty trace.
  const std::size_t answer_point = crash_points(trace).back();
  std::unordered_set<std::uint64_t> seen;
  const Enumeration counts =
      for_each_crash_state(before, trace, options.model, options.bounds, [&](const CrashState &state) {
        const Moment moment = state.calls_done == answer_point ? Moment::crash_after_answer : Moment::crash;
        // Many choices of lost changes end in the same tree, and laying each out again would tell
        // nothing new. The moment is part of the key because the same tree must be judged again
        // once the operation has answered. Returning true goes on to the next state.
        if (!seen.insert(state.tree.fingerprint() * 3 + static_cast<std::uint64_t>(moment)).second) return true;
        ++report.crash_states;
        std::vector<Verdict> verdicts = check_laid_out(state.tree, expectation, moment);
        if (!verdicts.empty()) {
          ++report.broken_states;
          // `calls_done` is a count, so the last call made has the index one below it; at 0 there
          // is no call to name.
          tally.add(moment, state.calls_done == 0 ? "" : trace.calls[state.calls_done - 1],
                    describe_lost(trace, state.lost), std::move(verdicts));
        }
        // The state that reaches the limit has been checked by now: with a limit of 1, one state
        // is checked and the walk then ends.
        return options.max_states == 0 || report.crash_states < options.max_states;
      });
  // After an early stop these cover only the part of the walk that was made.
  report.crash_points = counts.crash_points;
  report.combinations = counts.combinations;
}

void check_instants(const Tree &before, const Trace &trace, const Expectation &expectation, Report &report,
                    Tally &tally) {
  std::unordered_set<std::uint64_t> seen;
  for (const std::size_t point : crash_points(trace)) {
    // Nothing is lost here and the run-time directories keep their files, since a reader on the
    // running system sees every finished call.
    const Tree tree = live_tree(before, trace, point);
    // All trees here are judged at the same moment, so the fingerprint alone is the key.
    if (!seen.insert(tree.fingerprint()).second) continue;
    ++report.instants;
    std::vector<Verdict> verdicts = check_laid_out(tree, expectation, Moment::running);
    if (verdicts.empty()) continue;
    ++report.broken_instants;
    tally.add(Moment::running, point == 0 ? "" : trace.calls[point - 1], {}, std::move(verdicts));
  }
}

}  // namespace

Report explore(const Operation &operation, const ExploreOptions &options) {
  Report report;
  report.operation = operation.name;
  Tree before;
  Tree after;
  std::vector<Event> events;
  {
    // The device has to live until both trees are read and the library is cleaned up; from then on
    // only the copies in memory are used.
    test::DeviceTree device;
    const mode_t previous_umask = umask(0);
    operation.prepare();
    // Read after the preparation and before the recording starts, so that this tree is the exact
    // base on which the recorded calls are replayed.
    before = Tree::read(device.root());
    {
      Recording recording(device.root());
      report.answered_success = operation.run();
      events = recording.stop();
    }
    umask(previous_umask);
    // Read while the device still stands, to have an independent result to hold the replayed trace
    // against.
    after = Tree::read(device.root());
    wssecurity_uh_cleanup();
  }

  // The first call the model cannot follow ends the exploration, with no state checked and the
  // reason in the report.
  TraceResult result = build_trace(before, events, options.model);
  if (!result.trace) {
    report.error = result.error;
    return report;
  }
  const Trace &trace = *result.trace;
  report.calls = trace.calls;
  // A call the record missed would make every state below wrong: the record must explain
  // the device as the operation left it.
  if (const Tree replayed = live_tree(before, trace, trace.calls.size()); !(replayed == after)) {
    report.error = "the recorded calls do not explain the device after the operation:" + differences(after, replayed);
    return report;
  }

  const Expectation expectation{before, after, report.answered_success, options.model.volatile_directories};
  // Crash states are checked first, so they also have first claim on the limited room for
  // findings.
  Tally tally(report, options);
  check_crash_states(before, trace, expectation, options, report, tally);
  check_instants(before, trace, expectation, report, tally);
  return report;
}

std::string format_findings(const Report &report) {
  std::ostringstream text;
  text << report.operation << ": ";
  // A report with an error has no counts worth showing, so the text ends with the reason.
  if (!report.error.empty()) {
    text << "not explored: " << report.error << "\n";
    return text.str();
  }
  text << report.crash_states << " crash states, " << report.broken_states << " broke a rule; " << report.instants
       << " running instants, " << report.broken_instants << " broke a rule\n";
  // These counts take in running instants as well as crash states.
  for (const auto &[rule, count] : report.broken_by_rule) text << "  " << rule << ": " << count << " states\n";
  for (const Finding &finding : report.findings) {
    const char *when = finding.moment == Moment::running              ? "while running, after "
                       : finding.moment == Moment::crash_after_answer ? "power cut after the answer, last call "
                                                                      : "power cut after ";
    text << "  " << when << (finding.crash_after.empty() ? "(no call yet)" : finding.crash_after) << "\n";
    for (const std::string &lost : finding.lost) text << "      not on disk: " << lost << "\n";
    for (const Verdict &verdict : finding.verdicts)
      text << "    " << verdict.file << ": " << verdict.rule << " (" << verdict.detail << ")\n";
  }
  return text.str();
}

std::string format_table(const std::vector<Report> &reports) {
  std::ostringstream text;
  std::size_t width = std::string("operation").size();
  for (const Report &report : reports) width = std::max(width, report.operation.size());
  // The heading and the rows go through the same function, which keeps their columns aligned.
  const auto row = [&](const std::string &operation, const std::string &answer, const std::string &calls,
                       const std::string &points, const std::string &built, const std::string &states,
                       const std::string &broken, const std::string &instants, const std::string &broken_instants) {
    // A width holds for the next value only and is set again for each column, while left and right
    // stay in force until changed.
    text << std::left << std::setw(static_cast<int>(width)) << operation << std::right << std::setw(8) << answer
         << std::setw(7) << calls << std::setw(8) << points << std::setw(8) << built << std::setw(8) << states
         << std::setw(8) << broken << std::setw(10) << instants << std::setw(8) << broken_instants << "\n";
  };
  row("operation", "answer", "calls", "points", "built", "states", "broken", "instants", "broken");
  for (const Report &report : reports) {
    // A report that was not explored gets a line of text in place of the columns, and the table
    // goes on with the next one.
    if (!report.error.empty()) {
      text << report.operation << "  not explored: " << report.error << "\n";
      continue;
    }
    row(report.operation, report.answered_success ? "ok" : "failed", std::to_string(report.calls.size()),
        std::to_string(report.crash_points), std::to_string(report.combinations), std::to_string(report.crash_states),
        std::to_string(report.broken_states), std::to_string(report.instants), std::to_string(report.broken_instants));
  }
  return text.str();
}

}  // namespace wsuh::crash
