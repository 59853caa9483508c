// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <filesystem>

#include <wssecurity_uh.h>

#include "tests/distribution/requests.h"
#include "tests/support/dbus_bus.h"
#include "tests/support/eventually.h"
#include "tests/support/syslog_capture.h"

namespace wsuh::test {
namespace {

using ::wsuh::test::PrintTo;

using Members = std::vector<std::string>;

// Tests the client calls that send a table of user records over D-Bus to add, modify or remove
// users. The success tests run a service on a private bus, make a call and compare what the
// service received with the table's records. The failure tests take away the service or the bus,
// make the service refuse, or pass a record that cannot be sent, then expect FALSE and a single
// syslog report naming the failed step. Syslog capture may be unavailable, so those tests check
// the return value first and skip only the checks on the report.
std::string report(const std::string &step) {
  return "Panic: User distribution failed (" + step + "): ";
}

// The one LOG_EMERG report a failed exchange makes, naming the step that failed.
void expect_single_report(const SyslogCapture &capture, const std::string &step) {
  // ASSERT leaves this helper at once, so messages[0] is not read from an empty list.
  ASSERT_EQ(capture.messages.size(), 1u);
  const SyslogMessage &message = capture.messages[0];
  EXPECT_EQ(message.priority, LOG_EMERG);
  EXPECT_EQ(message.facility, LOG_USER);  // the library never opens the log itself
  // rfind with position 0 tests for a prefix only; the error detail after it may vary.
  EXPECT_EQ(message.text.rfind(report(step), 0), 0u) << message.text;
  EXPECT_EQ(message.text.back(), '\n');
}

// The records a request held before a call, to compare with after it.
std::vector<std::tuple<const void *, std::string, std::string, gint>> contents(
    GHashTable *request) {
  std::vector<std::tuple<const void *, std::string, std::string, gint>> result;
  // The record's address is part of the tuple, so a record replaced by an equal copy shows up as a
  // change. Null texts become "" because a std::string cannot be built from a null pointer.
  for (const auto *user : records(request))
    result.emplace_back(user, user->username ? user->username : "",
                        user->password ? user->password : "", user->level);
  return result;
}

class DistributionTest : public ::testing::Test {
 protected:
  PrivateBus bus_;
};

// The bus is a base class member, so it is up before service_ starts on it and outlives service_
// on teardown.
class PayloadTest : public DistributionTest {
 protected:
  DistributionService service_{bus_};
};

// Every member travels as a string: the level goes as decimal text, "8" for the admin level, and
// the password is replaced by its digest. The order of the six members is part of the contract.
TEST_F(PayloadTest, AddSendsSixMembersPerUser) {
  Request users = borrowed_request({{"alice", "s3cret", WSSECURITY_UH_LEVEL_ADMIN}});
  ASSERT_TRUE(user_dist_proxy_add_users(users.get()));
  const auto calls = service_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "AddDistrUser");
  ASSERT_EQ(calls[0].users.size(), 1u);
  EXPECT_EQ(calls[0].users[0], (Members{"alice", password_digest("s3cret"), "8", "", "", "WS"}));
}

// Only the method name differs from adding; the operator level goes out as "4".
TEST_F(PayloadTest, ModifySendsTheSameMembers) {
  Request users = borrowed_request({{"bob", "new password", WSSECURITY_UH_LEVEL_OPERATOR}});
  ASSERT_TRUE(user_dist_proxy_mod_users(users.get()));
  const auto calls = service_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "ModifyDistrUser");
  ASSERT_EQ(calls[0].users.size(), 1u);
  EXPECT_EQ(calls[0].users[0],
            (Members{"bob", password_digest("new password"), "4", "", "", "WS"}));
}

// Bob's null password and unset level would be trouble if they were read, so this also shows that
// a removal uses nothing but the name. The expected list is built from the table because a hash
// table does not keep the order of insertion.
TEST_F(PayloadTest, RemovalCarriesNamesOnly) {
  Request users = borrowed_request({{"alice", "s3cret", WSSECURITY_UH_LEVEL_ADMIN},
                                    {"bob", nullptr, WSSECURITY_UH_ONVIF_LEVEL_UNSET}});
  ASSERT_TRUE(user_dist_proxy_remove_users(users.get()));
  const auto calls = service_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "RemoveDistrUser");
  std::vector<Members> expected;
  for (const auto *user : records(users.get())) expected.push_back({user->username, "WS"});
  EXPECT_EQ(calls[0].users, expected);
}

// GLib promises no particular order, but a table that is not modified is walked the same way each
// time. The expected names are therefore read from the same table and not written out here.
TEST_F(PayloadTest, UsersGoInTheTablesIterationOrder) {
  Request users =
      borrowed_request({{"alice", "a", 8}, {"bob", "b", 4}, {"carol", "c", 2}, {"dave", "d", 2}});
  ASSERT_TRUE(user_dist_proxy_add_users(users.get()));
  std::vector<std::string> expected;
  for (const auto *user : records(users.get())) expected.push_back(user->username);
  const auto calls = service_.calls();
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> sent;
  for (const auto &members : calls[0].users) sent.push_back(members[0]);
  EXPECT_EQ(sent, expected);
}

// Level -3 goes out as "-3", and an empty password is sent as the digest of the empty string, not
// as an empty member.
TEST_F(PayloadTest, RecordsAreSentAsTheyStand) {
  // The client does not validate: that is the user changes' work.
  Request users = borrowed_request({{"minus", "", -3}, {"zero", "p", 0}});
  ASSERT_TRUE(user_dist_proxy_add_users(users.get()));
  // at(0) throws when no call arrived, which fails the test instead of reading past the end.
  // Sorting by the first member, the name, makes the comparison independent of the table's order.
  auto sent = service_.calls().at(0).users;
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<Members>{{"minus", password_digest(""), "-3", "", "", "WS"},
                                        {"zero", password_digest("p"), "0", "", "", "WS"}}));
}

// No users is not a shortcut to success: each operation still makes its call, with an empty list.
TEST_F(PayloadTest, EmptyTableIsStillSent) {
  Request users = borrowed_request({});
  EXPECT_TRUE(user_dist_proxy_add_users(users.get()));
  EXPECT_TRUE(user_dist_proxy_mod_users(users.get()));
  EXPECT_TRUE(user_dist_proxy_remove_users(users.get()));
  const auto calls = service_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "AddDistrUser");
  EXPECT_EQ(calls[1].method, "ModifyDistrUser");
  EXPECT_EQ(calls[2].method, "RemoveDistrUser");
  for (const auto &call : calls) EXPECT_TRUE(call.users.empty());
}

// Compares record addresses as well as texts and levels, so the client may neither swap records
// nor put a digest in place of a password.
TEST_F(PayloadTest, CallerTableIsLeftAsItWas) {
  Request users = borrowed_request({{"alice", "s3cret", 8}, {"bob", "pw", 2}});
  const auto before = contents(users.get());
  ASSERT_TRUE(user_dist_proxy_add_users(users.get()));
  ASSERT_TRUE(user_dist_proxy_remove_users(users.get()));
  EXPECT_EQ(contents(users.get()), before);
}

TEST_F(PayloadTest, ServiceLogShowsNamesAndLevelsButNoPasswords) {
  Request users = borrowed_request({{"alice", "s3cret", 8}});
  ASSERT_TRUE(user_dist_proxy_add_users(users.get()));
  ASSERT_TRUE(user_dist_proxy_remove_users(users.get()));
  EXPECT_EQ(service_.log(),
            "AddDistrUser: alice (level 8, password ********)\nRemoveDistrUser: alice\n");
}

// The bus is up but nobody owns the service's name, so creating the proxy succeeds and the failure
// appears only at the call step.
TEST_F(DistributionTest, ServiceAbsentAnswersFalseWithOneReport) {
  Request users = borrowed_request({{"alice", "s3cret", 8}});
  const auto before = contents(users.get());
  // Starts as TRUE so that the FALSE below can only come from the call itself.
  gboolean sent = TRUE;
  const SyslogCapture capture =
      capture_syslog([&] { sent = user_dist_proxy_add_users(users.get()); });
  EXPECT_FALSE(sent);
  EXPECT_EQ(contents(users.get()), before);
  if (!capture.available) GTEST_SKIP() << "syslog not captured: " << capture.unavailable_reason;
  expect_single_report(capture, "g_dbus_proxy_call_sync");
  EXPECT_NE(capture.messages[0].text.find("com.zarn.UserDistribution"), std::string::npos);
}

// Uses no fixture, since a private bus must not be there. Without a bus the exchange already fails
// while the proxy is created, one step earlier than with an absent service.
TEST(DistributionUnreachableTest, BusUnreachableNamesTheProxyStep) {
  const UnreachableBus no_bus;
  Request users = borrowed_request({{"alice", "s3cret", 8}});
  gboolean sent = TRUE;
  const SyslogCapture capture =
      capture_syslog([&] { sent = user_dist_proxy_remove_users(users.get()); });
  EXPECT_FALSE(sent);
  if (!capture.available) GTEST_SKIP() << "syslog not captured: " << capture.unavailable_reason;
  expect_single_report(capture, "g_dbus_proxy_new_for_bus_sync");
}

// The single recorded call tells a refusal by the service from a service that was not reached. The
// report also has to carry the D-Bus error name that the service answered with.
TEST_F(DistributionTest, ServiceErrorAnswersFalse) {
  DistributionService service(bus_, {.fail = true});
  Request users = borrowed_request({{"alice", "s3cret", 8}});
  gboolean sent = TRUE;
  const SyslogCapture capture =
      capture_syslog([&] { sent = user_dist_proxy_mod_users(users.get()); });
  EXPECT_FALSE(sent);
  EXPECT_EQ(service.calls().size(), 1u);  // it was reached, and refused
  if (!capture.available) GTEST_SKIP() << "syslog not captured: " << capture.unavailable_reason;
  expect_single_report(capture, "g_dbus_proxy_call_sync");
  EXPECT_NE(capture.messages[0].text.find("com.zarn.UserDistribution.Error.Failed"),
            std::string::npos);
}

// The service leaves after one call, so the second call fails and the third must reach the
// successor on the same bus. A client that held on to the first service's connection name would
// fail there.
TEST_F(DistributionTest, EveryExchangeFindsTheServiceAnew) {
  DistributionService service(bus_, {.exit_after = 1});
  Request users = borrowed_request({{"alice", "s3cret", 8}});
  EXPECT_TRUE(user_dist_proxy_add_users(users.get()));
  // Waiting is needed before the next call, which could otherwise race with a service that is
  // still shutting down.
  EXPECT_EQ(service.wait_for_exit(), 0);
  EXPECT_FALSE(syslog_caught([&] { return user_dist_proxy_add_users(users.get()); }));
  DistributionService successor(bus_);
  EXPECT_TRUE(user_dist_proxy_add_users(users.get()));
  // One call, not two: the request that failed in between was not kept and delivered later.
  EXPECT_EQ(successor.calls().size(), 1u);
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Each exchange's connection is its own, and so is its socket: closed once the exchange
// is over (GDBus's worker closes it on its own thread, soon after).
TEST_F(PayloadTest, ExchangesLeaveNoDescriptorOpen) {
  Request users = borrowed_request({{"alice", "s3cret", 8}});
  ASSERT_TRUE(user_dist_proxy_add_users(users.get()));  // GLib's own descriptors made once
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(user_dist_proxy_mod_users(users.get()));
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= before; }))
      << open_descriptors() << " descriptors open, " << before << " before the exchanges";
}

// The step is given for each case because it differs: adding and modifying fail in the helper that
// builds the user list, removal in its own function.
struct UnsendableCase {
  const char *label;
  gboolean (*operation)(GHashTable *);
  UserSpec user;
  const char *step;
};

// Inherits the running service, so an empty call list means that the client refused, not that
// nobody was listening.
class UnsendableTest : public PayloadTest, public ::testing::WithParamInterface<UnsendableCase> {};

TEST_P(UnsendableTest, IsRefusedBeforeTheServiceIsCalled) {
  const UnsendableCase &param = GetParam();
  // The sound record for alice shows that one bad record stops the whole request; nothing is sent
  // in part.
  Request users = borrowed_request({{"alice", "fine", 8}, param.user});
  gboolean sent = TRUE;
  const SyslogCapture capture = capture_syslog([&] { sent = param.operation(users.get()); });
  EXPECT_FALSE(sent);
  EXPECT_TRUE(service_.calls().empty());
  if (!capture.available) GTEST_SKIP() << "syslog not captured: " << capture.unavailable_reason;
  expect_single_report(capture, param.step);
  // Searching for a null pointer would be undefined, hence the guard. The report must not quote
  // the rejected password.
  if (param.user.password != nullptr) {
    EXPECT_EQ(capture.messages[0].text.find(param.user.password), std::string::npos);
  }
}

// The byte 0xff occurs nowhere in UTF-8, 0xc3 needs a continuation byte but is followed by "(",
// and 0xe2 0x82 is a three-byte sequence cut short. The literal is split before "d" because d is a
// hex digit and would otherwise become part of the \xff escape. The labels become test names, so
// they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(NotUtf8OrMissing, UnsendableTest,
                         ::testing::Values(UnsendableCase{"AddName",
                                                          user_dist_proxy_add_users,
                                                          {"b\xff"
                                                           "d",
                                                           "pw", 8},
                                                          "user_dist_proxy_build_users"},
                                           UnsendableCase{"AddPassword",
                                                          user_dist_proxy_add_users,
                                                          {"bob", "p\xc3(w", 8},
                                                          "user_dist_proxy_build_users"},
                                           UnsendableCase{"ModifyPassword",
                                                          user_dist_proxy_mod_users,
                                                          {"bob", "\xe2\x82", 4},
                                                          "user_dist_proxy_build_users"},
                                           UnsendableCase{"AddNullPassword",
                                                          user_dist_proxy_add_users,
                                                          {"bob", nullptr, 2},
                                                          "user_dist_proxy_build_users"},
                                           UnsendableCase{"AddNullName",
                                                          user_dist_proxy_add_users,
                                                          {nullptr, "pw", 2},
                                                          "user_dist_proxy_build_users"},
                                           UnsendableCase{"RemoveName",
                                                          user_dist_proxy_remove_users,
                                                          {"b\xff"
                                                           "d",
                                                           "pw", 8},
                                                          "user_dist_proxy_remove_users"}),
                         [](const auto &info) { return std::string(info.param.label); });

// The password with the broken 0xc3 sequence, which makes an add fail above, and a null one do no
// harm here, because a removal does not send passwords.
TEST_F(PayloadTest, RemovalIgnoresPasswordsThatCouldNotBeSent) {
  Request users = borrowed_request({{"bob", "p\xc3(w", 8}, {"carol", nullptr, 2}});
  EXPECT_TRUE(user_dist_proxy_remove_users(users.get()));
  EXPECT_EQ(service_.calls().size(), 1u);
}

// The counterpart to the refused texts: the same lead bytes 0xc3 and 0xe2, now with complete
// sequences. The name arrives byte for byte, and the digest is taken over the password's UTF-8
// bytes.
TEST_F(PayloadTest, ValidMultiByteTextsAreSent) {
  Request users = borrowed_request({{"j\xc3\xb6rg", "\xe2\x82\xac uro", 2}});
  ASSERT_TRUE(user_dist_proxy_add_users(users.get()));
  EXPECT_EQ(service_.calls().at(0).users.at(0),
            (Members{"j\xc3\xb6rg", password_digest("\xe2\x82\xac uro"), "2", "", "", "WS"}));
}

}  // namespace
}  // namespace wsuh::test
