// SPDX-License-Identifier: MIT
// The lock of a device tree between processes: this test process holds it one way, a
// forked child takes it another (record locks belong to a process, so the taker must be
// another one), and the child's answer says what it got.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/child_answer.h"
#include "tests/support/files.h"
#include "tests/support/user_namespace.h"
#include "tools/tree-lock/tree_lock.h"

namespace wsuh::test {
namespace {

using tree_lock::Access;
using tree_lock::Outcome;
using tree_lock::TreeLock;

const char *name_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::taken: return "taken";
    case Outcome::not_needed: return "not_needed";
    case Outcome::busy: return "busy";
    case Outcome::daemon_runs: return "daemon_runs";
    case Outcome::failed: return "failed";
  }
  return "?";
}

const char *name_of(Access access) {
  switch (access) {
    case Access::read: return "read";
    case Access::change: return "change";
    case Access::daemon: return "daemon";
  }
  return "?";
}

class Tree : public testing::Test {
 protected:
  void SetUp() override {
    gchar *dir = g_dir_make_tmp("wsuh-tree-lock-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    root_ = dir;
    g_free(dir);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // What a take by another process gets: "OUTCOME HOLDER_PID WAITED", and "noted" when it
  // was told it waits.
  std::string take_elsewhere(Access access, int wait_seconds) const {
    const ChildAnswer child = child_answer([&] {
      TreeLock lock;
      bool noted = false;
      const Outcome outcome = lock.take(root_, access, wait_seconds, [&](const std::string &) { noted = true; });
      return std::string(name_of(outcome)) + " " + std::to_string(lock.holder_pid()) + (noted ? " noted" : "");
    });
    return child.failure.empty() ? child.answer : child.failure;
  }

  std::string lock_path() const { return root_ + "/" + tree_lock::kLockFileName; }

  std::string root_;
};

struct Meeting {
  Access held;
  Access taken;
  Outcome outcome;
};

void PrintTo(const Meeting &meeting, std::ostream *out) {
  *out << name_of(meeting.held) << " then " << name_of(meeting.taken);
}

class Meetings : public Tree, public testing::WithParamInterface<Meeting> {};

// Without a wait: where the taker must wait, it is busy at once; a change beside a
// daemon is refused as such, and so is a second daemon.
constexpr Meeting kMeetings[] = {
    {Access::read, Access::read, Outcome::taken},
    {Access::read, Access::change, Outcome::busy},
    {Access::read, Access::daemon, Outcome::taken},
    {Access::change, Access::read, Outcome::busy},
    {Access::change, Access::change, Outcome::busy},
    {Access::change, Access::daemon, Outcome::busy},
    {Access::daemon, Access::read, Outcome::taken},
    {Access::daemon, Access::change, Outcome::daemon_runs},
    {Access::daemon, Access::daemon, Outcome::daemon_runs},
};

TEST_P(Meetings, TheSecondTakerGetsWhatTheFirstLeaves) {
  const Meeting &meeting = GetParam();
  TreeLock held;
  ASSERT_EQ(held.take(root_, meeting.held, 0), Outcome::taken) << held.error();
  const std::string holder = meeting.outcome == Outcome::taken ? "0" : std::to_string(getpid());
  EXPECT_EQ(take_elsewhere(meeting.taken, 0), std::string(name_of(meeting.outcome)) + " " + holder);
}

INSTANTIATE_TEST_SUITE_P(TreeLock, Meetings, testing::ValuesIn(kMeetings), [](const auto &info) {
  return std::string(name_of(info.param.held)) + "Then" + name_of(info.param.taken);
});

// A daemon's hold is met without waiting, however long the change would wait for a
// command: it would only be refused later.
TEST_F(Tree, AChangeBesideADaemonIsRefusedWithoutWaiting) {
  TreeLock daemon;
  ASSERT_EQ(daemon.take(root_, Access::daemon, 0), Outcome::taken);
  EXPECT_EQ(take_elsewhere(Access::change, tree_lock::kDefaultWaitSeconds),
            "daemon_runs " + std::to_string(getpid()));
}

// No wait means not one poll more: a taker that waited would be told so after a second.
TEST_F(Tree, AWaitOfZeroSecondsDoesNotWait) {
  TreeLock change;
  ASSERT_EQ(change.take(root_, Access::change, 0), Outcome::taken);
  EXPECT_EQ(take_elsewhere(Access::change, 0), "busy " + std::to_string(getpid()));
}

TEST_F(Tree, ATakerWaitsOutItsBoundTellingOnceThatItWaits) {
  TreeLock change;
  ASSERT_EQ(change.take(root_, Access::change, 0), Outcome::taken);
  EXPECT_EQ(take_elsewhere(Access::read, 2), "busy " + std::to_string(getpid()) + " noted");
}

TEST_F(Tree, TheLockGoesWithItsOwnerAndWithTheProcess) {
  {
    TreeLock change;
    ASSERT_EQ(change.take(root_, Access::change, 0), Outcome::taken);
  }
  EXPECT_EQ(take_elsewhere(Access::change, 0), "taken 0") << "released on destruction";
  // A process that ends holding the lock, a daemon's kept one among them, leaves it free.
  const ChildAnswer child = child_answer([&] {
    auto *lock = new TreeLock;
    const Outcome outcome = lock->take(root_, Access::daemon, 0);
    lock->keep_for_life();
    delete lock;  // kept: still held until the process ends
    return std::string(name_of(outcome));
  });
  EXPECT_EQ(child.answer, "taken");
  TreeLock after;
  EXPECT_EQ(after.take(root_, Access::change, 0), Outcome::taken);
}

TEST_F(Tree, ADaemonsLockOutlivesItsOwnerObject) {
  {
    TreeLock daemon;
    ASSERT_EQ(daemon.take(root_, Access::daemon, 0), Outcome::taken);
    daemon.keep_for_life();
  }
  EXPECT_EQ(take_elsewhere(Access::change, 0), "daemon_runs " + std::to_string(getpid()));
  EXPECT_EQ(take_elsewhere(Access::read, 0), "taken 0");
}

// A daemon's code may close or replace the standard descriptors; the lock's must not be
// one of them, even when the process started with them closed.
TEST_F(Tree, TheLocksDescriptorIsNeverAStandardOne) {
  const ChildAnswer child = child_answer([&] {
    close(STDIN_FILENO);
    TreeLock lock;
    if (lock.take(root_, Access::daemon, 0) != Outcome::taken) return std::string("not taken");
    lock.keep_for_life();
    return std::string(fcntl(STDIN_FILENO, F_GETFD) == -1 ? "0 free" : "0 taken");
  });
  EXPECT_EQ(child.answer, "0 free");
}

TEST_F(Tree, TheHolderIsNamedWithItsCommand) {
  TreeLock change;
  ASSERT_EQ(change.take(root_, Access::change, 0), Outcome::taken);
  const ChildAnswer child = child_answer([&] {
    TreeLock lock;
    (void)lock.take(root_, Access::read, 0);
    return lock.holder();
  });
  // Under emulation the command is the emulator's, which names the test program.
  EXPECT_TRUE(child.answer.starts_with("process " + std::to_string(getpid()) + " (")) << child.answer;
  EXPECT_NE(child.answer.find("wsuh_tree_lock_tests"), std::string::npos) << child.answer;
}

TEST_F(Tree, ALockFileThatIsNoRegularFileIsRefused) {
  ASSERT_EQ(symlink((root_ + "/elsewhere").c_str(), lock_path().c_str()), 0);
  for (const Access access : {Access::read, Access::change, Access::daemon}) {
    TreeLock lock;
    EXPECT_EQ(lock.take(root_, access, 0), Outcome::failed) << name_of(access);
    EXPECT_FALSE(std::filesystem::exists(root_ + "/elsewhere")) << "no link followed";
  }
  ASSERT_EQ(unlink(lock_path().c_str()), 0);
  // A FIFO would hold a blocking open for ever.
  ASSERT_EQ(mkfifo(lock_path().c_str(), 0644), 0);
  TreeLock lock;
  EXPECT_EQ(lock.take(root_, Access::read, 0), Outcome::failed);
  EXPECT_NE(lock.error().find("is no regular file"), std::string::npos) << lock.error();
}

// On a tree mounted read-only readers run, with a read lock where the lock file is there
// and without one where it is not; a change cannot.
TEST_F(Tree, OnAReadOnlyTreeReadersRunAndChangesFail) {
  struct Case {
    bool lock_file;
    Access access;
    Outcome outcome;
  };
  constexpr Case kCases[] = {
      {true, Access::read, Outcome::taken},       {false, Access::read, Outcome::not_needed},
      {true, Access::daemon, Outcome::not_needed}, {false, Access::daemon, Outcome::not_needed},
      {true, Access::change, Outcome::failed},    {false, Access::change, Outcome::failed},
  };
  for (const Case &c : kCases) {
    if (c.lock_file)
      write_file(lock_path(), "");
    else
      std::filesystem::remove(lock_path());
    const ChildAnswer child = child_answer([&] {
      std::string reason;
      if (!private_mount_namespace(reason)) return "S" + reason;
      if (mount(root_.c_str(), root_.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          mount(nullptr, root_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return std::string("Scannot mount the tree read-only: ") + g_strerror(errno);
      end_mounting();
      TreeLock lock;
      const Outcome outcome = lock.take(root_, c.access, 0);
      return std::string("A") + name_of(outcome) + " " + lock.error();
    });
    ASSERT_FALSE(child.answer.empty()) << child.failure;
    if (child.answer[0] == 'S') GTEST_SKIP() << child.answer.substr(1);
    const std::string got = child.answer.substr(1);
    EXPECT_TRUE(got.starts_with(std::string(name_of(c.outcome)) + " "))
        << name_of(c.access) << (c.lock_file ? " with" : " without") << " a lock file: " << got;
    if (c.outcome != Outcome::taken) {
      EXPECT_NE(got.find("Read-only file system"), std::string::npos) << got;
    }
  }
}

TEST(TreeLockWait, IsDecimalSecondsFromZeroToAnHour) {
  const std::pair<const char *, std::optional<int>> kTexts[] = {
      {"0", 0},           {"1", 1},           {"90", 90},         {"010", 10},
      {"3600", 3600},     {"1s", std::nullopt}, {"-1", std::nullopt}, {"1.5", std::nullopt},
      {"0x10", std::nullopt}, {"", std::nullopt}, {"+1", std::nullopt}, {" 1", std::nullopt},
      {"1 ", std::nullopt}, {"3601", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto &[text, seconds] : kTexts) EXPECT_EQ(tree_lock::parse_wait_seconds(text), seconds) << text;
}

}  // namespace
}  // namespace wsuh::test
