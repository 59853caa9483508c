// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <wssecurity_uh.h>

#include "tests/support/device_tree.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tools/host-standin/host_standin.h"

namespace wsuh::test {
namespace {

using File = DevicePath;
// Tests the library's user table through its public calls: filled from the users file by init,
// emptied by cleanup, and read by the size, level, visitor and password-check calls. A typical
// test writes a users file into the device tree, calls init, then compares the answers and the
// logged messages with what the file should give. The table belongs to the library and not to the
// test, so init has to replace what an earlier load left there. The last tests treat the root
// password parameter in the same way, as an answer that is kept until the next init or cleanup.
constexpr char kRootParameter[] = "root.System.RootPwdSet";

class UserStoreTest : public DeviceTest {
 protected:
  // The file is written first because init is the call that reads it. Tests that need a missing
  // file call init themselves.
  static void load(const std::string &users_file) {
    DeviceTree::write(File::users_file, users_file);
    wssecurity_uh_init();
  }
};

struct Collected {
  // Must stay the first member: collect receives only the visitor's address and casts it back to
  // the whole struct.
  wssecurity_uh_user_visitor visitor;
  std::map<std::string, gint32> users;
  // What the level query answers from inside the callback, kept apart from users so that the two
  // maps can be compared.
  std::map<std::string, gint> levels_seen_inside;
};

void collect(const gchar *name, wssecurity_uh_user_info *user, wssecurity_uh_user_visitor *visitor) {
  auto *collected = reinterpret_cast<Collected *>(visitor);
  collected->users[name] = user->level;
  // The users lock is recursive: a callback may ask the store again.
  collected->levels_seen_inside[name] = wssecurity_uh_get_user_level(name);
  // The store leaves visited to the callback, so this is its only increment: starting from 100,
  // three users give 103.
  ++visitor->visited;
}

TEST_F(UserStoreTest, InitLoadsTheUsersFile) {
  // The level 3 is not one of the single levels 8, 4 and 2, so the last user is stored with level
  // 0.
  load("#Version 1.0\nalice:a:8\nAlice:b:4\nbob:c:2\nlost:d:3\n");
  // The size is what shows that "lost" was stored: its level 0 is also the answer for an unknown
  // or null name.
  EXPECT_EQ(wssecurity_uh_get_users_size(), 4u);
  EXPECT_EQ(wssecurity_uh_get_user_level("alice"), 8);
  EXPECT_EQ(wssecurity_uh_get_user_level("Alice"), 4);  // names are case-sensitive
  EXPECT_EQ(wssecurity_uh_get_user_level("bob"), 2);
  EXPECT_EQ(wssecurity_uh_get_user_level("lost"), 0);   // stored, but without a level
  EXPECT_EQ(wssecurity_uh_get_user_level("nobody"), 0);
  EXPECT_EQ(wssecurity_uh_get_user_level(nullptr), 0);
}

TEST_F(UserStoreTest, ALineThatCannotBeDecodedIsNamedByFileAndLine) {
  LogCapture log;
  // G is no hexadecimal digit, so "%G1" cannot be decoded. The header counts as a line, which
  // makes bob's line the third.
  load("#Version 1.0\nalice:a:8\nbob:b%G1:4\n");
  // Only the bad line is dropped; alice, before it, is still loaded.
  EXPECT_EQ(wssecurity_uh_get_users_size(), 1u);
  const std::string expected =
      "Unable to load user details: " + DeviceTree::path(File::users_file) + " line 3";
  const auto texts = log.texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), expected), 1) << testing::PrintToString(texts);
}

// A crash between a write's new file and its rename leaves that file beside the target,
// under the name the writer gave it; the users file's copy holds every password.
TEST_F(UserStoreTest, InitRemovesWhatInterruptedWritesLeftAndNothingElse) {
  const std::string users = DeviceTree::path(File::users_file);
  const std::string policy = DeviceTree::path(File::current_policy);
  const std::string url_policy = DeviceTree::path(File::url_policy);
  const std::string outside = tree_.root() + "/outside";
  // Longer than the wipe's chunk of zeros, so that its last byte is one of a second one.
  const std::string secrets = "#Version 1.0\nalice:S3cure-pass:8\n" + std::string(4096, '#') + "\n";
  const std::string leftover_name = users + ".wsuh-new.Ab3dE9";
  DeviceTree::write(File::users_file, "alice:a:8\n");
  write_file(leftover_name, secrets);
  chmod(leftover_name.c_str(), 0640);
  write_file(policy + ".wsuh-new.x7Yz20", "[UpdateBehavior]\n");
  write_file(url_policy + ".wsuh-new.Q0q0Q0", "[x]\n");
  write_file(outside, secrets);
  // An operator's copies, what the released 1.1.0 named its new files, and names that
  // are near the library's but not its.
  const std::vector<std::string> kept = {users + ".backup",          users + ".250601",
                                         users + ".Ab3dE9",          users + ".bak",
                                         users + ".wsuh-new.ABCDE",  users + ".wsuh-new.ABCDEFG",
                                         users + ".wsuh-new.AB-DEF", users + ".wsuh-old.ABCDEF",
                                         users + "X.wsuh-new.ABCDEF", users + ".wsuh-new.LINK00",
                                         users + ".wsuh-new.DIR000"};
  for (const std::string &name : std::vector<std::string>(kept.begin(), kept.end() - 2)) write_file(name, secrets);
  std::filesystem::create_symlink(outside, users + ".wsuh-new.LINK00");
  std::filesystem::create_directory(users + ".wsuh-new.DIR000");
  // Held open, so that what init leaves of the removed file's data can be read.
  const int leftover = open(leftover_name.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(leftover, 0);

  LogCapture log;
  wssecurity_uh_init();
  EXPECT_EQ(wssecurity_uh_get_user_level("alice"), 8);
  const std::vector<std::pair<std::string, std::string>> removed = {
      {leftover_name, users}, {policy + ".wsuh-new.x7Yz20", policy}, {url_policy + ".wsuh-new.Q0q0Q0", url_policy}};
  for (const auto &[gone, of] : removed) {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(gone))) << gone;
    const std::string message = "Removed " + gone + ", left by a write of " + of + " that did not finish";
    const auto texts = log.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), message), 1) << testing::PrintToString(texts);
  }
  for (const std::string &name : kept)
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(name))) << name;
  for (const std::string &name : std::vector<std::string>(kept.begin(), kept.end() - 2))
    EXPECT_EQ(read_file(name), secrets) << name;
  EXPECT_EQ(read_file(outside), secrets);
  std::string data(secrets.size() + 1, 'x');
  EXPECT_EQ(pread(leftover, data.data(), data.size(), 0), static_cast<ssize_t>(secrets.size()));
  data.resize(secrets.size());
  EXPECT_EQ(data, std::string(secrets.size(), '\0'));
  close(leftover);
}

// A name of the leftovers' form that is one of several names of a file (a hard link put
// there) does not name a file the library made: the file is someone else's, and stays
// as it is, under both names.
TEST_F(UserStoreTest, InitLeavesALeftoverNameOfAFileWithOtherNamesAlone) {
  const std::string users = DeviceTree::path(File::users_file);
  const std::string elsewhere = tree_.root() + "/elsewhere";
  const std::string secrets = "#Version 1.0\nalice:S3cure-pass:8\n";
  write_file(elsewhere, secrets);
  const std::string linked = users + ".wsuh-new.Hl1nk0";
  ASSERT_EQ(link(elsewhere.c_str(), linked.c_str()), 0);
  LogCapture log;
  wssecurity_uh_init();
  EXPECT_EQ(read_file(elsewhere), secrets);
  EXPECT_EQ(read_file(linked), secrets);
  const auto texts = log.texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Left " + linked + " alone: it has other names"), 1)
      << testing::PrintToString(texts);
}

// A new file whose lock is held belongs to a write under way, in this process or another:
// init leaves it to the writer, and takes it once nothing holds it any more.
TEST_F(UserStoreTest, InitLeavesANewFileWhoseWriteHoldsItsLockAndRemovesItOnceReleased) {
  const std::string users = DeviceTree::path(File::users_file);
  const std::string in_progress = users + ".wsuh-new.Wr1te0";
  const std::string secrets = "#Version 1.0\nalice:S3cure-pass:8\n";
  write_file(in_progress, secrets);
  const int writer = open(in_progress.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(flock(writer, LOCK_EX), 0);
  {
    LogCapture log;
    wssecurity_uh_init();
    EXPECT_EQ(read_file(in_progress), secrets);
    EXPECT_TRUE(log.texts().empty() || log.texts()[0].rfind("Failed to read from", 0) == 0)
        << testing::PrintToString(log.texts());
  }
  close(writer);
  LogCapture log;
  wssecurity_uh_init();
  EXPECT_FALSE(std::filesystem::exists(in_progress));
}

TEST_F(UserStoreTest, MissingUsersFileGivesAnEmptyTableWithOneWarning) {
  LogCapture log;
  wssecurity_uh_init();
  EXPECT_EQ(wssecurity_uh_get_users_size(), 0u);
  const auto texts = log.texts();
  ASSERT_GE(texts.size(), 1u);
  // rfind from position 0 matches only at the start of the text, so the reason that follows the
  // path may differ. Only the first message is compared.
  EXPECT_EQ(texts[0].rfind("Failed to read from " + DeviceTree::path(File::users_file), 0), 0u);
}

TEST_F(UserStoreTest, InitAgainRebuildsFromTheFileAndCleanupEmpties) {
  load("alice:a:8\n");
  DeviceTree::write(File::users_file, "bob:b:4\n");
  wssecurity_uh_init();
  // The second init builds the table anew instead of adding to it, so a user who is no longer in
  // the file is gone.
  EXPECT_EQ(wssecurity_uh_get_user_level("alice"), 0);
  EXPECT_EQ(wssecurity_uh_get_user_level("bob"), 4);
  wssecurity_uh_cleanup();
  EXPECT_EQ(wssecurity_uh_get_users_size(), 0u);
  EXPECT_EQ(wssecurity_uh_get_user_level("bob"), 0);
  Collected collected{};
  collected.visitor.callback = collect;
  // A stale number, so that the 0 expected afterwards must have been written by the store.
  collected.visitor.count = 99;
  wssecurity_uh_get_users(&collected.visitor);
  EXPECT_EQ(collected.visitor.count, 0u);
  EXPECT_TRUE(collected.users.empty());
  wssecurity_uh_cleanup();  // a second cleanup finds nothing to do
}

TEST_F(UserStoreTest, TableIsNotBoundedWhenLoading) {
  std::string file;
  // Each name differs, since a repeated name would replace the earlier record and leave the size
  // below 25.
  for (int i = 0; i < 25; ++i) file += "user" + std::to_string(i) + ":pw:2\n";
  load(file);
  EXPECT_EQ(wssecurity_uh_get_users_size(), 25u);
}

TEST_F(UserStoreTest, VisitorSeesEveryUserAndKeepsItsOwnFields) {
  load("alice:a:8\nbob:b:4\nlost:c:7\n");
  Collected collected{};
  collected.visitor.callback = collect;
  collected.visitor.visited = 100;
  wssecurity_uh_get_users(&collected.visitor);
  EXPECT_EQ(collected.visitor.count, 3u);
  EXPECT_EQ(collected.visitor.visited, 103u);
  // The file gives "lost" the level 7, which is no single level, so the visitor sees 0.
  EXPECT_EQ(collected.users, (std::map<std::string, gint32>{{"alice", 8}, {"bob", 4}, {"lost", 0}}));
  EXPECT_EQ(collected.levels_seen_inside, collected.users);
}

TEST_F(UserStoreTest, EmptyTableNeverCallsTheVisitor) {
  load("#Version 1.0\n");
  // The braces zero the visitor, so visited can still be 0 at the end only if collect never ran.
  Collected collected{};
  collected.visitor.callback = collect;
  collected.visitor.count = 7;
  wssecurity_uh_get_users(&collected.visitor);
  EXPECT_EQ(collected.visitor.count, 0u);
  EXPECT_EQ(collected.visitor.visited, 0u);
}

// Counts the calls besides keeping the last password seen, because a result of 0 alone would not
// tell whether the check ran.
struct PasswordProbe {
  int calls = 0;
  std::string seen;
};

gint probe_password(gpointer data, const gchar *stored) {
  auto *probe = static_cast<PasswordProbe *>(data);
  ++probe->calls;
  probe->seen = stored;
  // Neither result is 0 or 1, so a store that reduced the answer to true or false would fail the
  // test. 0 is left for the cases where no check runs.
  return probe->seen == "right" ? 42 : -7;
}

TEST_F(UserStoreTest, PasswordCheckRunsOnTheStoredPasswordAndItsResultIsReturned) {
  load("alice:right:8\nbob:wrong:2\n");
  PasswordProbe probe;
  wssecurity_uh_password_check check{probe_password, &probe};
  EXPECT_EQ(wssecurity_uh_validate_password(&check, "alice"), 42);
  EXPECT_EQ(wssecurity_uh_validate_password(&check, "bob"), -7);
  EXPECT_EQ(probe.seen, "wrong");
  EXPECT_EQ(probe.calls, 2);
  // An unknown user, a null name, a null check and a check without a function each give 0, and the
  // count below stays at 2 because none of them reaches the probe.
  EXPECT_EQ(wssecurity_uh_validate_password(&check, "carol"), 0);
  EXPECT_EQ(wssecurity_uh_validate_password(&check, nullptr), 0);
  EXPECT_EQ(wssecurity_uh_validate_password(nullptr, "alice"), 0);
  wssecurity_uh_password_check no_function{nullptr, &probe};
  EXPECT_EQ(wssecurity_uh_validate_password(&no_function, "alice"), 0);
  EXPECT_EQ(probe.calls, 2);
}

// A stored user without a password, or whose name is not UTF-8 (and so cannot be sent
// to the distribution service, changed or deleted), never logs in, whatever the host's
// check would say; the record stays for everything else.
TEST_F(UserStoreTest, PasswordCheckNeverPassesForAnEmptyPasswordOrANameThatIsNotUtf8) {
  const struct {
    const char *label;
    const char *line;
    const char *name;
    // The level the record must still report, since only the login is refused.
    gint32 level;
  } cases[] = {
      {"empty password", "bob::8\n", "bob", 8},
      {"empty name and password", "::4\n", "", 4},
      {"name not UTF-8", "b\xff" "d:pw:8\n", "b\xff" "d", 8},
      {"name cut in a character", "j\xc3:pw:2\n", "j\xc3", 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    load(std::string("alice:right:8\n") + c.line);
    const auto texts = log.texts();
    // Exactly one warning comes from each load: alice, loaded with the bad record, causes none.
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string &text) { return text.find("cannot log in") != std::string::npos; }),
              1);
    PasswordProbe probe;
    wssecurity_uh_password_check check{probe_password, &probe};
    // A check that lets everyone in, as a careless host's might.
    check.check = [](gpointer data, const gchar *) -> gint {
      ++static_cast<PasswordProbe *>(data)->calls;
      return 1;
    };
    EXPECT_EQ(wssecurity_uh_validate_password(&check, c.name), 0);
    EXPECT_EQ(probe.calls, 0);
    // Shows that the same check does run and pass for an ordinary user in the same table.
    EXPECT_EQ(wssecurity_uh_validate_password(&check, "alice"), 1);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(wssecurity_uh_get_user_level(c.name), c.level);
    EXPECT_EQ(wssecurity_uh_get_users_size(), 2u);
  }
}

TEST_F(UserStoreTest, RootPasswordParameterIsReadOnceBetweenInits) {
  const std::pair<const char *, gboolean> cases[] = {
      {"yes", TRUE}, {"Yes", TRUE}, {"no", FALSE}, {"No", FALSE}};
  for (auto [value, expected] : cases) {
    host_standin::set_parameter(kRootParameter, value);
    // Drops the answer kept from the previous round, so the next question reads the new value.
    wssecurity_uh_init();
    EXPECT_EQ(wssecurity_uh_root_pwd_set(), expected) << value;
    // Not read again until the next init: a changed parameter is not seen.
    host_standin::set_parameter(kRootParameter, expected ? "no" : "yes");
    EXPECT_EQ(wssecurity_uh_root_pwd_set(), expected) << value;
  }
}

TEST_F(UserStoreTest, AfterACleanupTheRootPasswordParameterIsReadAgain) {
  host_standin::set_parameter(kRootParameter, "no");
  wssecurity_uh_init();
  EXPECT_FALSE(wssecurity_uh_root_pwd_set());
  host_standin::set_parameter(kRootParameter, "yes");
  wssecurity_uh_cleanup();
  // Asked without a new init: the cleanup alone is enough to have the parameter read again.
  EXPECT_TRUE(wssecurity_uh_root_pwd_set());
}

TEST_F(UserStoreTest, UnreadableRootPasswordKeepsTheLastAnswer) {
  host_standin::remove_parameter(kRootParameter);
  wssecurity_uh_init();
  {
    // Capturing starts after init and still sees the warning, so the parameter is read by the
    // first question, not by init.
    LogCapture log;
    EXPECT_TRUE(wssecurity_uh_root_pwd_set());  // never read yet: TRUE
    EXPECT_TRUE(wssecurity_uh_root_pwd_set());  // no second read, no second warning
    EXPECT_EQ(log.messages(), std::vector<LoggedMessage>{warning("Unable to read parameter: root.System.RootPwdSet")});
  }
  host_standin::set_parameter(kRootParameter, "no");
  wssecurity_uh_init();
  EXPECT_FALSE(wssecurity_uh_root_pwd_set());
  host_standin::set_parameter(kRootParameter, "maybe");  // not an accepted value: unreadable
  // Cleanup and init make the next question read again but do not forget the last value. The
  // failed read therefore answers FALSE, from the "no" above, and not the TRUE of a parameter
  // never read.
  wssecurity_uh_cleanup();
  wssecurity_uh_init();
  LogCapture log;
  EXPECT_FALSE(wssecurity_uh_root_pwd_set());
  EXPECT_EQ(log.messages().size(), 1u);
}

}  // namespace
}  // namespace wsuh::test
