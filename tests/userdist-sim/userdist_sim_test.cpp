// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <glib.h>

#include <ostream>
#include <string>
#include <vector>

#include <wssecurity_uh.h>

#include "tests/support/dbus_bus.h"
#include "tests/support/files.h"
#include "tools/private-bus/private_bus.h"

namespace wsuh::test {
namespace {

struct Ended {
  int status = -1;
  std::string err;
};

// userdist-sim with `arguments`, to its end: a wrong command line ends it before any bus,
// and a right one finds none (never the machine's system bus).
Ended run_service(const std::vector<std::string> &arguments) {
  std::vector<const gchar *> argv = {WSUH_USERDIST_SIM_PROGRAM};
  for (const std::string &argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  gchar *err = nullptr;
  gint wait_status = 0;
  GError *error = nullptr;
  Ended run;
  gchar **environment = g_environ_setenv(g_get_environ(), "DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", TRUE);
  const gboolean spawned = g_spawn_sync(nullptr, const_cast<gchar **>(argv.data()), environment,
                                        G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, &err, &wait_status, &error);
  g_strfreev(environment);
  if (!spawned) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return run;
  }
  run.err = err;
  g_free(err);
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return run;
}

struct WrongCommandLine {
  std::string name;
  std::vector<std::string> arguments;
  std::string said;  // in the one line on standard error
};

void PrintTo(const WrongCommandLine &line, std::ostream *out) { *out << line.name; }

class UserdistSimCommandLine : public testing::TestWithParam<WrongCommandLine> {};

TEST_P(UserdistSimCommandLine, IsRefusedWithExitStatus2) {
  const Ended run = run_service(GetParam().arguments);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find(GetParam().said), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Options, UserdistSimCommandLine,
    testing::Values(WrongCommandLine{"NegativeDelay", {"--delay-ms=-1"}, "--delay-ms must not be negative (-1)"},
                    WrongCommandLine{"NegativeDelayApart", {"--delay-ms", "-250"},
                                     "--delay-ms must not be negative (-250)"},
                    WrongCommandLine{"NegativeExitAfter", {"--exit-after=-1"}, "--exit-after must not be negative (-1)"},
                    WrongCommandLine{"DelayNoNumber", {"--delay-ms=soon"}, "soon"},
                    WrongCommandLine{"ShortRecordKey", {"--record=/dev/null", "--record-key=/dev/null"}, "fewer than 16"},
                    WrongCommandLine{"MissingRecordKey", {"--record=/dev/null", "--record-key=/nonexistent/key"},
                                     "--record-key"}),
    [](const testing::TestParamInfo<WrongCommandLine> &info) { return info.param.name; });

// What a record file holds in place of the password that one AddDistrUser carried.
std::string recorded_password(const PrivateBus &bus, const std::vector<std::string> &key_arguments,
                              const std::string &record) {
  private_bus::Program service;
  std::string error;
  std::vector<std::string> arguments = {"--record", record};
  arguments.insert(arguments.end(), key_arguments.begin(), key_arguments.end());
  if (!private_bus::start_service(WSUH_USERDIST_SIM_PROGRAM, bus.address(), arguments, service, error)) {
    ADD_FAILURE() << error;
    return "";
  }
  GHashTable *users = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                            reinterpret_cast<GDestroyNotify>(wssecurity_uh_free_user_info));
  wssecurity_uh_user_info *user = wssecurity_uh_allocate_user_info();
  user->username = g_strdup("alice");
  user->password = g_strdup("password1");
  user->level = WSSECURITY_UH_LEVEL_ADMIN;
  g_hash_table_insert(users, user->username, user);
  EXPECT_TRUE(user_dist_proxy_add_users(users));
  g_hash_table_unref(users);
  private_bus::stop_program(service);
  const std::string line = read_file(record);
  const auto start = line.find("'alice', '");
  if (start == std::string::npos) {
    ADD_FAILURE() << "no record of alice: " << line;
    return "";
  }
  const auto value = start + std::string("'alice', '").size();
  return line.substr(value, line.find('\'', value) - value);
}

TEST(UserdistSimRecord, HoldsOnlyAKeyedDigestOfThePassword) {
  PrivateBus bus;
  const std::string dir = bus.directory();
  const std::string key = dir + "/test.key";
  write_file(key, record_key());
  const std::string keyed = recorded_password(bus, {"--record-key", key}, dir + "/keyed.record");
  EXPECT_EQ(keyed, password_digest("password1"));
  // No dictionary of plain digests finds it.
  GChecksum *plain = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(plain, reinterpret_cast<const guchar *>("password1"), -1);
  const std::string plain_hex = g_checksum_get_string(plain);
  g_checksum_free(plain);
  EXPECT_EQ(read_file(dir + "/keyed.record").find(plain_hex), std::string::npos);
  EXPECT_EQ(read_file(dir + "/keyed.record").find("password1"), std::string::npos);

  // Without a key of the caller's, each run draws its own: the same password is recorded
  // differently by two runs, and by neither as under the caller's key.
  const std::string first = recorded_password(bus, {}, dir + "/first.record");
  const std::string second = recorded_password(bus, {}, dir + "/second.record");
  EXPECT_EQ(first.rfind("hmac-sha256:", 0), 0u) << first;
  EXPECT_NE(first, second);
  EXPECT_NE(first, keyed);
  EXPECT_NE(second, keyed);
}

// The bus going away ends the service as done (exit status 0), though its name goes with
// the bus; a service that never got the name fails (1).
TEST(UserdistSimExit, TheBusGoingAwayIsAnEndAndAnotherOwnerAFailure) {
  private_bus::BusDaemon bus;
  std::string error;
  ASSERT_TRUE(private_bus::start_bus(bus, error, WSUH_DBUS_DAEMON)) << error;
  private_bus::Program first, second;
  ASSERT_TRUE(private_bus::start_service(WSUH_USERDIST_SIM_PROGRAM, bus.address, {}, first, error)) << error;
  ASSERT_TRUE(private_bus::start_program({WSUH_USERDIST_SIM_PROGRAM, "--address", bus.address}, true, second, error))
      << error;
  EXPECT_EQ(private_bus::wait_program(second), 1);
  private_bus::stop_bus(bus);
  EXPECT_EQ(private_bus::wait_program(first), 0);
}

}  // namespace
}  // namespace wsuh::test
