// SPDX-License-Identifier: MIT
// The library's roads under real faults: a full disk under the users file and under the
// URL policy, a directory whose sync fails after a write, policy files that cannot be
// read at init, a distribution service killed while a change waits for it, and a host
// whose digest fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <wssecurity_uh.h>

#include "common/base64.h"
#include "common/glib_owners.h"
#include "policy/policy_file.h"
#include "tests/distribution/requests.h"
#include "tests/support/dbus_bus.h"
#include "tests/support/device_tree.h"
#include "tests/support/files.h"
#include "tests/support/full_disk.h"
#include "tests/support/fuse_directory.h"
#include "tests/support/log_capture.h"
#include "tests/support/syslog_capture.h"
#include "tests/support/watchdog.h"
#include "tools/host-standin/host_standin.h"

namespace wsuh::test {
namespace {

using namespace std::chrono_literals;
using ::wsuh::test::PrintTo;
using File = DevicePath;

constexpr char kRootParameter[] = "root.System.RootPwdSet";
// kUsers is what this text parses to, the line "alice:a:8" giving {"alice", {"a", 8}}. Change the
// two together: tests write the text to disk and compare the loaded table with kUsers, or with a
// copy of it that has one entry added.
constexpr char kUsersFile[] = "#Version 1.0\nalice:a:8\nbob:b:4\n";
const UsersSnapshot kUsers = {{"alice", {"a", 8}}, {"bob", {"b", 4}}};

// `stream` goes into the file as the level in hex: "e" is read back as 0xe (14), "f" as 15 and "6"
// as 6. Tests give their files different digits, so the level in force tells which file it was
// loaded from. GetSnapshotUri stays at 8 throughout.
std::string media_policy(const char *stream) {
  return std::string("[http://www.onvif.org/ver10/media/wsdl]\nGetSnapshotUri=8\nGetStreamUri=") + stream + "\n";
}

// The users a users file gives back when loaded.
UsersSnapshot users_in_file() {
  // Init reads the file again and replaces the table in memory. A test that also checks the table
  // as a change left it must call stored_users() first, since after this call only what reached
  // the disk can be seen.
  wssecurity_uh_init();
  return stored_users();
}

// Names in a directory other than `expected`: what a failed write left behind.
std::string left_behind(const std::string &directory, const std::vector<std::string> &expected) {
  // Each unexpected name is followed by a space, so a directory with ws_users, filler and tmp1, of
  // which the first two are expected, gives "tmp1 ". An empty result means nothing extra; an
  // expected name that is absent is not reported.
  std::string found;
  for (const auto &entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename();
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) found += name + " ";
  }
  return found;
}

// What the child of on_full_disk found wrong, or "" (gtest does not reach into it).
std::string expect_one_message_starting(const LogCapture &log, const std::string &prefix) {
  const auto messages = log.messages();
  if (messages.size() != 1) return "messages: " + testing::PrintToString(messages);
  // rfind() from position 0 can match only at the start, which makes this a starts-with test,
  // while the text for ENOSPC may stand anywhere in the message. Together they show that the write
  // failed for lack of room and not for some other reason. The size check above must come first,
  // or messages[0] might not exist.
  if (messages[0].text.rfind(prefix, 0) != 0 || messages[0].text.find(g_strerror(ENOSPC)) == std::string::npos)
    return "message: " + messages[0].text;
  return "";
}

class FullDisk : public DeviceTest {
 protected:
  void SetUp() override { host_standin::set_parameter(kRootParameter, "yes"); }

  // `directory` is relative to the device tree's root. `prepare` puts in place the files that the
  // failing write must leave alone; `body` runs the library and returns the first problem it meets
  // as text, "" for none, which is then checked here in the parent.
  void run(const std::string &directory, const std::function<void()> &prepare,
           const std::function<std::string()> &body) {
    const ChildOutcome outcome = on_full_disk(tree_.root() + directory, prepare, body);
    // GTEST_SKIP returns from run() only, not from the test that called it. A test must therefore
    // make run() its last statement, or whatever follows would still run after a skip.
    if (outcome.skipped) GTEST_SKIP() << outcome.failure;
    EXPECT_EQ(outcome.failure, "");
  }
};

TEST_F(FullDisk, PersistAnswers11KeepsTheOldFileAndTheChangeAndWritesItOnceThereIsRoom) {
  const std::string path = DeviceTree::path(File::users_file);
  run(
      "/etc/ws/security",
      [] {
        DeviceTree::write(File::users_file, kUsersFile);
        // The library replaces the file through a new one, so the mode is set explicitly here and
        // compared after the failure: 0640 must still be there along with the old text.
        chmod(DeviceTree::path(File::users_file).c_str(), 0640);
      },
      [&]() -> std::string {
        wssecurity_uh_init();
        // The capture starts after init, so that the single message demanded below can only come
        // from the persist.
        LogCapture log;
        Request carol = borrowed_request({{"carol", "c", 2}});
        const gint result = wssecurity_uh_write_users_to_files(WSSECURITY_UH_CHANGE_CREATE, carol.get());
        if (result != WSSECURITY_UH_ERROR_WRITE_FAILED) return "answered " + std::to_string(result);
        if (DeviceTree::read(File::users_file) != kUsersFile) return "the old file changed";
        if (DeviceTree::mode(File::users_file) != 0640) return "the old file lost its mode";
        const std::string directory = std::filesystem::path(path).parent_path();
        // The filler is the file that uses up the disk's room, so it belongs to the directory for
        // now. Any other name would be a temporary file that the failed write did not remove.
        if (std::string extra = left_behind(directory, {"ws_users", "filler"}); !extra.empty())
          return "left behind: " + extra;
        // The host hears of the change before the file is written, so it has its one call even
        // though the write then fails. DigestFails below covers the reverse, a host that refuses
        // and so stops the write.
        if (host_standin::digest_calls().size() != 1) return "the host was not told once";
        if (std::string problem = expect_one_message_starting(log, "Failed to write to " + path + ": ");
            !problem.empty())
          return problem;
        if (wssecurity_uh_get_user_level("carol") != 2) return "the table lost the change";
        // Room again: the next persist of anything writes the whole table, carol included.
        std::filesystem::remove(directory + "/filler");
        // The request names no user, so this persist adds nothing of its own. If carol is in the
        // file afterwards, she came from the table, where the failed persist had left her.
        Request nothing = borrowed_request({});
        if (wssecurity_uh_write_users_to_files(WSSECURITY_UH_CHANGE_SET, nothing.get()) != WSSECURITY_UH_OK)
          return "the persist after the disk had room failed";
        UsersSnapshot expected = kUsers;
        expected["carol"] = {"c", 2};
        if (users_in_file() != expected) return "the file after the disk had room lacks the change";
        return "";
      });
}

TEST_F(FullDisk, UrlPolicyWriteLogsKeepsTheOldFileAndStillTellsTheHost) {
  // The users file and the current policy are in /etc/ws/security, away from the directory that is
  // full. Reading the input works as usual, and only the write of the URL policy runs out of room.
  DeviceTree::write(File::users_file, kUsersFile);
  DeviceTree::write(File::current_policy, media_policy("e"));
  const std::string path = DeviceTree::path(File::url_policy);
  // The user "old" is in no users file here, so this text cannot be mistaken for a freshly
  // generated one, which names alice.
  const std::string old_file = "[http/onvif-cgi/jpg/image.cgi]\nusers=old;\n";
  run(
      "/var/run/wsd",
      [&] {
        DeviceTree::write(File::url_policy, old_file);
        chmod(path.c_str(), 0644);
      },
      [&]() -> std::string {
        wssecurity_uh_init();
        LogCapture log;
        wssecurity_uh_init_url_policy();
        // The count runs on through the test: it must be 1 after the failed write and 2 after the
        // one that succeeds, so the host is told once for each, whether or not there is a new file
        // to read.
        if (host_standin::rtsp_read_config_calls() != 1) return "the host was not told";
        if (DeviceTree::read(File::url_policy) != old_file) return "the old file changed";
        if (DeviceTree::mode(File::url_policy) != 0644) return "the old file lost its mode";
        const std::string directory = std::filesystem::path(path).parent_path();
        if (std::string extra = left_behind(directory, {"url_policy", "filler"}); !extra.empty())
          return "left behind: " + extra;
        if (std::string problem = expect_one_message_starting(log, "Failed to save file " + path + ": ");
            !problem.empty())
          return problem;
        std::filesystem::remove(directory + "/filler");
        wssecurity_uh_init_url_policy();
        if (host_standin::rtsp_read_config_calls() != 2) return "the host was not told the second time";
        if (DeviceTree::read(File::url_policy).find("users=alice;") == std::string::npos)
          return "the file after the disk had room lacks the users";
        return "";
      });
}

// Whoever may write in a file's directory can put a hard link to another file at its
// name, before a write that then fails: the mode the library repairs after a failed
// write is never given to a file of more names.
struct LinkedNameCase {
  // `directory` must be the one that holds `file`, or the write would not meet the full disk.
  // `write` returns nothing: the case is judged by the other file's mode and text and by the log,
  // not by the library's answer.
  const char *label;
  const char *directory;
  File file;
  void (*write)();
};

class FullDiskLinkedName : public FullDisk, public ::testing::WithParamInterface<LinkedNameCase> {};

TEST_P(FullDiskLinkedName, AFailedWriteChangesNoModeOfAFileOfMoreNames) {
  const LinkedNameCase &row = GetParam();
  DeviceTree::write(File::users_file, kUsersFile);
  const std::string path = DeviceTree::path(row.file);
  // The other file has to be in the same directory as the name under test, because a hard link
  // cannot cross from one file system to another.
  const std::string other = std::filesystem::path(path).parent_path() / "other";
  run(
      row.directory,
      [&] {
        write_file(other, "another file\n");
        // Both names lead to one inode, so a chmod through the library's path would show on
        // `other`. A mode of 0600 makes a repair to a wider mode visible.
        chmod(other.c_str(), 0600);
        std::filesystem::create_hard_link(other, path);
      },
      [&]() -> std::string {
        LogCapture log;
        wssecurity_uh_init();
        row.write();
        if (file_mode(other) != 0600) return "the other file got mode " + std::to_string(file_mode(other));
        if (read_file(other) != "another file\n") return "the other file changed";
        // The capture begins before init, which for the users file case reads "another file" as
        // its users, so other messages may be present. Only the refusal to change the mode is
        // counted, and it must appear exactly once.
        const auto texts = log.texts();
        if (std::count(texts.begin(), texts.end(), "Failed to chmod file " + path) != 1)
          return "logged " + testing::PrintToString(texts);
        return "";
      });
}

INSTANTIATE_TEST_SUITE_P(
    Files, FullDiskLinkedName,
    ::testing::Values(LinkedNameCase{"UsersFile", "/etc/ws/security", File::users_file,
                                     [] {
                                       Request carol = borrowed_request({{"carol", "c", 2}});
                                       wssecurity_uh_write_users_to_files(WSSECURITY_UH_CHANGE_CREATE, carol.get());
                                     }},
                      LinkedNameCase{"UrlPolicy", "/var/run/wsd", File::url_policy, wssecurity_uh_init_url_policy}),
    [](const auto &info) { return std::string(info.param.label); });

// The security directory's sync fails after a write's rename (a file system of the test's
// own that answers EIO). The new file is what every reader sees and what the next start
// loads, so the write counts as done: the table in force, what the policy transfer hands
// out and what the next init loads agree, and the uncertainty about a power cut is logged.
class FailedDirectorySync : public DeviceTest {
 protected:
  void SetUp() override { host_standin::set_parameter(kRootParameter, "yes"); }

  // The files are written in `prepare`, so that they lie in the directory whose sync fails. The
  // bodies have no use for the function that reports what the file system saw: they judge by
  // answers, log and reloaded state.
  void run(const std::function<std::string()> &body) {
    const std::string directory = tree_.root() + "/etc/ws/security";
    const ChildOutcome outcome = on_fuse_directory(
        directory, FuseFaults{true, false, 0},
        [] {
          DeviceTree::write(File::users_file, kUsersFile);
          DeviceTree::write(File::current_policy, media_policy("e"));
        },
        [&](const std::function<FuseSeen()> &) { return body(); });
    if (outcome.skipped) GTEST_SKIP() << outcome.failure;
    EXPECT_EQ(outcome.failure, "");
  }

  // "" when the log holds exactly the one warning about `path`'s directory.
  static std::string expect_unsynced_warning(const LogCapture &log, const std::string &path) {
    const std::string expected = "Wrote " + path + ", but fsync() of its directory failed: " + g_strerror(EIO) +
                                 "; a power cut may still bring back the file it replaced";
    // The whole log is compared with a list of one text, so an additional message fails the check
    // as much as a missing one. Callers create the capture after init for that reason.
    return log.texts() == std::vector<std::string>{expected} ? "" : "logged " + testing::PrintToString(log.texts());
  }
};

TEST_F(FailedDirectorySync, APolicyUploadIsInForceHandedOutAndLoadedNext) {
  // The default policy and the current one both say "e", that is 14. The upload says "f", so a
  // level of 15 can come from nowhere but the upload, and a silent fall back to the defaults would
  // show as 14.
  DeviceTree::write(File::default_policy, media_policy("e"));
  run([]() -> std::string {
    wssecurity_uh_init();
    const GUniquePtr<gchar> upload(wssecurity_uh_base64_encode(media_policy("f").c_str()));
    LogCapture log;
    const gint result = wssecurity_uh_set_access_policy(upload.get());
    if (result != WSSECURITY_UH_OK) return "answered " + std::to_string(result);
    if (std::string problem = expect_unsynced_warning(log, DeviceTree::path(File::current_policy)); !problem.empty())
      return problem;
    if (wssecurity_uh_get_operation_level("trt:GetStreamUri") != 15) return "the upload is not in force";
    GUniquePtr<gchar> handed_out;
    if (wssecurity_uh_get_access_policy(wsuh::out(handed_out)) != WSSECURITY_UH_OK) return "get failed";
    const GUniquePtr<gchar> decoded(wssecurity_uh_base64_decode(handed_out.get()));
    if (std::string(decoded.get()).find("GetStreamUri=f\n") == std::string::npos)
      return "get hands out " + std::string(decoded.get());
    // Cleanup drops the policy held in memory, so the level read after the next init must have
    // come from the file on disk.
    wssecurity_uh_cleanup();
    wssecurity_uh_init();
    if (wssecurity_uh_get_operation_level("trt:GetStreamUri") != 15) return "the next start loads another policy";
    return "";
  });
}

TEST_F(FailedDirectorySync, APersistedUserChangeIsInTheTableAndLoadedNext) {
  run([]() -> std::string {
    wssecurity_uh_init();
    Request carol = borrowed_request({{"carol", "c", 2}});
    LogCapture log;
    const gint result = wssecurity_uh_write_users_to_files(WSSECURITY_UH_CHANGE_CREATE, carol.get());
    if (result != WSSECURITY_UH_OK) return "answered " + std::to_string(result);
    if (std::string problem = expect_unsynced_warning(log, DeviceTree::path(File::users_file)); !problem.empty())
      return problem;
    UsersSnapshot expected = kUsers;
    expected["carol"] = {"c", 2};
    // The table is compared before users_in_file(), which reloads it from disk. In the other order
    // a change missing from memory would go unnoticed.
    if (stored_users() != expected) return "the table lacks the change";
    if (users_in_file() != expected) return "the next start loads other users";
    return "";
  });
}

// A policy file that is there but cannot be read: a directory or a link to itself in
// its place.
enum class CurrentFile { defaults, kept, still_unreadable };

struct UnreadableCase {
  const char *label;
  bool default_unreadable;
  bool current_unreadable;
  guint64 stream_level;  // in force after init; 0: no policy
  CurrentFile current_file;
};

// Either way reading fails whoever runs the test: a link to itself ends in ELOOP and a directory
// cannot be read as a file. Taking away permission bits would not do, since root reads past them.
void make_unreadable(const std::string &path, bool as_link) {
  if (as_link)
    std::filesystem::create_symlink(path, path);
  else
    std::filesystem::create_directory(path);
}

class UnreadablePolicy : public DeviceTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    host_standin::set_parameter(kRootParameter, "yes");
    DeviceTree::write(File::users_file, kUsersFile);
  }
};

TEST_P(UnreadablePolicy, FilesAtInitAreLoggedAndTheOtherFileServes) {
  const bool as_link = GetParam();
  const std::string default_path = DeviceTree::path(File::default_policy);
  const std::string current_path = DeviceTree::path(File::current_policy);
  // The default file says "e" and the current one "6" wherever they are readable. So 0xe means the
  // defaults took over, 0x6 that the current file served despite a broken default, and 0 that
  // neither could be loaded.
  const UnreadableCase cases[] = {
      // Broken like a missing one: the defaults take its place, on disk where a file can
      // go (a link is replaced, a directory stays).
      {"current", false, true, 0xe, as_link ? CurrentFile::defaults : CurrentFile::still_unreadable},
      {"default", true, false, 0x6, CurrentFile::kept},
      {"both", true, true, 0, CurrentFile::still_unreadable},
  };
  for (const UnreadableCase &c : cases) {
    SCOPED_TRACE(c.label);
    // The three cases share one device tree. Cleanup drops the policy the previous case loaded,
    // and remove_all takes away a file, a directory or a link alike, without following the link
    // and without failing if nothing is there.
    wssecurity_uh_cleanup();
    std::filesystem::remove_all(default_path);
    std::filesystem::remove_all(current_path);
    if (c.default_unreadable)
      make_unreadable(default_path, as_link);
    else
      DeviceTree::write(File::default_policy, media_policy("e"));
    if (c.current_unreadable)
      make_unreadable(current_path, as_link);
    else
      DeviceTree::write(File::current_policy, media_policy("6"));

    LogCapture log;
    wssecurity_uh_init();
    std::vector<std::string> unloadable;
    // "Failed to load file " is 20 characters long, so the path starts at offset 20 and ends
    // before the next colon: "Failed to load file /a/b: reason" yields "/a/b". This relies on the
    // tree's paths having no colon.
    for (const std::string &text : log.texts())
      if (text.rfind("Failed to load file ", 0) == 0) unloadable.push_back(text.substr(20, text.find(':', 20) - 20));
    std::vector<std::string> expected;
    // The vectors are compared in order, so this also fixes the sequence in which init reports the
    // files: the default policy first, then the current one.
    if (c.default_unreadable) expected.push_back(default_path);
    if (c.current_unreadable) expected.push_back(current_path);
    EXPECT_EQ(unloadable, expected);
    EXPECT_EQ(log.messages().size(), expected.size()) << testing::PrintToString(log.messages());

    // Init's messages are dropped here, so that the two counted for the "both" case belong to the
    // lookup: one for the file tried again, then the warning about the operation.
    log.clear();
    EXPECT_EQ(wssecurity_uh_get_operation_level("trt:GetStreamUri"), c.stream_level);
    if (c.stream_level == 0) {
      // No policy: every lookup tries the file again, then refuses.
      ASSERT_EQ(log.messages().size(), 2u);
      EXPECT_EQ(log.messages()[1], warning("Operation \"GetStreamUri\" missing from access policy file"));
    }
    switch (c.current_file) {
      case CurrentFile::defaults: {
        // is_symlink() looks at the name itself and does not follow it, so this proves that the
        // link was replaced by a real file.
        EXPECT_FALSE(std::filesystem::is_symlink(current_path));
        GUniquePtr<GHashTable> written(wssecurity_uh_load_policy_file(current_path.c_str()));
        ASSERT_TRUE(written);
        EXPECT_EQ(static_cast<const wssecurity_uh_access_rule *>(
                      g_hash_table_lookup(written.get(), "trt:GetStreamUri"))->levels, 0xeu);
        break;
      }
      case CurrentFile::kept:
        EXPECT_EQ(DeviceTree::read(File::current_policy), media_policy("6"));
        break;
      case CurrentFile::still_unreadable:
        EXPECT_TRUE(as_link ? std::filesystem::is_symlink(current_path) : std::filesystem::is_directory(current_path));
        break;
    }
    EXPECT_EQ(left_behind(std::filesystem::path(current_path).parent_path(), {"ws_users", "access_policy"}), "");
  }
}

INSTANTIATE_TEST_SUITE_P(InPlaceOfTheFile, UnreadablePolicy, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "LinkToItself" : "Directory"; });

// `method` is the D-Bus method the service must receive for `operation`. `after` is the table once
// the retry has succeeded; after the killed attempt it must still equal kUsers.
struct KilledCase {
  const char *label;
  gint (*operation)(GHashTable *);
  UserSpec user;
  const char *method;
  UsersSnapshot after;
};

void PrintTo(const KilledCase &row, std::ostream *os) { *os << row.label; }

class ServiceKilled : public DeviceTest, public ::testing::WithParamInterface<KilledCase> {
 protected:
  void SetUp() override {
    host_standin::set_parameter(kRootParameter, "yes");
    DeviceTree::write(File::default_policy, media_policy("e"));
    DeviceTree::write(File::current_policy, media_policy("e"));
    // These are the entries of kUsers, which the test compares with after the failed change. The
    // two lists must stay the same.
    load_users({{"alice", "a", 8}, {"bob", "b", 4}});
  }
  PrivateBus bus_;
};

TEST_P(ServiceKilled, WhileTheChangeWaitsAnswers1ChangesNothingAndARetryAppliesOnce) {
  const KilledCase &param = GetParam();
  // Loading the users and policies may already have made the host reread its configuration, so the
  // test compares with this starting count and not with zero.
  const int rereads = host_standin::rtsp_read_config_calls();
  // The delay keeps the service from answering before it is killed, so the change is certain to be
  // waiting at that moment.
  DistributionService dying(bus_, {.delay_ms = 30000});
  // -1 is not an answer the test expects, so a change that never stored its result would fail the
  // check. Both `result` and `capture` are written by the thread and read only after join().
  std::atomic<gint> result{-1};
  SyslogCapture capture;
  {
    Watchdog watchdog(30s, "the change to a killed service");
    std::thread change([&] {
      capture = capture_syslog([&] { result = param.operation(new_request({param.user})); });
    });
    // The change holds the users lock until it has its answer: ask only the service.
    for (int i = 0; i < 1000 && dying.calls().empty(); ++i) std::this_thread::sleep_for(10ms);
    dying.kill_now();
    change.join();
  }
  EXPECT_EQ(result, WSSECURITY_UH_ERROR);
  EXPECT_EQ(stored_users(), kUsers);
  EXPECT_EQ(host_standin::rtsp_read_config_calls(), rereads);  // no URL policy regenerated
  EXPECT_TRUE(host_standin::digest_calls().empty());
  ASSERT_EQ(dying.calls().size(), 1u);  // sent once, not retried
  EXPECT_EQ(dying.calls()[0].method, param.method);
  if (capture.available) {
    ASSERT_EQ(capture.messages.size(), 1u);
    EXPECT_EQ(capture.messages[0].text.rfind("Panic: User distribution failed (g_dbus_proxy_call_sync): ", 0), 0u)
        << capture.messages[0].text;
  }

  DistributionService successor(bus_);
  // A new request is built for each attempt, because the operation frees the one it is given, also
  // when the change fails. The persist function is different: it borrows its request, and the test
  // keeps ownership.
  EXPECT_EQ(param.operation(new_request({param.user})), WSSECURITY_UH_OK);
  EXPECT_EQ(stored_users(), param.after);
  ASSERT_EQ(successor.calls().size(), 1u);
  EXPECT_EQ(successor.calls()[0].method, param.method);
}

// The level in a request is not always the number stored: alice asks for 1 and the table holds 4,
// while carol's 2 is stored as 2. Delete passes no password.
INSTANTIATE_TEST_SUITE_P(
    Changes, ServiceKilled,
    ::testing::Values(
        KilledCase{"Create", wssecurity_uh_create_users, {"carol", "c", 2}, "AddDistrUser",
                   {{"alice", {"a", 8}}, {"bob", {"b", 4}}, {"carol", {"c", 2}}}},
        KilledCase{"Set", wssecurity_uh_set_users, {"alice", "new", 1}, "ModifyDistrUser",
                   {{"alice", {"new", 4}}, {"bob", {"b", 4}}}},
        KilledCase{"Delete", wssecurity_uh_delete_users, {"alice", nullptr, 5}, "RemoveDistrUser",
                   {{"bob", {"b", 4}}}}),
    [](const auto &info) { return std::string(info.param.label); });

// The create case is in tests/distribution (DigestFailureKeepsTheFile).
struct DigestCase {
  const char *label;
  gint change;
  UserSpec user;
  UsersSnapshot after;
};

void PrintTo(const DigestCase &row, std::ostream *os) { *os << row.label; }

class DigestFails : public DeviceTest, public ::testing::WithParamInterface<DigestCase> {
 protected:
  void SetUp() override {
    DeviceTree::write(File::users_file, kUsersFile);
    chmod(DeviceTree::path(File::users_file).c_str(), 0640);
    wssecurity_uh_init();
  }
};

TEST_P(DigestFails, NothingIsWrittenTheTableKeepsTheChangeAndTheNextPersistWritesIt) {
  const DigestCase &param = GetParam();
  // With the digest failing, the answer is the general error and not the write error that a full
  // disk gives, since the file is never reached. The table takes the change all the same.
  host_standin::set_digest_result(-1);
  Request request = borrowed_request({param.user});
  LogCapture log;
  EXPECT_EQ(wssecurity_uh_write_users_to_files(param.change, request.get()), WSSECURITY_UH_ERROR);
  EXPECT_EQ(host_standin::digest_calls().size(), 1u);
  EXPECT_EQ(DeviceTree::read(File::users_file), kUsersFile);
  EXPECT_EQ(DeviceTree::mode(File::users_file), 0640u);
  EXPECT_EQ(left_behind(std::filesystem::path(DeviceTree::path(File::users_file)).parent_path(), {"ws_users"}), "");
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(stored_users(), param.after);

  host_standin::set_digest_result(0);
  // As on the full disk, an empty request carries no change of its own, so the file can only get
  // the earlier one from the table. users_in_file() then reloads it to prove that it reached the
  // disk.
  Request nothing = borrowed_request({});
  EXPECT_EQ(wssecurity_uh_write_users_to_files(WSSECURITY_UH_CHANGE_SET, nothing.get()), WSSECURITY_UH_OK);
  EXPECT_EQ(users_in_file(), param.after);
}

INSTANTIATE_TEST_SUITE_P(Changes, DigestFails,
                         ::testing::Values(DigestCase{"Set", WSSECURITY_UH_CHANGE_SET, {"alice", "new", 2},
                                                      {{"alice", {"new", 2}}, {"bob", {"b", 4}}}},
                                           DigestCase{"Delete", WSSECURITY_UH_CHANGE_DELETE, {"alice", nullptr, 5},
                                                      {{"bob", {"b", 4}}}}),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace
}  // namespace wsuh::test
