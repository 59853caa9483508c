// SPDX-License-Identifier: MIT
// The library's file replacement on real files: the modes it gives, what a failure
// leaves and reports, faults of the file system (a directory sync that fails after the
// rename, a file sync that fails, short writes), and the change of mode by path that
// follows a failed write. What it leaves after a power cut is the crash
// explorer's part (tests/crash).
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/file_replace.h"
#include "common/glib_owners.h"
#include "tests/policy/child_process.h"
#include "tests/support/device_tree.h"
#include "tests/support/files.h"
#include "tests/support/full_disk.h"
#include "tests/support/fuse_directory.h"
#include "tests/support/log_capture.h"

namespace wsuh::test {
namespace {

namespace fs = std::filesystem;
using File = DevicePath;

gboolean replace(const std::string &path, const std::string &text, FileMode mode,
                 Durability durability = Durability::durable, GError **error = nullptr) {
  return replace_file(path.c_str(), text.data(), text.size(), mode, durability, error);
}

// Sets the umask for a scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : previous_(umask(mask)) {}
  ~Umask() { umask(previous_); }
  Umask(const Umask &) = delete;
  Umask &operator=(const Umask &) = delete;

 private:
  mode_t previous_;
};

struct ModeCase {
  const char *label;
  FileMode mode;
  mode_t umask;
  unsigned expected;
};

void PrintTo(const ModeCase &row, std::ostream *os) { *os << row.label; }

class ReplaceFileModes : public ::testing::TestWithParam<ModeCase> {
 protected:
  DeviceTree tree_;
};

TEST_P(ReplaceFileModes, NewAndReplacedFilesGetTheModeOfTheWrite) {
  const ModeCase &row = GetParam();
  const std::string path = DeviceTree::path(File::current_policy);
  const Umask mask(row.umask);
  ASSERT_TRUE(replace(path, "first\n", row.mode));
  EXPECT_EQ(DeviceTree::mode(File::current_policy), row.expected);
  // An old file's mode is not kept: the new file brings its own.
  chmod(path.c_str(), 0600);
  ASSERT_TRUE(replace(path, "second\n", row.mode));
  EXPECT_EQ(DeviceTree::mode(File::current_policy), row.expected);
  EXPECT_EQ(DeviceTree::read(File::current_policy), "second\n");
  EXPECT_EQ(names_in(fs::path(path).parent_path()), std::vector<std::string>{"access_policy"});
}

INSTANTIATE_TEST_SUITE_P(
    Common, ReplaceFileModes,
    ::testing::Values(ModeCase{"ExactModeUnderAWideUmask", FileMode::exactly(0640), 0, 0640},
                      ModeCase{"ExactModeUnderANarrowUmask", FileMode::exactly(0640), 077, 0640},
                      ModeCase{"ExactModeUnderTheUsualUmask", FileMode::exactly(0644), 022, 0644},
                      ModeCase{"UmaskModeUnderAWideUmask", FileMode::from_umask(0666), 0, 0666},
                      ModeCase{"UmaskModeUnderTheUsualUmask", FileMode::from_umask(0666), 022, 0644},
                      ModeCase{"UmaskModeUnderANarrowUmask", FileMode::from_umask(0666), 077, 0600}),
    [](const auto &info) { return std::string(info.param.label); });

class ReplaceFile : public ::testing::Test {
 protected:
  DeviceTree tree_;
};

TEST_F(ReplaceFile, AMissingDirectoryAnswersFalseWithTheFileErrorOfTheCreation) {
  const std::string path = tree_.root() + "/missing/file";
  for (Durability durability : {Durability::durable, Durability::atomic}) {
    GUniquePtr<GError> error;
    EXPECT_FALSE(replace(path, "text", FileMode::exactly(0640), durability, wsuh::out(error)));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT));
    const std::string message = error->message;
    EXPECT_EQ(message.rfind("Failed to create file “" + path + ".", 0), 0u) << message;
    EXPECT_NE(message.find(g_strerror(ENOENT)), std::string::npos) << message;
  }
  EXPECT_FALSE(replace(path, "text", FileMode::exactly(0640)));  // no error place
}

TEST_F(ReplaceFile, AFailedRenameRemovesTheNewFileAndLeavesTheTarget) {
  const std::string path = DeviceTree::path(File::current_policy);
  fs::create_directory(path);
  fs::create_directory(path + "/inside");
  GUniquePtr<GError> error;
  EXPECT_FALSE(replace(path, "text", FileMode::from_umask(0666), Durability::durable, wsuh::out(error)));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, G_FILE_ERROR);
  const std::string message = error->message;
  EXPECT_EQ(message.rfind("Failed to rename file “" + path + ".", 0), 0u) << message;
  EXPECT_NE(message.find("” to “" + path + "”: rename() failed: "), std::string::npos) << message;
  EXPECT_EQ(names_in(fs::path(path).parent_path()), std::vector<std::string>{"access_policy"});
  EXPECT_TRUE(fs::is_directory(path + "/inside"));
}

// Exit codes of the child below.
enum SyncFailure { kAsExpected = 0, kAnsweredFalse = 1, kNotWarned = 2, kWrongContents = 3, kNoDropping = 77 };

// A directory the process may write in but not open: the file is replaced, and the
// directory sync after the rename cannot be made. root opens any directory, so the child
// gives up root for the owner of the directory first.
int replace_in_unreadable_directory(const std::string &directory) {
  if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) return kNoDropping;
  const std::string path = directory + "/ws_users";
  LogCapture log;
  if (!replace(path, "#Version 1.0\n", FileMode::exactly(0640))) return kAnsweredFalse;
  const std::string expected = "Wrote " + path + ", but cannot open its directory: " + g_strerror(EACCES) +
                               "; a power cut may still bring back the file it replaced";
  if (log.texts() != std::vector<std::string>{expected}) return kNotWarned;
  // Readers and the next start see the new file.
  GUniquePtr<gchar> contents;
  const bool read = g_file_get_contents(path.c_str(), wsuh::out(contents), nullptr, nullptr);
  if (!read || std::string(contents.get()) != "#Version 1.0\n") return kWrongContents;
  return kAsExpected;
}

TEST_F(ReplaceFile, ADirectoryThatCannotBeOpenedForItsSyncLeavesTheNewFileInPlaceWithAWarning) {
  const std::string directory = fs::path(DeviceTree::path(File::users_file)).parent_path();
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(tree_.root().c_str(), 0711), 0);  // the way in, for the child
    ASSERT_EQ(chown(directory.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(chmod(directory.c_str(), 0300), 0);
  const int outcome = run_in_child([&] { return replace_in_unreadable_directory(directory); },
                                   std::chrono::seconds(30));
  chmod(directory.c_str(), 0755);
  if (outcome == kNoDropping) GTEST_SKIP() << "the child cannot give up root";
  EXPECT_EQ(outcome, kAsExpected) << "1: answered FALSE; 2: not warned as expected; 3: other contents";
  EXPECT_EQ(names_in(directory), std::vector<std::string>{"ws_users"});
}

// Faults of a file system of the test's own under the file's directory. What the file
// holds afterwards, what the write answered, and what it logged.
struct FaultCase {
  const char *label;
  FuseFaults faults;
  bool answered;
  bool new_contents;  // else the old ones
  const char *warning;  // the one message logged after the path, or nullptr for none
  const char *error;    // in the error's message, or nullptr for no error
};

class ReplaceFileFaults : public ::testing::TestWithParam<FaultCase> {
 protected:
  DeviceTree tree_;
};

void PrintTo(const FaultCase &row, std::ostream *os) { *os << row.label; }

std::string check_fault_case(const FaultCase &row, const std::string &path, const std::string &text,
                             const std::function<FuseSeen()> &seen) {
  LogCapture log;
  GUniquePtr<GError> error;
  const gboolean answered = replace(path, text, FileMode::exactly(0640), Durability::durable, wsuh::out(error));
  std::string wrong;
  if (answered != row.answered) wrong += "answered " + std::to_string(answered) + "; ";
  if ((row.error == nullptr) != (error == nullptr) ||
      (error && std::string(error->message).find(row.error) == std::string::npos))
    wrong += std::string("error: ") + (error ? error->message : "none") + "; ";
  const std::vector<std::string> expected_log =
      row.warning == nullptr ? std::vector<std::string>{}
                             : std::vector<std::string>{"Wrote " + path + row.warning};
  if (log.texts() != expected_log) wrong += "logged: " + testing::PrintToString(log.texts()) + "; ";
  const std::string expected = row.new_contents ? text : std::string("the old contents\n");
  if (read_file(path) != expected) wrong += "the file holds " + std::to_string(read_file(path).size()) + " other bytes; ";
  if (names_in(fs::path(path).parent_path()) != std::vector<std::string>{fs::path(path).filename()})
    wrong += "names: " + testing::PrintToString(names_in(fs::path(path).parent_path())) + "; ";
  if (seen().short_writes != row.faults.short_writes)
    wrong += "short writes: " + std::to_string(seen().short_writes) + "; ";
  return wrong;
}

TEST_P(ReplaceFileFaults, LeaveWhatTheyAnswer) {
  const FaultCase &row = GetParam();
  const std::string path = DeviceTree::path(File::users_file);
  // Distinct bytes at every offset, so that a write that went on from the wrong place
  // shows.
  std::string text;
  for (int i = 0; text.size() < 3 * 4096 + 100; ++i) text += "line " + std::to_string(i) + "\n";
  const ChildOutcome outcome = on_fuse_directory(
      fs::path(path).parent_path(), row.faults, [&] { write_file(path, "the old contents\n"); },
      [&](const std::function<FuseSeen()> &seen) { return check_fault_case(row, path, text, seen); });
  if (outcome.skipped) GTEST_SKIP() << outcome.failure;
  EXPECT_EQ(outcome.failure, "");
}

INSTANTIATE_TEST_SUITE_P(
    Common, ReplaceFileFaults,
    ::testing::Values(
        FaultCase{"ShortWritesThenWholeOnes", {false, false, 3}, true, true, nullptr, nullptr},
        FaultCase{"AFailingDirectorySync", {true, false, 0}, true, true,
                  ", but fsync() of its directory failed: Input/output error; a power cut may still bring back the "
                  "file it replaced",
                  nullptr},
        FaultCase{"AFailingFileSync", {false, true, 0}, false, false, nullptr, "fsync() failed: Input/output error"}),
    [](const auto &info) { return std::string(info.param.label); });

// Where the file system sees a mode change: a new file whose creation gave it its mode
// needs none, one the umask narrowed needs one, on the new file before its rename; a
// file that has its mode already is left as it is.
TEST(ReplaceFileModeChanges, OnlyWhereTheModeDiffers) {
  DeviceTree tree;
  const std::string path = DeviceTree::path(File::users_file);
  const ChildOutcome outcome = on_fuse_directory(
      fs::path(path).parent_path(), FuseFaults{}, [] {},
      [&](const std::function<FuseSeen()> &seen) -> std::string {
        std::string wrong;
        const auto check = [&](const char *step, std::size_t changes) {
          if (seen().mode_changes != changes || file_mode(path) != 0640)
            wrong += std::string(step) + ": " + std::to_string(seen().mode_changes) + " changes, mode " +
                     std::to_string(file_mode(path)) + "; ";
        };
        {
          const Umask mask(022);
          if (!replace(path, "first\n", FileMode::exactly(0640))) return "the first write failed";
          check("a write under umask 022", 0);
        }
        {
          const Umask mask(077);
          if (!replace(path, "second\n", FileMode::exactly(0640))) return "the second write failed";
          check("a write under umask 077", 1);
        }
        if (!set_regular_file_mode(path.c_str(), 0640)) wrong += "the mode change answered false; ";
        check("a change to the mode it has", 1);
        return wrong;
      });
  if (outcome.skipped) GTEST_SKIP() << outcome.failure;
  EXPECT_EQ(outcome.failure, "");
}

struct ModeTarget {
  const char *label;
  // Puts something at `path`; what must keep its mode is at `kept` ("" for nothing).
  void (*lay_out)(const std::string &path, std::string &kept);
  bool changed;
};

void PrintTo(const ModeTarget &row, std::ostream *os) { *os << row.label; }

class RegularFileMode : public ::testing::TestWithParam<ModeTarget> {
 protected:
  DeviceTree tree_;
};

TEST_P(RegularFileMode, ChangesARegularFileAndNothingElseAtThePath) {
  const ModeTarget &row = GetParam();
  const std::string path = DeviceTree::path(File::users_file);
  std::string kept;
  row.lay_out(path, kept);
  const unsigned kept_mode = kept.empty() ? 0 : file_mode(kept);
  EXPECT_EQ(set_regular_file_mode(path.c_str(), 0640), row.changed);
  if (row.changed) {
    EXPECT_EQ(file_mode(path), 0640u);
  }
  if (!kept.empty()) {
    EXPECT_EQ(file_mode(kept), kept_mode) << kept;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Common, RegularFileMode,
    ::testing::Values(
        ModeTarget{"ARegularFile",
                   [](const std::string &path, std::string &) {
                     DeviceTree::write(File::users_file, "x");
                     chmod(path.c_str(), 0666);
                   },
                   true},
        ModeTarget{"NothingThere", [](const std::string &, std::string &) {}, false},
        ModeTarget{"ADirectory",
                   [](const std::string &path, std::string &kept) {
                     fs::create_directory(path);
                     chmod(path.c_str(), 0755);
                     kept = path;
                   },
                   false},
        ModeTarget{"ALinkToAFile",
                   [](const std::string &path, std::string &kept) {
                     kept = fs::path(path).parent_path().parent_path() / "elsewhere";
                     write_file(kept, "secret");
                     chmod(kept.c_str(), 0600);
                     fs::create_symlink(kept, path);
                   },
                   false},
        ModeTarget{"AFileOfTwoNames",
                   [](const std::string &path, std::string &kept) {
                     kept = fs::path(path).parent_path().parent_path() / "elsewhere";
                     write_file(kept, "secret");
                     chmod(kept.c_str(), 0600);
                     fs::create_hard_link(kept, path);
                   },
                   false},
        ModeTarget{"ALinkToADirectory",
                   [](const std::string &path, std::string &kept) {
                     kept = fs::path(path).parent_path().parent_path() / "elsewhere";
                     fs::create_directory(kept);
                     chmod(kept.c_str(), 0700);
                     fs::create_symlink(kept, path);
                   },
                   false}),
    [](const auto &info) { return std::string(info.param.label); });

}  // namespace
}  // namespace wsuh::test
