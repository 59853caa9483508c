// Natively these hold trivially. Cross-compiled, the binary runs under qemu-user and starts
// the target's programs through binfmt_misc and the build machine's dbus-daemon natively.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/glib_owners.h"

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

// A private bus: the daemon's own configuration in a temporary folder, stopped by its
// process id.
class PrivateBus {
 public:
  PrivateBus() {
    GUniquePtr<GError> error;
    GUniquePtr<gchar> dir(g_dir_make_tmp("wsuh-launch-XXXXXX", out(error)));
    if (!dir) {
      failure_ = error->message;
      return;
    }
    dir_ = dir.get();
    const std::string config = path("bus.conf");
    const std::string text =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:path=" + path("bus") + "</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n";
    if (!g_file_set_contents(config.c_str(), text.c_str(), -1, out(error))) {
      failure_ = error->message;
      return;
    }
    const std::string config_option = "--config-file=" + config;
    const char *argv[] = {WSUH_DBUS_DAEMON, config_option.c_str(), "--nofork",
                          "--print-address=1", nullptr};
    gint output = -1;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar **>(argv), nullptr,
                                  GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                  nullptr, nullptr, &pid_, nullptr, &output, nullptr, out(error))) {
      failure_ = error->message;
      return;
    }
    for (char c; read(output, &c, 1) == 1 && c != '\n';) address_ += c;
    close(output);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      g_spawn_close_pid(pid_);
    }
    if (dir_.empty()) return;
    g_remove(path("bus.conf").c_str());
    g_remove(path("bus").c_str());
    g_rmdir(dir_.c_str());
  }
  PrivateBus(const PrivateBus &) = delete;
  PrivateBus &operator=(const PrivateBus &) = delete;

  const std::string &address() const { return address_; }
  const std::string &failure() const { return failure_; }

 private:
  std::string path(const char *file) const { return dir_ + "/" + file; }

  std::string dir_;
  GPid pid_ = 0;
  std::string address_;
  std::string failure_;
};

TEST(Launch, ATestTalksToTheBusDaemonItStarts) {
  PrivateBus bus;
  ASSERT_EQ(bus.failure(), "");
  ASSERT_FALSE(bus.address().empty()) << WSUH_DBUS_DAEMON << " printed no address";

  GUniquePtr<GError> error;
  GUniquePtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, out(error)));
  ASSERT_NE(connection, nullptr) << error->message;
  const std::string name = g_dbus_connection_get_unique_name(connection.get());

  GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
      connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, out(error)));
  ASSERT_NE(reply, nullptr) << error->message;
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  EXPECT_TRUE(owned);
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
}

}  // namespace
}  // namespace wsuh::test
