// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include <wssecurity_uh.h>

#include "tests/distribution/requests.h"
#include "tests/support/dbus_bus.h"
#include "tests/support/eventually.h"
#include "tests/support/device_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/syslog_capture.h"
#include "tools/host-standin/host_standin.h"
#include "users/user_store.h"

namespace wsuh::test {
namespace {

using ::wsuh::test::PrintTo;

using File = DevicePath;
constexpr char kUsersFile[] = "#Version 1.0\nalice:a:8\nbob:b:4\n";

// The users a users file gives back when loaded.
UsersSnapshot users_in_file() {
  // Loading replaces the whole table, so changes that were held only in memory are gone after this
  // call.
  wssecurity_uh_init();
  return stored_users();
}

// Base of the tests that need a working service; each test starts with alice and bob stored and no
// change sent.
class FileInterfaceTest : public DeviceTest {
 protected:
  void SetUp() override {
    // The file has to be in place before the init below, which fills the table from it.
    DeviceTree::write(File::users_file, kUsersFile);
    wssecurity_uh_init();
  }
  // The table that kUsersFile loads as; the two must be changed together.
  static UsersSnapshot initial() { return {{"alice", {"a", 8}}, {"bob", {"b", 4}}}; }

  void restart_service(ServiceOptions options) {
    // The old service goes away before its successor starts on the same bus. Its recorded calls go
    // with it, so calls() then reports only what the new service received.
    service_.reset();
    service_.emplace(bus_, options);
  }

  PrivateBus bus_;
  // Declared after bus_, so the service is built on a live bus and destroyed before it. The
  // optional lets a test swap in a service with other options.
  std::optional<DistributionService> service_{std::in_place, bus_};
};

// One kind of change: the bus method it must reach the service as, and the whole table expected
// afterwards, untouched users included.
struct SendCase {
  const char *label;
  gint change;
  UserSpec user;
  const char *method;
  UsersSnapshot after;
};

class SendTest : public FileInterfaceTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendTest, DistributesThenApplies) {
  const SendCase &param = GetParam();
  Request users = borrowed_request({param.user});
  ASSERT_EQ(file_interface_send_users_to_files(param.change, users.get()), WSSECURITY_UH_OK);
  const auto calls = service_->calls();
  // Stops the test when there is no call, as the next line indexes the first one.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, param.method);
  users.reset();  // the users table keeps copies
  EXPECT_EQ(stored_users(), param.after);
  // Sending neither tells the host nor writes the file.
  EXPECT_TRUE(host_standin::digest_calls().empty());
  EXPECT_EQ(DeviceTree::read(File::users_file), kUsersFile);
}

// Set takes alice from a/8 to new/2 and must leave bob at b/4. Delete carries no password and
// level 5, since only the name matters there.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SendTest,
    ::testing::Values(SendCase{"Create",
                               WSSECURITY_UH_CHANGE_CREATE,
                               {"carol", "c", 2},
                               "AddDistrUser",
                               {{"alice", {"a", 8}}, {"bob", {"b", 4}}, {"carol", {"c", 2}}}},
                      SendCase{"Set",
                               WSSECURITY_UH_CHANGE_SET,
                               {"alice", "new", 2},
                               "ModifyDistrUser",
                               {{"alice", {"new", 2}}, {"bob", {"b", 4}}}},
                      SendCase{"Delete",
                               WSSECURITY_UH_CHANGE_DELETE,
                               {"alice", nullptr, 5},
                               "RemoveDistrUser",
                               {{"bob", {"b", 4}}}}),
    [](const auto &info) { return std::string(info.param.label); });

// This layer does not refuse an empty request: the service gets one call with no users. The public
// wssecurity_uh_delete_users answers USER_NOT_FOUND for the same request and never calls the
// service.
TEST_F(FileInterfaceTest, SendWithAnEmptyTableStillCallsTheService) {
  Request users = borrowed_request({});
  EXPECT_EQ(file_interface_send_users_to_files(WSSECURITY_UH_CHANGE_DELETE, users.get()),
            WSSECURITY_UH_OK);
  const auto calls = service_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].users.empty());
  EXPECT_EQ(stored_users(), initial());
}

// The table is changed only after the service has accepted, so a refusal leaves alice and bob as
// loaded and carol absent.
TEST_F(FileInterfaceTest, SendThatTheServiceRefusesChangesNothing) {
  restart_service({.fail = true});
  Request users = borrowed_request({{"carol", "c", 2}});
  EXPECT_EQ(syslog_caught([&] {
              return file_interface_send_users_to_files(WSSECURITY_UH_CHANGE_CREATE, users.get());
            }),
            WSSECURITY_UH_ERROR);
  EXPECT_EQ(stored_users(), initial());
}

TEST_F(FileInterfaceTest, SendHoldsTheUsersLockAcrossTheExchange) {
  // The delay keeps the exchange open long enough for the main thread to try a read in the middle
  // of it.
  restart_service({.delay_ms = 300});
  Request users = borrowed_request({{"carol", "c", 2}});
  // The send blocks until the service answers, so it needs its own thread. It borrows users, which
  // therefore has to outlive the join.
  std::thread sender(
      [&] { file_interface_send_users_to_files(WSSECURITY_UH_CHANGE_CREATE, users.get()); });
  const bool sent = eventually([&] { return !service_->calls().empty(); });
  // Not an ASSERT: returning here would destroy a thread that is still joinable, which terminates
  // the program.
  EXPECT_TRUE(sent) << "the change never reached the service";
  // The exchange is under way: a reader can only get in once the change is applied.
  if (sent) {
    // Two stored users plus carol make 3. Were the lock dropped during the exchange, this read
    // could get in early and see 2.
    EXPECT_EQ(wssecurity_uh_get_users_size(), 3u);
  }
  sender.join();
}

// A record without a name names no user: every change passes over it, and neither the
// host's list nor the users file has it.
TEST_F(FileInterfaceTest, ARecordWithoutANameIsPassedOver) {
  // The list column is the decoded text the host receives: "name:password " for create and set,
  // "name " for delete, with the trailing space kept.
  const struct {
    const char *label;
    gint change;
    UserSpec named;
    const char *list;
    UsersSnapshot after;
  } cases[] = {
      {"create", WSSECURITY_UH_CHANGE_CREATE, {"carol", "c", 2}, "carol:c ",
       {{"alice", {"a", 8}}, {"bob", {"b", 4}}, {"carol", {"c", 2}}}},
      {"set", WSSECURITY_UH_CHANGE_SET, {"alice", "a2", 2}, "alice:a2 ", {{"alice", {"a2", 2}}, {"bob", {"b", 4}}}},
      {"delete", WSSECURITY_UH_CHANGE_DELETE, {"bob", nullptr, 5}, "bob ", {{"alice", {"a", 8}}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // Every round starts from the same file, a reloaded table and an empty host record. Without
    // this, carol from the first round would show up in the later snapshots and the digest count
    // would grow past 1.
    DeviceTree::write(File::users_file, kUsersFile);
    wssecurity_uh_init();
    host_standin::reset();
    // The nameless record has a password and a valid level, so a missing name is the only reason
    // to pass over it.
    Request users = borrowed_request({{nullptr, "nameless", 8}, c.named});
    EXPECT_EQ(wssecurity_uh_write_users_to_files(c.change, users.get()), WSSECURITY_UH_OK);
    const auto calls = host_standin::digest_calls();
    ASSERT_EQ(calls.size(), 1u);
    // The decoded list may be absent, so it is tested before it is dereferenced below.
    ASSERT_TRUE(calls[0].decoded_user_list);
    EXPECT_EQ(*calls[0].decoded_user_list, c.list);
    EXPECT_EQ(users_in_file(), c.after);
  }
}

// After a cleanup there is no users table to write the file from: persisting answers 1,
// through either entry, tells the host nothing and leaves the file as it was.
TEST_F(FileInterfaceTest, PersistingAfterACleanupAnswers1AndLeavesTheFile) {
  wssecurity_uh_cleanup();
  Request carol = borrowed_request({{"carol", "c", 2}});
  EXPECT_EQ(wssecurity_uh_write_users_to_files(WSSECURITY_UH_CHANGE_CREATE, carol.get()), WSSECURITY_UH_ERROR);
  EXPECT_EQ(file_interface_write_users_to_files(WSSECURITY_UH_CHANGE_CREATE, carol.get()), WSSECURITY_UH_ERROR);
  EXPECT_TRUE(host_standin::digest_calls().empty());
  // Read as raw text, because users_in_file would run init again and so rebuild the table that the
  // cleanup removed.
  EXPECT_EQ(DeviceTree::read(File::users_file), kUsersFile);
}

// Stands outside the fixture, which would open a private bus; here the device tree, the load and
// the final cleanup are done by hand.
TEST(FileInterfaceUnreachableTest, SendWithoutABusChangesNothing) {
  DeviceTree tree;
  DeviceTree::write(File::users_file, kUsersFile);
  wssecurity_uh_init();
  // Has to be alive during the send, which is what makes the exchange fail.
  const UnreachableBus no_bus;
  Request users = borrowed_request({{"alice", nullptr, 5}});
  EXPECT_EQ(syslog_caught([&] {
              return file_interface_send_users_to_files(WSSECURITY_UH_CHANGE_DELETE, users.get());
            }),
            WSSECURITY_UH_ERROR);
  // Level 8 comes from the loaded file, so the delete never reached the table.
  EXPECT_EQ(wssecurity_uh_get_user_level("alice"), 8);
  wssecurity_uh_cleanup();
}

// Apply: the user store's own step, run under the users lock.
void apply(gint change, std::initializer_list<UserSpec> users) {
  Request request = borrowed_request(users);
  // Declared after the request, so the lock is released before the request's records are freed.
  UsersLock lock;
  wssecurity_uh_apply_user_changes(change, request.get());
}

// Apply does not look for clashes: a create over a stored name overwrites both fields, here a/8
// with new/2. The clash is answered earlier, by wssecurity_uh_create_users.
TEST_F(FileInterfaceTest, CreateOfAStoredNameReplacesTheWholeRecord) {
  apply(WSSECURITY_UH_CHANGE_CREATE, {{"alice", "new", 2}});
  EXPECT_EQ(stored_users(), (UsersSnapshot{{"alice", {"new", 2}}, {"bob", {"b", 4}}}));
}

// An unknown name is passed over without stopping the rest. The two records may be visited in
// either order, and bob must become b2/8 in both.
TEST_F(FileInterfaceTest, SetSkipsNamesThatAreNotStored) {
  apply(WSSECURITY_UH_CHANGE_SET, {{"nobody", "x", 8}, {"bob", "b2", 8}});
  EXPECT_EQ(stored_users(), (UsersSnapshot{{"alice", {"a", 8}}, {"bob", {"b2", 8}}}));
}

// Here an unknown name is simply passed over, while wssecurity_uh_delete_users refuses the whole
// request for it.
TEST_F(FileInterfaceTest, DeleteOfANameThatIsNotStoredChangesNothing) {
  apply(WSSECURITY_UH_CHANGE_DELETE, {{"nobody", nullptr, 5}});
  EXPECT_EQ(stored_users(), initial());
}

struct ApplyCase {
  const char *label;
  gint change;
  std::vector<UserSpec> users;
};

// Checks that applying a change is idempotent: sending applies it once and the host's persist call
// applies it again, so the second time must alter nothing.
class ApplyTwiceTest : public FileInterfaceTest, public ::testing::WithParamInterface<ApplyCase> {};

TEST_P(ApplyTwiceTest, LeavesTheTableAsApplyingOnce) {
  // Repeats the steps of apply() because the case holds a vector, which an initializer list
  // parameter cannot take. Each run builds fresh records, so the second cannot lean on the first
  // one's.
  const auto apply_request = [&] {
    Request request = borrowed_request(GetParam().users);
    UsersLock lock;
    wssecurity_uh_apply_user_changes(GetParam().change, request.get());
  };
  apply_request();
  const UsersSnapshot once = stored_users();
  apply_request();
  EXPECT_EQ(stored_users(), once);
  // Without this the test would also pass if applying did nothing at all.
  EXPECT_NE(once, initial());
}

// The create row mixes a new name with a stored one. In the first run carol is added and alice
// replaced, and in the second run both are replacements.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ApplyTwiceTest,
    ::testing::Values(
        ApplyCase{"Create", WSSECURITY_UH_CHANGE_CREATE, {{"carol", "c", 2}, {"alice", "a2", 4}}},
        ApplyCase{"Set", WSSECURITY_UH_CHANGE_SET, {{"alice", "a2", 2}, {"bob", "b2", 8}}},
        ApplyCase{"Delete", WSSECURITY_UH_CHANGE_DELETE, {{"alice", nullptr, 5}}}),
    [](const auto &info) { return std::string(info.param.label); });

// Persist: the digest, then the whole users table to the file.
struct DigestCase {
  const char *label;
  gint change;
  const char *action;
  // Whether a list entry is "name:password" or the name alone.
  bool with_passwords;
};

class DigestTest : public FileInterfaceTest, public ::testing::WithParamInterface<DigestCase> {};

TEST_P(DigestTest, TellsTheHostOfTheRequestInBase64) {
  const DigestCase &param = GetParam();
  // The passwords hold a colon and a space, the very characters that separate entries. The list
  // carries them unescaped, as in "alice:a:1 bob:b b ". Carol is not stored, so she would betray a
  // write that also applied the request.
  Request users = borrowed_request({{"alice", "a:1", 8}, {"bob", "b b", 4}, {"carol", "c", 2}});
  std::string expected;
  // Records are keyed by address, so their order can differ from run to run. Walking the same
  // unchanged table gives the order the library used.
  for (const auto *user : records(users.get()))
    expected += param.with_passwords ? std::string(user->username) + ":" + user->password + " "
                                     : std::string(user->username) + " ";
  ASSERT_EQ(file_interface_write_users_to_files(param.change, users.get()), WSSECURITY_UH_OK);
  const auto digests = host_standin::digest_calls();
  ASSERT_EQ(digests.size(), 1u);
  EXPECT_EQ(digests[0].action, param.action);
  EXPECT_EQ(digests[0].decoded_user_list, expected);
  // The encoded text includes the space after the last entry. GLib allocates the result, hence the
  // g_free below.
  gchar *base64 =
      g_base64_encode(reinterpret_cast<const guchar *>(expected.data()), expected.size());
  EXPECT_EQ(digests[0].user_list, std::string(base64));
  g_free(base64);
  EXPECT_EQ(digests[0].reserved, 0u);
  // Writing persists what the table holds; it applies nothing itself.
  EXPECT_EQ(users_in_file(), initial());
}

// The delete row sends names only, although the records in its request do have passwords.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DigestTest,
    ::testing::Values(DigestCase{"Create", WSSECURITY_UH_CHANGE_CREATE, "create", true},
                      DigestCase{"Delete", WSSECURITY_UH_CHANGE_DELETE, "delete", false},
                      DigestCase{"Set", WSSECURITY_UH_CHANGE_SET, "set", true}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(FileInterfaceTest, EmptyRequestGivesNoListButTheWholeFile) {
  // With the old file gone, the users read back at the end can only come from this write.
  DeviceTree::remove(File::users_file);
  Request users = borrowed_request({});
  ASSERT_EQ(file_interface_write_users_to_files(WSSECURITY_UH_CHANGE_SET, users.get()),
            WSSECURITY_UH_OK);
  const auto digests = host_standin::digest_calls();
  ASSERT_EQ(digests.size(), 1u);
  EXPECT_EQ(digests[0].action, "set");
  // An empty request gives the host no list at all, which is not the same as an empty text.
  EXPECT_FALSE(digests[0].user_list.has_value());
  EXPECT_EQ(DeviceTree::mode(File::users_file), 0640u);
  EXPECT_EQ(users_in_file(), initial());
}

// The order is apply, digest, file. A digest answer of -1 stops before the file, so carol is then
// in memory and not on disk.
TEST_F(FileInterfaceTest, DigestFailureKeepsTheFile) {
  host_standin::set_digest_result(-1);
  Request users = borrowed_request({{"carol", "c", 2}});
  EXPECT_EQ(wssecurity_uh_write_users_to_files(WSSECURITY_UH_CHANGE_CREATE, users.get()),
            WSSECURITY_UH_ERROR);
  EXPECT_EQ(host_standin::digest_calls().size(), 1u);
  EXPECT_EQ(DeviceTree::read(File::users_file), kUsersFile);
  // The users table has taken the change all the same.
  EXPECT_EQ(wssecurity_uh_get_user_level("carol"), 2);
}

// Another negative answer, here -2, counts as success and the file is written.
TEST_F(FileInterfaceTest, OnlyMinusOneIsADigestFailure) {
  host_standin::set_digest_result(-2);
  Request users = borrowed_request({{"carol", "c", 2}});
  EXPECT_EQ(wssecurity_uh_write_users_to_files(WSSECURITY_UH_CHANGE_CREATE, users.get()),
            WSSECURITY_UH_OK);
  EXPECT_EQ(users_in_file(),
            (UsersSnapshot{{"alice", {"a", 8}}, {"bob", {"b", 4}}, {"carol", {"c", 2}}}));
}

TEST_F(FileInterfaceTest, FailedFileWriteAnswersWriteFailedAfterTheDigest) {
  const std::string file = DeviceTree::path(File::users_file);
  // Removing the directory makes the file impossible to create, while the digest before it still
  // succeeds.
  std::filesystem::remove_all(std::filesystem::path(file).parent_path());
  LogCapture log;
  Request users = borrowed_request({{"carol", "c", 2}});
  EXPECT_EQ(wssecurity_uh_write_users_to_files(WSSECURITY_UH_CHANGE_CREATE, users.get()),
            WSSECURITY_UH_ERROR_WRITE_FAILED);
  EXPECT_EQ(host_standin::digest_calls().size(), 1u);
  EXPECT_EQ(wssecurity_uh_get_user_level("carol"), 2);
  const auto texts = log.texts();
  // The chmod is attempted even though the write failed, so two messages are logged.
  ASSERT_EQ(texts.size(), 2u);
  // Only the start is compared, as the text after the colon is the reason for the failure.
  EXPECT_EQ(texts[0].rfind("Failed to write to " + file + ": ", 0), 0u);
  EXPECT_EQ(texts[1], "Failed to chmod file " + file);
}

// The request names only alice, yet bob is in the new file, because the whole table is written and
// not just the change.
TEST_F(FileInterfaceTest, WriteAppliesAndPersistsTheWholeTable) {
  Request users = borrowed_request({{"alice", nullptr, 5}});
  ASSERT_EQ(wssecurity_uh_write_users_to_files(WSSECURITY_UH_CHANGE_DELETE, users.get()),
            WSSECURITY_UH_OK);
  EXPECT_EQ(DeviceTree::mode(File::users_file), 0640u);
  EXPECT_EQ(users_in_file(), (UsersSnapshot{{"bob", {"b", 4}}}));
}

TEST_F(FileInterfaceTest, ASentChangeReachesTheFileWithTheNextWrite) {
  Request sent = borrowed_request({{"carol", "c", 2}});
  ASSERT_EQ(file_interface_send_users_to_files(WSSECURITY_UH_CHANGE_CREATE, sent.get()),
            WSSECURITY_UH_OK);
  // This request names only bob. Carol gets into the file because the earlier send left her in the
  // table.
  Request written = borrowed_request({{"bob", "b2", 8}});
  ASSERT_EQ(wssecurity_uh_write_users_to_files(WSSECURITY_UH_CHANGE_SET, written.get()),
            WSSECURITY_UH_OK);
  EXPECT_EQ(users_in_file(),
            (UsersSnapshot{{"alice", {"a", 8}}, {"bob", {"b2", 8}}, {"carol", {"c", 2}}}));
}

// A name that is not UTF-8 (a users file written by hand) cannot reach the distribution
// service, so no user change removes it; such a user never logs in, and the host's
// persist road, which does not distribute, removes it for good.
TEST_F(FileInterfaceTest, ANameThatIsNotUtf8IsRemovedThroughThePersistRoad) {
  // The literal is split because a hex escape takes every hex digit that follows, and "d" is one.
  const char *broken = "b\xff" "d";
  DeviceTree::write(File::users_file, std::string(kUsersFile) + broken + ":pw:2\n");
  wssecurity_uh_init();
  EXPECT_EQ(wssecurity_uh_delete_users(new_request({{broken, nullptr, 5}})), WSSECURITY_UH_ERROR_INVALID_ARGUMENT);
  // Alice, bob and the broken name make 3: the refused delete removed nothing.
  EXPECT_EQ(wssecurity_uh_get_users_size(), 3u);
  Request users = borrowed_request({{broken, nullptr, 5}});
  EXPECT_EQ(wssecurity_uh_write_users_to_files(WSSECURITY_UH_CHANGE_DELETE, users.get()), WSSECURITY_UH_OK);
  EXPECT_EQ(users_in_file(), initial());
}

// A kind outside the three changes nothing anywhere: no distribution, no apply, no
// digest, no file write.
class UnknownChangeTest : public FileInterfaceTest, public ::testing::WithParamInterface<gint> {};

TEST_P(UnknownChangeTest, IsRefusedByEveryEntry) {
  // One stored and one new name, so treating the unknown kind as a create, a set or a delete would
  // each leave a visible trace.
  Request users = borrowed_request({{"alice", "x", 2}, {"carol", "c", 2}});
  EXPECT_EQ(file_interface_send_users_to_files(GetParam(), users.get()), WSSECURITY_UH_ERROR);
  EXPECT_EQ(file_interface_write_users_to_files(GetParam(), users.get()), WSSECURITY_UH_ERROR);
  EXPECT_EQ(wssecurity_uh_write_users_to_files(GetParam(), users.get()), WSSECURITY_UH_ERROR);
  EXPECT_TRUE(service_->calls().empty());
  EXPECT_TRUE(host_standin::digest_calls().empty());
  EXPECT_EQ(DeviceTree::read(File::users_file), kUsersFile);
  EXPECT_EQ(stored_users(), initial());
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnknownChangeTest, ::testing::Values(3, -1, 100));

}  // namespace
}  // namespace wsuh::test
