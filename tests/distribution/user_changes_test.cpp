// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include <wssecurity_uh.h>

#include "tests/distribution/requests.h"
#include "tests/support/dbus_bus.h"
#include "tests/support/eventually.h"
#include "tests/support/device_tree.h"
#include "tests/support/syslog_capture.h"
#include "tools/host-standin/host_standin.h"
#include "url_policy/url_policy.h"

namespace wsuh::test {
namespace {

using ::wsuh::test::PrintTo;

using File = DevicePath;
using Operation = gint (*)(GHashTable *);

// Drives the public create, set and delete calls from request to result. A request is checked,
// sent to the distribution service, applied to the users table once the service accepts, and
// followed by a regeneration of the URL policy. The tests stop that path at different stages and
// compare the answer, the service's calls, the table and the host's re-reads. Callers give levels
// 0, 1 and 2, which are stored and sent as 8, 4 and 2. The call takes over its request and frees
// it on success and failure alike, so a request is not used again afterwards.
const std::string kName64(64, 'n');
// One byte over the limit of 64. The case tables keep pointers into these strings, so they have to
// live as long as the tables do.
const std::string kName65(65, 'n');
const std::string kPassword64(64, 'p');
const std::string kPassword65(65, 'p');
// The string constructor can repeat only a single char, while these characters take two or three
// bytes each.
std::string repeated(const char *character, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += character;
  return text;
}
const std::string kTwoByteName64 = repeated("\xc3\xb6", 32);        // 32 characters, 64 bytes
// Far fewer than 64 characters but over 64 bytes, so it is refused only if bytes are counted.
// Three-byte characters cannot give 65: 21 of them make 63 bytes and 22 make 66.
const std::string kThreeByteName66 = repeated("\xe2\x82\xac", 22);  // 22 characters, 66 bytes

// Base of the tests that have a service to talk to, with alice at level 8 and bob at level 4
// stored.
class UserChangesTest : public DeviceTest {
 protected:
  void SetUp() override { load_users({{"alice", "a", 8}, {"bob", "b", 4}}); }

  void restart_service(ServiceOptions options) {
    // The running service is destroyed first, so the two never share the bus and the recorded
    // calls start afresh.
    service_.reset();
    service_.emplace(bus_, options);
  }

  // How many times a regeneration of the URL policy tells the host to re-read it.
  static int rereads_per_regeneration() {
    // Measures the number by running one real regeneration, so the tests need not fix it. The run
    // moves the counter itself, so a caller has to take its own baseline afterwards.
    const int before = host_standin::rtsp_read_config_calls();
    wssecurity_uh_write_url_policy();
    return host_standin::rtsp_read_config_calls() - before;
  }

  PrivateBus bus_;
  // Comes after bus_ so that it is destroyed first, while the bus it runs on still exists.
  std::optional<DistributionService> service_{std::in_place, bus_};
};

// One row of a check table: the users stored beforehand (the numbered users, or alice
// and bob), the request, the answer.
struct CheckCase {
  const char *label;
  Operation operation;
  std::vector<UserSpec> request;
  gint expected;
  // Negative means the default pair alice and bob; 0 or more loads that many numbered users
  // instead.
  int numbered_users = -1;
};

class CheckTest : public UserChangesTest, public ::testing::WithParamInterface<CheckCase> {
 protected:
  // Loads one set of users or the other and never both, so the stored count is exactly what the
  // row says.
  void SetUp() override {
    if (GetParam().numbered_users >= 0)
      load_numbered_users(GetParam().numbered_users);
    else
      UserChangesTest::SetUp();
  }
};

// A refusal by a check must come before any exchange, so the service has then seen nothing and the
// table is unchanged.
TEST_P(CheckTest, AnswersAsTheCheckTableSays) {
  const CheckCase &param = GetParam();
  const UsersSnapshot before = stored_users();
  // The operation frees the new request, so no copy of the pointer is kept.
  EXPECT_EQ(param.operation(new_request(param.request)), param.expected);
  if (param.expected == WSSECURITY_UH_OK) {
    EXPECT_EQ(service_->calls().size(), 1u);
    // A row that expects OK therefore has to change something; setting alice to the values she
    // already has would fail here.
    EXPECT_NE(stored_users(), before);
  } else {
    EXPECT_TRUE(service_->calls().empty());
    EXPECT_EQ(stored_users(), before);
  }
}

constexpr Operation create = wssecurity_uh_create_users;
constexpr Operation set = wssecurity_uh_set_users;
constexpr Operation remove = wssecurity_uh_delete_users;

// The rows also fix the order of the checks. The count comes first: 15 stored plus 6 requested is
// 21, refused as too many although three of the names clash. A clash comes next, before bad
// fields, then the name, the password and the level. So a 65-byte name with level 3 is answered as
// too long. Level 4 is a stored value and not one a caller may pass, and "*" is refused only as
// the whole name.
INSTANTIATE_TEST_SUITE_P(
    Create, CheckTest,
    ::testing::Values(
        CheckCase{"EmptyRequest", create, {}, WSSECURITY_UH_ERROR_MISSING_ARGUMENT},
        CheckCase{"TwentyStoredPlusOne",
                  create,
                  {{"new", "pw", 2}},
                  WSSECURITY_UH_ERROR_TOO_MANY_USERS,
                  20},
        CheckCase{"NineteenStoredPlusOne", create, {{"new", "pw", 2}}, WSSECURITY_UH_OK, 19},
        CheckCase{"FifteenStoredPlusSixClashing",
                  create,
                  {{"user0", "pw", 2},
                   {"user1", "pw", 2},
                   {"user2", "pw", 2},
                   {"n3", "pw", 2},
                   {"n4", "pw", 2},
                   {"n5", "pw", 2}},
                  WSSECURITY_UH_ERROR_TOO_MANY_USERS,
                  15},
        CheckCase{"ClashBeforeInvalidFields",
                  create,
                  {{"alice", "", 3}},
                  WSSECURITY_UH_ERROR_USERNAME_CLASH},
        CheckCase{"EmptyName", create, {{"", "pw", 0}}, WSSECURITY_UH_ERROR_INVALID_ARGUMENT},
        CheckCase{"EmptyNameBeforeMissingPassword",
                  create,
                  {{"", nullptr, 0}},
                  WSSECURITY_UH_ERROR_INVALID_ARGUMENT},
        CheckCase{"NullName", create, {{nullptr, "pw", 0}}, WSSECURITY_UH_ERROR_INVALID_ARGUMENT},
        CheckCase{"NameStar", create, {{"*", "pw", 2}}, WSSECURITY_UH_ERROR_INVALID_ARGUMENT},
        CheckCase{"NameStarAmongValid",
                  create,
                  {{"carol", "pw", 2}, {"*", "pw", 0}},
                  WSSECURITY_UH_ERROR_INVALID_ARGUMENT},
        CheckCase{"NameHoldingStar", create, {{"*x", "pw", 2}}, WSSECURITY_UH_OK},
        CheckCase{"Name64Bytes", create, {{kName64.c_str(), "pw", 0}}, WSSECURITY_UH_OK},
        CheckCase{"Name65Bytes",
                  create,
                  {{kName65.c_str(), "pw", 0}},
                  WSSECURITY_UH_ERROR_USERNAME_TOO_LONG},
        CheckCase{"Name65BytesBeforeLevel",
                  create,
                  {{kName65.c_str(), "pw", 3}},
                  WSSECURITY_UH_ERROR_USERNAME_TOO_LONG},
        CheckCase{"Name64BytesOfTwoByteCharacters",
                  create,
                  {{kTwoByteName64.c_str(), "pw", 1}},
                  WSSECURITY_UH_OK},
        CheckCase{"Name66BytesOfThreeByteCharacters",
                  create,
                  {{kThreeByteName66.c_str(), "pw", 1}},
                  WSSECURITY_UH_ERROR_USERNAME_TOO_LONG},
        CheckCase{
            "NullPassword", create, {{"new", nullptr, 0}}, WSSECURITY_UH_ERROR_PASSWORD_MISSING},
        CheckCase{"EmptyPassword", create, {{"new", "", 0}}, WSSECURITY_UH_ERROR_PASSWORD_MISSING},
        CheckCase{"Password64Bytes", create, {{"new", kPassword64.c_str(), 0}}, WSSECURITY_UH_OK},
        CheckCase{"Password65Bytes",
                  create,
                  {{"new", kPassword65.c_str(), 0}},
                  WSSECURITY_UH_ERROR_PASSWORD_TOO_LONG},
        CheckCase{"LevelAnonymous",
                  create,
                  {{"new", "pw", 3}},
                  WSSECURITY_UH_ERROR_ANONYMOUS_NOT_ALLOWED},
        CheckCase{"LevelUnset", create, {{"new", "pw", 5}}, WSSECURITY_UH_ERROR_INVALID_ARGUMENT},
        CheckCase{"LevelFour", create, {{"new", "pw", 4}}, WSSECURITY_UH_ERROR_INVALID_ARGUMENT},
        CheckCase{
            "LevelNegative", create, {{"new", "pw", -1}}, WSSECURITY_UH_ERROR_INVALID_ARGUMENT}),
    [](const auto &info) { return std::string(info.param.label); });

// The lookup comes before the field checks, so carol with an empty password and level 3 is simply
// not found. A null name is an invalid argument, whereas an empty one is looked up and missed. The
// limit of 20 does not apply, as a set adds nobody.
INSTANTIATE_TEST_SUITE_P(
    Set, CheckTest,
    ::testing::Values(
        CheckCase{"EmptyRequest", set, {}, WSSECURITY_UH_ERROR_USER_NOT_FOUND},
        CheckCase{"NotStoredBeforeInvalidFields",
                  set,
                  {{"carol", "", 3}},
                  WSSECURITY_UH_ERROR_USER_NOT_FOUND},
        CheckCase{"EmptyNameIsNotStored", set, {{"", "pw", 0}}, WSSECURITY_UH_ERROR_USER_NOT_FOUND},
        CheckCase{"NullName", set, {{nullptr, "pw", 0}}, WSSECURITY_UH_ERROR_INVALID_ARGUMENT},
        CheckCase{"Valid", set, {{"alice", "new", 1}}, WSSECURITY_UH_OK},
        CheckCase{"NoLimit", set, {{"user0", "new", 0}}, WSSECURITY_UH_OK, 20},
        CheckCase{
            "NullPassword", set, {{"alice", nullptr, 0}}, WSSECURITY_UH_ERROR_PASSWORD_MISSING},
        CheckCase{"EmptyPassword", set, {{"alice", "", 0}}, WSSECURITY_UH_ERROR_PASSWORD_MISSING},
        CheckCase{"Password64Bytes", set, {{"alice", kPassword64.c_str(), 0}}, WSSECURITY_UH_OK},
        CheckCase{"Password65Bytes",
                  set,
                  {{"alice", kPassword65.c_str(), 0}},
                  WSSECURITY_UH_ERROR_PASSWORD_TOO_LONG},
        CheckCase{
            "LevelAnonymous", set, {{"alice", "pw", 3}}, WSSECURITY_UH_ERROR_ANONYMOUS_NOT_ALLOWED},
        CheckCase{"LevelUnset", set, {{"alice", "pw", 5}}, WSSECURITY_UH_ERROR_INVALID_ARGUMENT},
        CheckCase{
            "LevelNegative", set, {{"alice", "pw", -1}}, WSSECURITY_UH_ERROR_INVALID_ARGUMENT}),
    [](const auto &info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(
    Delete, CheckTest,
    ::testing::Values(
        CheckCase{"EmptyRequest", remove, {}, WSSECURITY_UH_ERROR_USER_NOT_FOUND},
        CheckCase{"NotStored", remove, {{"carol", "pw", 0}}, WSSECURITY_UH_ERROR_USER_NOT_FOUND},
        CheckCase{"NoLimit", remove, {{"user0", nullptr, 0}}, WSSECURITY_UH_OK, 20},
        CheckCase{"NullName", remove, {{nullptr, "pw", 0}}, WSSECURITY_UH_ERROR_USER_NOT_FOUND},
        CheckCase{"OneOfTwoNotStored",
                  remove,
                  {{"alice", nullptr, 5}, {"carol", nullptr, 5}},
                  WSSECURITY_UH_ERROR_USER_NOT_FOUND},
        CheckCase{"LooksAtNothingButTheName", remove, {{"alice", nullptr, 5}}, WSSECURITY_UH_OK}),
    [](const auto &info) { return std::string(info.param.label); });

// The answers match the EmptyRequest rows: create reports a missing argument, while set and delete
// report a user not found.
TEST_F(UserChangesTest, NullRequestIsAnEmptyOne) {
  EXPECT_EQ(wssecurity_uh_create_users(nullptr), WSSECURITY_UH_ERROR_MISSING_ARGUMENT);
  EXPECT_EQ(wssecurity_uh_set_users(nullptr), WSSECURITY_UH_ERROR_USER_NOT_FOUND);
  EXPECT_EQ(wssecurity_uh_delete_users(nullptr), WSSECURITY_UH_ERROR_USER_NOT_FOUND);
  EXPECT_TRUE(service_->calls().empty());
}

// "*" is everyone to every reader of the URL policy. No change may give a user that name;
// one that a users file written by hand (or by an older version) holds can be deleted.
TEST_F(UserChangesTest, NoChangeTakesTheNameStarAndAStoredOneCanStillBeDeleted) {
  // The name gets in through the file, since loading does not refuse it.
  load_users({{"alice", "a", 8}, {"*", "s", 2}});
  EXPECT_EQ(wssecurity_uh_set_users(new_request({{"*", "new", 2}})), WSSECURITY_UH_ERROR_INVALID_ARGUMENT);
  // With "*" stored, the clash is found before the name is judged. When it is not stored, the same
  // create is an invalid argument.
  EXPECT_EQ(wssecurity_uh_create_users(new_request({{"*", "pw", 2}})), WSSECURITY_UH_ERROR_USERNAME_CLASH);
  EXPECT_TRUE(service_->calls().empty());
  ASSERT_EQ(wssecurity_uh_delete_users(new_request({{"*", nullptr, 5}})), WSSECURITY_UH_OK);
  EXPECT_EQ(stored_users(), (UsersSnapshot{{"alice", {"a", 8}}}));
  const auto calls = service_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "RemoveDistrUser");
  // A removal carries two texts for each user, the name and "WS", with no password or level.
  EXPECT_EQ(calls[0].users, (std::vector<std::vector<std::string>>{{"*", "WS"}}));
}

// The limit is inclusive: 19 + 1 = 20 is accepted, and the next create would make 21.
TEST_F(UserChangesTest, NineteenStoredPlusOneMakesTwenty) {
  load_numbered_users(19);
  ASSERT_EQ(wssecurity_uh_create_users(new_request({{"new", "pw", 2}})), WSSECURITY_UH_OK);
  EXPECT_EQ(wssecurity_uh_get_users_size(), 20u);
  EXPECT_EQ(wssecurity_uh_create_users(new_request({{"newer", "pw", 2}})),
            WSSECURITY_UH_ERROR_TOO_MANY_USERS);
}

// One user per accepted level shows the whole mapping: 0 becomes 8, 1 becomes 4 and 2 stays 2. The
// service is sent the mapped numbers as text.
TEST_F(UserChangesTest, CreateStoresAndSendsInternalLevels) {
  ASSERT_EQ(wssecurity_uh_create_users(
                new_request({{"admin", "p0", 0}, {"operator", "p1", 1}, {"viewer", "p2", 2}})),
            WSSECURITY_UH_OK);
  EXPECT_EQ(wssecurity_uh_get_user_level("admin"), 8);
  EXPECT_EQ(wssecurity_uh_get_user_level("operator"), 4);
  EXPECT_EQ(wssecurity_uh_get_user_level("viewer"), 2);
  const auto calls = service_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "AddDistrUser");
  // Indexed by name, because the order of users in the call follows the addresses of the records.
  std::map<std::string, std::vector<std::string>> sent;
  for (const auto &members : calls[0].users) sent[members[0]] = members;
  // Six texts in a fixed order: name, password digest, stored level, two empty ones and "WS".
  EXPECT_EQ(sent["admin"],
            (std::vector<std::string>{"admin", password_digest("p0"), "8", "", "", "WS"}));
  EXPECT_EQ(sent["operator"],
            (std::vector<std::string>{"operator", password_digest("p1"), "4", "", "", "WS"}));
  EXPECT_EQ(sent["viewer"],
            (std::vector<std::string>{"viewer", password_digest("p2"), "2", "", "", "WS"}));
}

// The table keeps the password itself, while the service is sent only its digest.
TEST_F(UserChangesTest, SetReplacesPasswordAndLevel) {
  ASSERT_EQ(wssecurity_uh_set_users(new_request({{"alice", "new", 2}})), WSSECURITY_UH_OK);
  EXPECT_EQ(stored_users(), (UsersSnapshot{{"alice", {"new", 2}}, {"bob", {"b", 4}}}));
  const auto calls = service_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "ModifyDistrUser");
  EXPECT_EQ(calls[0].users.at(0),
            (std::vector<std::string>{"alice", password_digest("new"), "2", "", "", "WS"}));
}

TEST_F(UserChangesTest, DeleteRemovesAndSendsNamesOnly) {
  ASSERT_EQ(
      wssecurity_uh_delete_users(new_request({{"alice", nullptr, 5}, {"bob", "ignored", 99}})),
      WSSECURITY_UH_OK);
  EXPECT_EQ(wssecurity_uh_get_users_size(), 0u);
  const auto calls = service_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "RemoveDistrUser");
  std::vector<std::vector<std::string>> sent = calls[0].users;
  // Sorted because the users may arrive in either order.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::vector<std::string>>{{"alice", "WS"}, {"bob", "WS"}}));
}

// Each request holds two records that fail different checks, and the answer belongs to whichever
// is visited first. That depends on their addresses, so the expected code is worked out from the
// table at run time.
TEST_F(UserChangesTest, FirstFailingRecordInIterationOrderDecides) {
  GHashTable *request = new_request({{"alice", "pw", 0}, {"carol", "pw", 3}});
  // Has to be read before the call, which frees the request and its records.
  const gint expected = std::string(records(request).front()->username) == "alice"
                            ? WSSECURITY_UH_ERROR_USERNAME_CLASH
                            : WSSECURITY_UH_ERROR_ANONYMOUS_NOT_ALLOWED;
  EXPECT_EQ(wssecurity_uh_create_users(request), expected);

  // The first table is already freed, so the pointer can be used for a new one.
  request = new_request({{"nobody", "pw", 0}, {"alice", "", 0}});
  const gint expected_set = std::string(records(request).front()->username) == "nobody"
                                ? WSSECURITY_UH_ERROR_USER_NOT_FOUND
                                : WSSECURITY_UH_ERROR_PASSWORD_MISSING;
  EXPECT_EQ(wssecurity_uh_set_users(request), expected_set);
}

// A successful change lives only in memory and at the service. The file and the host's digest wait
// for wssecurity_uh_write_users_to_files.
TEST_F(UserChangesTest, SuccessLeavesTheUsersFileToThePersistStep) {
  const std::string file = DeviceTree::read(File::users_file);
  ASSERT_EQ(wssecurity_uh_create_users(new_request({{"carol", "c", 2}})), WSSECURITY_UH_OK);
  EXPECT_EQ(DeviceTree::read(File::users_file), file);
  EXPECT_TRUE(host_standin::digest_calls().empty());
}

// A change that would succeed with a willing service, so only the exchange can make it fail.
struct DistributionFailureCase {
  const char *label;
  Operation operation;
  UserSpec user;
};

class DistributionFailureTest : public UserChangesTest,
                                public ::testing::WithParamInterface<DistributionFailureCase> {};

TEST_P(DistributionFailureTest, RefusedByTheServiceChangesNothing) {
  restart_service({.fail = true});
  const UsersSnapshot before = stored_users();
  // Taken before the call, so that equality afterwards shows no regeneration took place.
  const int rereads = host_standin::rtsp_read_config_calls();
  // The capture hands back the operation's answer, so the result can be compared directly.
  EXPECT_EQ(syslog_caught([] { return GetParam().operation(new_request({GetParam().user})); }),
            WSSECURITY_UH_ERROR);
  EXPECT_EQ(stored_users(), before);
  EXPECT_EQ(host_standin::rtsp_read_config_calls(), rereads);  // no URL policy regenerated
}

// No private bus here: once made, GLib's shared system-bus connection would be reused.
class UnreachableBusTest : public DeviceTest,
                           public ::testing::WithParamInterface<DistributionFailureCase> {};

TEST_P(UnreachableBusTest, ChangesNothing) {
  // This fixture is not based on UserChangesTest, so it has to load the same two users itself.
  load_users({{"alice", "a", 8}, {"bob", "b", 4}});
  const UsersSnapshot before = stored_users();
  // Made after the load and kept to the end of the test, so the operation finds no bus to connect
  // to.
  const UnreachableBus no_bus;
  EXPECT_EQ(syslog_caught([] { return GetParam().operation(new_request({GetParam().user})); }),
            WSSECURITY_UH_ERROR);
  EXPECT_EQ(stored_users(), before);
}

// Shared by both suites, so a refusing service and an absent bus face the same three changes. Each
// passes the checks: carol is new and alice is stored.
const auto kFailingChanges =
    ::testing::Values(DistributionFailureCase{"Create", create, {"carol", "c", 2}},
                      DistributionFailureCase{"Set", set, {"alice", "new", 2}},
                      DistributionFailureCase{"Delete", remove, {"alice", nullptr, 5}});
INSTANTIATE_TEST_SUITE_P(Changes, DistributionFailureTest, kFailingChanges,
                         [](const auto &info) { return std::string(info.param.label); });
INSTANTIATE_TEST_SUITE_P(Changes, UnreachableBusTest, kFailingChanges,
                         [](const auto &info) { return std::string(info.param.label); });

// The distribution service takes texts only: a name or password that is not UTF-8 is the
// caller's invalid argument, answered before any exchange and without the emergency
// report of a service that did not answer.
TEST_F(UserChangesTest, TextThatIsNotUtf8IsAnInvalidArgumentAndNeverSent) {
  // The second name holds a byte that UTF-8 never uses. Loading accepts it, which lets the set and
  // delete rows below get past the lookup. The literal is split so that "d" is not read as part of
  // the hex escape.
  load_users({{"alice", "a", 8}, {"b\xff" "d", "pw", 2}});
  const UsersSnapshot before = stored_users();
  struct Case {
    const char *label;
    Operation operation;
    UserSpec user;
  };
  // In these texts \xc3 opens a two-byte character, and "(" cannot be its second byte. The rows
  // put the bad text in the name or in the password.
  const Case cases[] = {
      {"create, name", create, {"c\xc3(l", "pw", 0}},
      {"create, password", create, {"carol", "p\xc3(w", 0}},
      {"set, password", set, {"alice", "p\xc3(w", 0}},
      {"set, stored name", set, {"b\xff" "d", "pw", 0}},
      {"delete, stored name", remove, {"b\xff" "d", nullptr, 5}},
  };
  // The answers are gathered during the capture and judged after it, so the capture covers nothing
  // but the calls.
  std::vector<gint> results;
  const SyslogCapture capture = capture_syslog([&] {
    for (const Case &c : cases) results.push_back(c.operation(new_request({c.user})));
  });
  for (std::size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i], WSSECURITY_UH_ERROR_INVALID_ARGUMENT) << cases[i].label;
  EXPECT_EQ(stored_users(), before);
  EXPECT_TRUE(service_->calls().empty());
  // Comes after the checks that need no capture, so those still count when syslog cannot be
  // captured.
  if (!capture.available) GTEST_SKIP() << "syslog not captured: " << capture.unavailable_reason;
  EXPECT_TRUE(capture.messages.empty());
}

// The request belongs to the change: whatever the outcome, its records are freed (the
// leak checker of this test binary sees any that are not) and the table is destroyed,
// which empties it before the last reference goes.
struct ConsumeCase {
  const char *label;
  Operation operation;
  std::vector<UserSpec> request;
  // Set for the rows whose request passes the checks and is then turned down by the service.
  bool refusing_service = false;
};

class ConsumeTest : public UserChangesTest, public ::testing::WithParamInterface<ConsumeCase> {};

TEST_P(ConsumeTest, FreesTheRequest) {
  if (GetParam().refusing_service) restart_service({.fail = true});
  GHashTable *request = new_request(GetParam().request);
  // The extra reference keeps the table alive after the call, so its size can be read. Destroying
  // a table removes its entries even while others hold it, but merely dropping a reference would
  // leave them in place and the size above 0.
  g_hash_table_ref(request);
  syslog_caught([&] { return GetParam().operation(request); });
  EXPECT_EQ(g_hash_table_size(request), 0u);
  // Gives back the test's own reference, the last one left.
  g_hash_table_unref(request);
}

// The rows refused by a check hold further records besides the failing one, some with a null name
// or password, because stopping early must still free all of them. The other rows end at the
// service or succeed, and an empty request has to be freed as well.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ConsumeTest,
    ::testing::Values(
        ConsumeCase{"CreateEmpty", create, {}},
        ConsumeCase{"CreateRefusedByACheck",
                    create,
                    {{"ok", "pw", 0}, {"alice", "pw", 0}, {nullptr, "pw", 1}}},
        ConsumeCase{"CreateRefusedByTheService", create, {{"carol", "pw", 0}}, true},
        ConsumeCase{"CreateDone", create, {{"carol", "pw", 0}, {"dave", "pw", 1}}},
        ConsumeCase{"SetRefusedByACheck", set, {{"alice", "", 0}, {nullptr, nullptr, 5}}},
        ConsumeCase{"SetRefusedByTheService", set, {{"alice", "pw", 0}}, true},
        ConsumeCase{"SetDone", set, {{"alice", "pw", 0}}}, ConsumeCase{"DeleteEmpty", remove, {}},
        ConsumeCase{"DeleteRefusedByACheck", remove, {{"nobody", "pw", 0}, {nullptr, "pw", 0}}},
        ConsumeCase{"DeleteRefusedByTheService", remove, {{"alice", "pw", 0}}, true},
        ConsumeCase{"DeleteDone", remove, {{"alice", "pw", 0}, {"bob", nullptr, 5}}}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(UserChangesTest, UrlPolicyIsRegeneratedOnSuccessOnly) {
  // Measured first, because the measurement regenerates the policy and so moves the counter that
  // the next line reads.
  const int per_regeneration = rereads_per_regeneration();
  int rereads = host_standin::rtsp_read_config_calls();
  EXPECT_EQ(wssecurity_uh_create_users(new_request({{"alice", "pw", 0}})),
            WSSECURITY_UH_ERROR_USERNAME_CLASH);
  EXPECT_EQ(host_standin::rtsp_read_config_calls(), rereads);
  EXPECT_EQ(wssecurity_uh_create_users(new_request({{"carol", "pw", 0}})), WSSECURITY_UH_OK);
  // The baseline moves on with each success. If one regeneration made 2 re-reads, the counts after
  // the three changes would be 2, 4 and 6 above the start.
  EXPECT_EQ(host_standin::rtsp_read_config_calls(), rereads += per_regeneration);
  EXPECT_EQ(wssecurity_uh_set_users(new_request({{"carol", "pw2", 1}})), WSSECURITY_UH_OK);
  EXPECT_EQ(host_standin::rtsp_read_config_calls(), rereads += per_regeneration);
  EXPECT_EQ(wssecurity_uh_delete_users(new_request({{"carol", nullptr, 5}})), WSSECURITY_UH_OK);
  EXPECT_EQ(host_standin::rtsp_read_config_calls(), rereads += per_regeneration);
}

// Covers two locks and two threads. If a change asked for the URL-policy lock while still holding
// the users lock, each thread would wait for what the other holds.
TEST_F(UserChangesTest, RegenerationDuringAChangeDoesNotDeadlock) {
  // Holds the change inside its exchange long enough for the regeneration to start.
  restart_service({.delay_ms = 300});
  auto change = std::async(std::launch::async, [] {
    return wssecurity_uh_create_users(new_request({{"carol", "c", 2}}));
  });
  ASSERT_TRUE(eventually([&] { return !service_->calls().empty(); })) << "the change never reached the service";
  // The change holds the users lock while it waits for the service; a regeneration
  // now takes the URL-policy lock and then waits for the users lock.
  auto regeneration = std::async(std::launch::async, [] { wssecurity_uh_write_url_policy(); });
  // One deadline for both waits, so they take 30 seconds together at most. Plain get() calls would
  // hang the test instead of reporting a deadlock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  if (change.wait_until(deadline) != std::future_status::ready ||
      regeneration.wait_until(deadline) != std::future_status::ready) {
    ADD_FAILURE() << "a user change and a URL policy regeneration wait on each other";
    std::abort();  // the threads can never be joined
  }
  // Both threads have finished by now, so this returns at once.
  EXPECT_EQ(change.get(), WSSECURITY_UH_OK);
}

TEST_F(UserChangesTest, CreatedUsersComeBackFromTheFileAfterPersistAndInit) {
  // With no file to load, the table starts empty and the snapshots below hold only the users made
  // here.
  DeviceTree::remove(File::users_file);
  wssecurity_uh_init();
  ASSERT_EQ(wssecurity_uh_create_users(
                new_request({{"admin", "p0", 0}, {"operator", "p1", 1}, {"viewer", "p2", 2}})),
            WSSECURITY_UH_OK);
  // The host persists the change it made, its records now holding internal levels.
  Request persisted =
      borrowed_request({{"admin", "p0", 8}, {"operator", "p1", 4}, {"viewer", "p2", 2}});
  // The three names are already stored, so applying the create again replaces them with equal
  // values and the table keeps three users. This call then writes the file.
  ASSERT_EQ(wssecurity_uh_write_users_to_files(WSSECURITY_UH_CHANGE_CREATE, persisted.get()),
            WSSECURITY_UH_OK);
  ASSERT_EQ(host_standin::digest_calls().size(), 1u);
  EXPECT_EQ(host_standin::digest_calls()[0].action, "create");

  // Drops what is in memory, so the users compared next can only have come from the file.
  wssecurity_uh_init();
  const UsersSnapshot expected{
      {"admin", {"p0", 8}}, {"operator", {"p1", 4}}, {"viewer", {"p2", 2}}};
  EXPECT_EQ(stored_users(), expected);

  // The second half does the same for a delete: the operator leaves the table here and the file
  // only with the write that follows.
  ASSERT_EQ(wssecurity_uh_delete_users(new_request({{"operator", nullptr, 5}})), WSSECURITY_UH_OK);
  Request removed = borrowed_request({{"operator", nullptr, 5}});
  ASSERT_EQ(wssecurity_uh_write_users_to_files(WSSECURITY_UH_CHANGE_DELETE, removed.get()),
            WSSECURITY_UH_OK);
  // Reloads once more, since a table still in memory would not show whether the removal reached
  // the file.
  wssecurity_uh_init();
  EXPECT_EQ(stored_users(), (UsersSnapshot{{"admin", {"p0", 8}}, {"viewer", {"p2", 2}}}));
}

}  // namespace
}  // namespace wsuh::test
