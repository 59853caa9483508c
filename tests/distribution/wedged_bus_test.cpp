// SPDX-License-Identifier: MIT
// User changes whose distribution exchange meets a bus or a service that stops answering:
// the change fails at the exchange's bound as it does for an absent service, and the
// readers that waited on the users lock meanwhile get it then. The bound is shortened
// here through the static archive; tests/abi/shipped_bound_test.cpp shows the shared
// library's own.
#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <wssecurity_uh.h>

#include "distribution/bus_exchange.h"
#include "tests/distribution/requests.h"
#include "tests/support/dbus_bus.h"
#include "tests/support/device_tree.h"
#include "tests/support/held_locks.h"
#include "tests/support/syslog_capture.h"
#include "tests/support/watchdog.h"
#include "tests/support/wedged_bus.h"
#include "tools/host-standin/host_standin.h"
#include "users/user_store.h"

namespace wsuh::test {
namespace {

using namespace std::chrono_literals;
using ::wsuh::test::PrintTo;
using File = DevicePath;

constexpr gint kShortBoundMs = 2000;
constexpr char kPolicy[] =
    "[http://www.onvif.org/ver10/media/wsdl]\nGetSnapshotUri=8\nGetStreamUri=8\n";
// An administrator's request, as the daemon's record of it.
constexpr wsd_wssecurity_userdata kAdministrator{WSSECURITY_UH_LEVEL_ADMIN, 0, 1, 0, 0, 0, 0, 0, 0, 0};

enum class Wedge { silent_socket, stopped_daemon, stopped_service };

struct WedgeCase {
  const char *label;
  Wedge wedge;
  const char *step;  // the step the one report names
};

// The pid of the process that owns `name` on the bus at `address`, as the bus tells it.
pid_t owner_pid(const std::string &address, const char *name) {
  GError *error = nullptr;
  GUniquePtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!connection) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return -1;
  }
  GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
      connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
  if (!reply) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return -1;
  }
  guint32 pid = 0;
  g_variant_get(reply.get(), "(u)", &pid);
  return static_cast<pid_t>(pid);
}

// What a reader on its own thread was told, and when it got through.
struct ReaderOutcome {
  guint users = 0;
  gboolean allowed = FALSE;
  long long done_ms = 0;
};

class WedgedBusTest : public DeviceTest, public ::testing::WithParamInterface<WedgeCase> {
 protected:
  void SetUp() override {
    DeviceTree::write(File::default_policy, kPolicy);
    DeviceTree::write(File::current_policy, kPolicy);
    load_users({{"alice", "a", 8}, {"bob", "b", 4}});
  }

  void TearDown() override {
    set_exchange_bound_ms(0);
    DeviceTest::TearDown();
  }

  // Wedges the exchange as the case says; a change that works comes first where a real
  // bus is involved, so that what stops answering is known to have answered.
  void wedge(Wedge how) {
    if (how == Wedge::silent_socket) {
      silent_ = std::make_unique<SilentBus>();
      ASSERT_TRUE(silent_->listening());
      return;
    }
    bus_ = std::make_unique<PrivateBus>();
    service_ = std::make_unique<DistributionService>(*bus_);
    ASSERT_EQ(wssecurity_uh_create_users(new_request({{"dave", "d-pass", 2}})), WSSECURITY_UH_OK);
    const pid_t pid = how == Wedge::stopped_daemon ? bus_->pid()
                                                   : owner_pid(bus_->address(), "com.zarn.UserDistribution");
    stopped_ = std::make_unique<StoppedProcess>(pid);
    ASSERT_TRUE(stopped_->stopped());
  }

  std::unique_ptr<SilentBus> silent_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<DistributionService> service_;
  std::unique_ptr<StoppedProcess> stopped_;
};

TEST_P(WedgedBusTest, ChangeFailsAtTheBoundAndAReaderThreadGetsTheUsersLockThen) {
  const WedgeCase &param = GetParam();
  wedge(param.wedge);
  if (HasFatalFailure()) return;
  const UsersSnapshot before = stored_users();
  const int rereads = host_standin::rtsp_read_config_calls();
  set_exchange_bound_ms(kShortBoundMs);
  const Watchdog watchdog(60s, "a change against a wedged bus");

  const long long started = monotonic_ms();
  std::atomic<bool> change_done{false};
  gint result = -1;
  SyslogCapture capture;
  long long change_done_ms = 0;
  std::thread change([&] {
    capture = capture_syslog(
        [&] { result = wssecurity_uh_create_users(new_request({{"carol", "c-pass", 2}})); });
    change_done_ms = monotonic_ms();
    change_done = true;
  });
  while (!change_done && !users_lock_held_elsewhere()) std::this_thread::sleep_for(1ms);
  ReaderOutcome reader;
  std::thread([&] {
    host_standin::set_thread_userdata(&kAdministrator);
    reader.users = wssecurity_uh_get_users_size();
    reader.allowed = wssecurity_uh_allowed_access(nullptr, "trt:GetSnapshotUri", nullptr, nullptr);
    reader.done_ms = monotonic_ms();
  }).join();
  change.join();

  EXPECT_EQ(result, WSSECURITY_UH_ERROR);
  EXPECT_GE(change_done_ms - started, kShortBoundMs);
  // The reader came in while the change held the lock, and got through only after it.
  EXPECT_GE(reader.done_ms - started, kShortBoundMs);
  EXPECT_EQ(reader.users, before.size());
  EXPECT_TRUE(reader.allowed);
  EXPECT_EQ(stored_users(), before);
  EXPECT_FALSE(users_lock_held_elsewhere());
  EXPECT_EQ(host_standin::rtsp_read_config_calls(), rereads);
  if (!capture.available) GTEST_SKIP() << "syslog not captured: " << capture.unavailable_reason;
  ASSERT_EQ(capture.messages.size(), 1u);
  EXPECT_EQ(capture.messages[0].priority, LOG_EMERG);
  EXPECT_EQ(capture.messages[0].text,
            std::string("Panic: User distribution failed (") + param.step + "): Timeout was reached\n");
}

TEST_P(WedgedBusTest, TheNextChangeWorksOnceTheBusAnswersAgain) {
  const WedgeCase &param = GetParam();
  wedge(param.wedge);
  if (HasFatalFailure()) return;
  set_exchange_bound_ms(kShortBoundMs);
  const Watchdog watchdog(60s, "changes around a wedged bus");
  EXPECT_EQ(syslog_caught([] { return wssecurity_uh_create_users(new_request({{"carol", "c-pass", 2}})); }),
            WSSECURITY_UH_ERROR);
  // Nothing of the failed exchange lingers: no connection, no lock, no state.
  stopped_.reset();
  silent_.reset();
  set_exchange_bound_ms(0);
  if (!service_) {
    bus_ = std::make_unique<PrivateBus>();
    service_ = std::make_unique<DistributionService>(*bus_);
  }
  EXPECT_EQ(wssecurity_uh_create_users(new_request({{"carol", "c-pass", 2}})), WSSECURITY_UH_OK);
  EXPECT_EQ(wssecurity_uh_get_user_level("carol"), WSSECURITY_UH_LEVEL_VIEWER);
}

INSTANTIATE_TEST_SUITE_P(
    Wedges, WedgedBusTest,
    ::testing::Values(
        WedgeCase{"SocketThatNeverAnswers", Wedge::silent_socket, "g_dbus_proxy_new_for_bus_sync"},
        WedgeCase{"StoppedBusDaemon", Wedge::stopped_daemon, "g_dbus_proxy_new_for_bus_sync"},
        WedgeCase{"StoppedService", Wedge::stopped_service, "g_dbus_proxy_call_sync"}),
    [](const auto &info) { return std::string(info.param.label); });

}  // namespace
}  // namespace wsuh::test
