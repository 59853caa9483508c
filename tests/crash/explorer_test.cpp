// SPDX-License-Identifier: MIT
// The explorer against file replacements made by hand with plain POSIX calls: each way
// of getting it wrong breaks the rules it should, and the whole protocol breaks none.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/file_replace.h"
#include "tests/crash/explorer.h"
#include "tests/support/device_tree.h"

namespace wsuh::crash {
namespace {

using test::DeviceTree;
using File = DevicePath;

constexpr char kOldUsers[] = "#Version 1.0\nalice:a:8\n";
constexpr char kNewUsers[] = "#Version 1.0\nalice:a:8\nbob:b:4\n";

// A new file's text that spans some sectors, so that a lost sector tears it.
std::string new_policy() {
  std::string text = "[http://www.onvif.org/ver10/media/wsdl]\n";
  for (int i = 0; i < 120; ++i) text += "Operation" + std::to_string(i) + "=e\n";
  return text;
}

bool write_all(int fd, const std::string &text) {
  return fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool sync_directory_of(const std::string &path) {
  const int fd = open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  return synced;
}

struct Steps {
  bool sync_data = false;
  bool sync_directory = false;
  bool remove_first = false;  // unlink the old file before the rename
  mode_t mode = 0640;
  bool chmod_after = false;   // set 0640 after the rename
  bool positioned = false;    // pwrite and fdatasync in place of write and fsync
};

// Replaces `path` through a temporary file beside it, with the steps chosen.
bool replace(const std::string &path, const std::string &text, const Steps &steps) {
  const std::string temporary = path + ".new";
  const int fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, steps.mode);
  bool ok = fd >= 0;
  if (steps.positioned)
    ok = ok && pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
  else
    ok = ok && write_all(fd, text);
  if (steps.sync_data) ok = ok && (steps.positioned ? fdatasync(fd) : fsync(fd)) == 0;
  if (fd >= 0) close(fd);
  if (steps.remove_first) ok = ok && unlink(path.c_str()) == 0;
  ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  if (steps.sync_directory) ok = ok && sync_directory_of(path);
  if (steps.chmod_after) ok = ok && chmod(path.c_str(), 0640) == 0;
  return ok;
}

using Replace = std::function<bool(const std::string &, const std::string &)>;
Replace with(Steps steps) {
  return [steps](const std::string &path, const std::string &text) { return replace(path, text, steps); };
}

// The library's own replacement.
Replace library(FileMode mode, Durability durability) {
  return [=](const std::string &path, const std::string &text) {
    return replace_file(path.c_str(), text.data(), text.size(), mode, durability, nullptr) != FALSE;
  };
}

// Rewrites the file where it stands.
bool overwrite(const std::string &path, const std::string &text) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  const bool ok = write_all(fd, text) && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

struct Case {
  const char *label;
  File file;
  Replace write;
  std::set<std::string> broken;  // the rules some state breaks
  bool quick = false;
};

void PrintTo(const Case &row, std::ostream *os) { *os << row.label; }

const Case kCases[] = {
    {"WholeProtocol", File::current_policy, with({.sync_data = true, .sync_directory = true}), {}},
    {"WholeProtocolWithPwriteAndFdatasync", File::current_policy,
     with({.sync_data = true, .sync_directory = true, .positioned = true}),
     {}},
    {"NoSyncAtAll", File::current_policy, with({}), {kRuleTorn, kRuleLostAnswer}},
    {"NoSyncAtAllQuickBound", File::current_policy, with({}), {kRuleTorn, kRuleLostAnswer}, true},
    {"DataSyncedDirectoryNot", File::current_policy, with({.sync_data = true}), {kRuleLostAnswer}},
    {"DirectorySyncedDataNot", File::current_policy, with({.sync_directory = true}),
     {kRuleTorn, kRuleLostAnswer}},
    {"OldFileRemovedBeforeTheRename", File::current_policy,
     with({.sync_data = true, .sync_directory = true, .remove_first = true}),
     {kRuleMissing}},
    {"RewrittenInPlace", File::current_policy, overwrite, {kRuleTorn}},
    {"UsersFileMadeReadableThenNarrowed", File::users_file,
     with({.sync_data = true, .sync_directory = true, .mode = 0644, .chmod_after = true}),
     {kRuleReadableByOthers}},
    {"UsersFileMadeWithItsMode", File::users_file,
     with({.sync_data = true, .sync_directory = true, .mode = 0640, .chmod_after = true}),
     {}},
    {"TheLibrarysReplacement", File::current_policy, library(FileMode::from_umask(0666), Durability::durable), {}},
    {"TheLibrarysReplacementOfTheUsersFile", File::users_file,
     library(FileMode::exactly(0640), Durability::durable),
     {}},
    // Atomic without the syncs is whole for readers only: fit for a run-time directory
    // alone, whose files a boot removes.
    {"TheLibrarysAtomicReplacementOutsideARunTimeDirectory", File::current_policy,
     library(FileMode::from_umask(0666), Durability::atomic),
     {kRuleTorn, kRuleLostAnswer}},
};

class Protocols : public ::testing::TestWithParam<Case> {};

TEST_P(Protocols, BreakExactlyTheRulesTheyShould) {
  const Case &row = GetParam();
  const bool users = row.file == File::users_file;
  const std::string text = users ? kNewUsers : new_policy();
  Operation operation{row.label,
                      [&] {
                        DeviceTree::write(row.file, users ? kOldUsers : "[http://www.onvif.org/ver10/media/wsdl]\n");
                        chmod(DeviceTree::path(row.file).c_str(), 0640);
                      },
                      [&] { return row.write(DeviceTree::path(row.file), text); }};
  ExploreOptions options;
  options.bounds.quick = row.quick;
  const Report report = explore(operation, options);
  ASSERT_EQ(report.error, "");
  EXPECT_TRUE(report.answered_success);
  EXPECT_GT(report.crash_states, 1u);
  std::set<std::string> broken;
  for (const auto &[rule, count] : report.broken_by_rule) broken.insert(rule);
  EXPECT_EQ(broken, row.broken) << format_findings(report);
}

INSTANTIATE_TEST_SUITE_P(Explorer, Protocols, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.label); });

Report explore_one(const std::function<bool()> &run) {
  const Operation operation{"by hand", [] { DeviceTree::write(File::current_policy, "[UpdateBehavior]\n"); }, run};
  return explore(operation, ExploreOptions{});
}

// A write the record cannot see (stdio writes through libc's own descriptors) would make
// every crash state a lie: the exploration fails instead.
TEST(Explorer, ARecordThatMissesAWriteFailsTheExploration) {
  const Report report = explore_one([] {
    std::ofstream(DeviceTree::path(File::current_policy), std::ios::trunc) << "[UpdateBehavior]\nA=b\n";
    return true;
  });
  EXPECT_NE(report.error.find("do not explain the device"), std::string::npos) << report.error;
  EXPECT_NE(report.error.find("etc/ws/security/access_policy"), std::string::npos) << report.error;
}

TEST(Explorer, ACallTheModelDoesNotFollowFailsTheExploration) {
  const Report report = explore_one([] {
    const std::string path = DeviceTree::path(File::current_policy);
    return link(path.c_str(), (path + ".link").c_str()) == 0;
  });
  EXPECT_NE(report.error.find("does not follow link("), std::string::npos) << report.error;
}

}  // namespace
}  // namespace wsuh::crash
