// SPDX-License-Identifier: MIT
// Natively these hold trivially. Cross-compiled, the binary runs under qemu-user and starts
// the target's programs through binfmt_misc and the build machine's dbus-daemon natively.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>

#include <string>

#include "common/glib_owners.h"
#include "tools/private-bus/private_bus.h"

namespace wsuh::test {
namespace {

// Read before main(), so a variable set only later (by a test framework) would not count.
const char *const probe_at_start = g_getenv("WSUH_LAUNCH_PROBE");

constexpr const char *binfmt_hint =
    "the kernel cannot run the target's programs: register qemu with binfmt_misc "
    "(tools/install-cross-deps.sh does)";

TEST(Launch, TheSuiteEnvironmentIsThereFromTheFirstInstruction) {
  EXPECT_STREQ(probe_at_start, "from-the-suite");
}

TEST(Launch, ATestStartsAProgramOfTheBuildWithItsEnvironment) {
  gchar *argv[] = {const_cast<gchar *>(WSUH_LAUNCH_PROBE_PROGRAM), nullptr};
  GUniquePtr<gchar> output;
  GUniquePtr<GError> error;
  gint status = -1;
  ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                           out(output), nullptr, &status, out(error)))
      << error->message << "; " << binfmt_hint;
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << binfmt_hint;
  EXPECT_STREQ(output.get(), "probe ran with WSUH_LAUNCH_PROBE=from-the-suite\n");
}

// Asks the bus at `address`, over a connection of its own, whether `name` has an owner;
// nullptr asks for the connection's own name.
testing::AssertionResult name_is_owned(const std::string &address, const char *name) {
  GUniquePtr<GError> error;
  GUniquePtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, out(error)));
  if (!connection) return testing::AssertionFailure() << "cannot connect: " << error->message;
  const std::string asked = name != nullptr ? name : g_dbus_connection_get_unique_name(connection.get());
  GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
      connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", asked.c_str()), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, out(error)));
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  if (!reply) return testing::AssertionFailure() << "NameHasOwner failed: " << error->message;
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  if (!owned) return testing::AssertionFailure() << asked << " has no owner";
  return testing::AssertionSuccess();
}

// The tests' private bus: the daemon started from the (emulated) test, natively, with its
// own configuration in a temporary folder, stopped by its process id.
TEST(Launch, ATestTalksToTheBusDaemonItStarts) {
  private_bus::Bus bus;
  std::string failure;
  ASSERT_TRUE(bus.start(failure, WSUH_DBUS_DAEMON)) << failure;
  ASSERT_FALSE(bus.address().empty()) << WSUH_DBUS_DAEMON << " printed no address";
  EXPECT_TRUE(name_is_owned(bus.address(), nullptr));
}

// wsuh-private-bus, as the node harness runs it: the bus address once the service owns
// its name, and both stopped, the bus directory gone, on SIGTERM.
TEST(Launch, TheBusCommandStartsTheServiceAndStopsBothOnSigterm) {
  private_bus::Program command;
  std::string failure;
  ASSERT_TRUE(private_bus::start_program(
      {WSUH_PRIVATE_BUS_COMMAND, "--daemon", WSUH_DBUS_DAEMON, "--", WSUH_USERDIST_SIM_PROGRAM},
      false, command, failure))
      << failure;
  const auto address = private_bus::read_line(command.stdout_fd, private_bus::kStartTimeoutMs);
  ASSERT_TRUE(address.has_value());
  ASSERT_TRUE(g_str_has_prefix(address->c_str(), "unix:path=")) << *address;

  EXPECT_TRUE(name_is_owned(*address, "com.zarn.UserDistribution"));

  // "unix:path=DIR/system_bus_socket,guid=..."
  const std::string socket = address->substr(10, address->find(',') - 10);
  const std::string directory = socket.substr(0, socket.rfind('/'));
  kill(command.pid, SIGTERM);
  EXPECT_EQ(private_bus::wait_program(command), 0);
  EXPECT_FALSE(g_file_test(directory.c_str(), G_FILE_TEST_EXISTS)) << directory;
}

}  // namespace
}  // namespace wsuh::test
