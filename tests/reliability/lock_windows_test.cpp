// SPDX-License-Identifier: MIT
// The locks that make a check and what it allows one step, with the window held open:
// a user change held at the distribution service (it holds the users lock meanwhile), a
// walk over the users whose callback waits (the same lock), a policy read whose warning
// waits in the log handler (the policy lock). A second caller started in the window
// must not get through before it closes; and what it then answers shows it waited. A
// missing lock fails these on every run, in any build; a present one cannot make them
// fail, however long the window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <wssecurity_uh.h>

#include "common/glib_owners.h"
#include "tests/distribution/requests.h"
#include "tests/support/dbus_bus.h"
#include "tests/support/device_tree.h"
#include "tests/support/eventually.h"
#include "tests/support/held_locks.h"
#include "tests/support/log_capture.h"
#include "tests/support/watchdog.h"
#include "tools/host-standin/host_standin.h"

namespace wsuh::test {
namespace {

using ::wsuh::test::PrintTo;
using namespace std::chrono_literals;
using File = DevicePath;

// How long a second caller gets to come through while the window is held. One that does
// took no lock; one that waits is not affected by the length.
constexpr auto kWindow = 200ms;
constexpr char kRootParameter[] = "root.System.RootPwdSet";
constexpr char kPolicy[] = "[http://www.onvif.org/ver10/media/wsdl]\nGetSnapshotUri=8\nGetStreamUri=e\n";

template <typename Result>
bool returns_within_the_window(std::future<Result> &call) {
  return call.wait_for(kWindow) == std::future_status::ready;
}

wsd_wssecurity_userdata caller(guint32 levels, guint32 qualifier2) {
  wsd_wssecurity_userdata record{};
  record.levels = levels;
  record.qualifier2 = qualifier2;
  return record;
}

// A user change that waits at the service until the test lets it go.
class HeldChange : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTree::write(File::default_policy, kPolicy);
    DeviceTree::write(File::current_policy, kPolicy);
  }

  // Starts the change on a thread of its own and returns once the service holds it.
  std::future<gint> hold(std::function<gint()> change) {
    auto held = std::async(std::launch::async, std::move(change));
    if (!eventually([this] { return !service_.calls().empty() && users_lock_held_elsewhere(); }, 30s)) {
      ADD_FAILURE() << "the change never reached the service";
      std::abort();  // its thread can never be joined
    }
    return held;
  }

  PrivateBus bus_;
  DistributionService service_{bus_, {.hold = true}};
  Watchdog watchdog_{60s, "a test of a held window"};
};

// Two creates at once, where the first one's success must make the second fail.
struct CreateRace {
  const char *label;
  int stored;  // numbered users loaded beforehand
  const char *first;
  const char *second;
  gint second_result;
  guint users_after;
};

class ConcurrentCreates : public HeldChange, public ::testing::WithParamInterface<CreateRace> {};

TEST_P(ConcurrentCreates, TheSecondIsCheckedAgainstTheFirst) {
  const CreateRace &race = GetParam();
  load_numbered_users(race.stored);
  auto first = hold([&] { return wssecurity_uh_create_users(new_request({{race.first, "pw-1", 2}})); });
  auto second = std::async(std::launch::async,
                           [&] { return wssecurity_uh_create_users(new_request({{race.second, "pw-2", 2}})); });
  EXPECT_FALSE(returns_within_the_window(second)) << "answered while the first create held the users lock";
  service_.release();
  EXPECT_EQ(first.get(), WSSECURITY_UH_OK);
  EXPECT_EQ(second.get(), race.second_result);
  EXPECT_EQ(wssecurity_uh_get_users_size(), race.users_after);
  EXPECT_EQ(service_.calls().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    UsersLock, ConcurrentCreates,
    ::testing::Values(CreateRace{"TheTwentiethAndATwentyFirst", 19, "twentieth", "twenty-first",
                                 WSSECURITY_UH_ERROR_TOO_MANY_USERS, 20},
                      CreateRace{"TheSameNameTwice", 5, "carol", "carol", WSSECURITY_UH_ERROR_USERNAME_CLASH, 6}),
    [](const auto &info) { return std::string(info.param.label); });

gint64 walk_count() {
  wssecurity_uh_user_visitor visitor{nullptr, 0, 0};
  wssecurity_uh_get_users(&visitor);
  return visitor.count;
}

gint64 stream_uri_level() { return static_cast<gint64>(wssecurity_uh_get_operation_level("trt:GetStreamUri")); }

gint password_is(gpointer expected, const gchar *stored) {
  return g_strcmp0(static_cast<const gchar *>(expected), stored) == 0 ? 1 : -1;
}

// A question asked while a window is held, and its answer once the window has closed.
struct Reader {
  const char *label;
  std::function<gint64()> ask;
  gint64 after;
};

// Asked while the first user's creation is held. Without users and without a root
// password access control is off, so a question that does not wait answers as if nobody
// had been created.
class ReadersWait : public HeldChange, public ::testing::WithParamInterface<Reader> {};

TEST_P(ReadersWait, ForAChangeHeldAtTheService) {
  const Reader &reader = GetParam();
  host_standin::set_parameter(kRootParameter, "no");
  wssecurity_uh_init();
  auto change = hold([] { return wssecurity_uh_create_users(new_request({{"alice", "a-pass", 0}})); });
  auto answer = std::async(std::launch::async, reader.ask);
  EXPECT_FALSE(returns_within_the_window(answer)) << "answered while a change held the users lock";
  service_.release();
  EXPECT_EQ(change.get(), WSSECURITY_UH_OK);
  EXPECT_EQ(answer.get(), reader.after);
}

INSTANTIATE_TEST_SUITE_P(
    UsersLock, ReadersWait,
    ::testing::Values(
        Reader{"UserLevel", [] { return gint64{wssecurity_uh_get_user_level("alice")}; }, 8},
        Reader{"UserCount", [] { return gint64{wssecurity_uh_get_users_size()}; }, 1},
        Reader{"UserWalk", walk_count, 1},
        Reader{"PasswordCheck",
               [] {
                 wssecurity_uh_password_check check{password_is, const_cast<gchar *>("a-pass")};
                 return gint64{wssecurity_uh_validate_password(&check, "alice")};
               },
               1},
        Reader{"RootPasswordFlag", [] { return gint64{wssecurity_uh_root_pwd_set()}; }, FALSE},
        Reader{"Authorization",
               [] {
                 const wsd_wssecurity_userdata anonymous = caller(WSSECURITY_UH_LEVEL_ANONYMOUS, 0);
                 host_standin::set_thread_userdata(&anonymous);
                 return gint64{wssecurity_uh_allowed_access(nullptr, "trt:GetStreamUri", nullptr, nullptr)};
               },
               FALSE},
        Reader{"OperationLevel", stream_uri_level, 0xe}),
    [](const auto &info) { return std::string(info.param.label); });

// The persist step applies its change under the users lock: never while a walk over the
// users holds it.
class WalkHeld : public DeviceTest {};

struct HeldWalk {
  wssecurity_uh_user_visitor visitor{nullptr, 0, 0};
  std::atomic<bool> walking{false};
  std::atomic<bool> persisting{false};
  gint carol_during_walk = -1;
};

TEST_F(WalkHeld, PersistingAppliesItsChangeOnlyAfterTheWalk) {
  const Watchdog watchdog(60s, "a persist during a walk");
  load_users({{"alice", "a", 8}});
  HeldWalk walk;
  walk.visitor.callback = [](const gchar *, wssecurity_uh_user_info *, wssecurity_uh_user_visitor *visitor) {
    auto *held = reinterpret_cast<HeldWalk *>(visitor);
    held->walking = true;
    while (!held->persisting) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(kWindow);
    // This thread holds the users lock: the recursive lock lets it ask.
    held->carol_during_walk = wssecurity_uh_get_user_level("carol");
  };
  std::thread walker([&] { wssecurity_uh_get_users(&walk.visitor); });
  while (!walk.walking) std::this_thread::sleep_for(1ms);
  Request carol = borrowed_request({{"carol", "c", 8}});
  auto persist = std::async(std::launch::async, [&] {
    walk.persisting = true;
    return wssecurity_uh_write_users_to_files(WSSECURITY_UH_CHANGE_CREATE, carol.get());
  });
  walker.join();
  EXPECT_EQ(walk.carol_during_walk, 0) << "the change was applied while the walk held the users lock";
  EXPECT_EQ(persist.get(), WSSECURITY_UH_OK);
  EXPECT_EQ(wssecurity_uh_get_user_level("carol"), 8);
}

// The policy lock, held by a read of the current policy file: the file is missing, and
// the read's warning, which it logs before it lets go of the lock, waits in the log
// handler until the test lets it go.
class PolicyReadHeld : public DeviceTest, public ::testing::WithParamInterface<Reader> {
 protected:
  void SetUp() override {
    host_standin::set_parameter(kRootParameter, "yes");
    DeviceTree::write(File::default_policy, kPolicy);
    DeviceTree::write(File::current_policy, kPolicy);
    load_users({{"alice", "a", 8}});
    DeviceTree::remove(File::current_policy);
    handler_ = g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL |
                                                                      G_LOG_FLAG_RECURSION),
                                 hold_the_read_warning, this);
  }
  void TearDown() override {
    let_the_read_finish();
    g_log_remove_handler(nullptr, handler_);
    DeviceTest::TearDown();
  }

  void let_the_read_finish() {
    std::lock_guard lock(mutex_);
    released_ = true;
    woken_.notify_all();
  }

 private:
  static void hold_the_read_warning(const gchar *, GLogLevelFlags, const gchar *message, gpointer data) {
    auto *self = static_cast<PolicyReadHeld *>(data);
    if (!g_str_has_prefix(message, "Unable to get contents from ")) return;
    std::unique_lock lock(self->mutex_);
    self->woken_.wait(lock, [self] { return self->released_; });
  }

  std::mutex mutex_;
  std::condition_variable woken_;
  bool released_ = false;
  guint handler_ = 0;
};

TEST_P(PolicyReadHeld, AuthorizationAndUploadsWait) {
  const Reader &reader = GetParam();
  const Watchdog watchdog(60s, "a question during a held policy read");
  auto read = std::async(std::launch::async, [] {
    GUniquePtr<gchar> text;
    return wssecurity_uh_get_access_policy(out(text));
  });
  while (!policy_lock_held_elsewhere()) std::this_thread::sleep_for(1ms);
  auto answer = std::async(std::launch::async, reader.ask);
  EXPECT_FALSE(returns_within_the_window(answer)) << "answered while the policy lock was held";
  EXPECT_FALSE(DeviceTree::exists(File::current_policy)) << "the policy file was written while the policy lock was held";
  let_the_read_finish();
  EXPECT_EQ(read.get(), WSSECURITY_UH_ERROR_POLICY_NOT_FOUND);
  EXPECT_EQ(answer.get(), reader.after);
}

INSTANTIATE_TEST_SUITE_P(
    PolicyLock, PolicyReadHeld,
    ::testing::Values(
        Reader{"Authorization",
                     [] {
                       const wsd_wssecurity_userdata viewer = caller(WSSECURITY_UH_LEVEL_VIEWER, 1);
                       host_standin::set_thread_userdata(&viewer);
                       return gint64{wssecurity_uh_allowed_access(nullptr, "trt:GetStreamUri", nullptr, nullptr)};
                     },
                     TRUE},
        Reader{"OperationLevel", stream_uri_level, 0xe},
        Reader{"Upload",
                     [] {
                       const std::string upload = "[http://www.onvif.org/ver10/media/wsdl]\nGetStreamUri=2\n";
                       const GUniquePtr<gchar> text(
                           g_base64_encode(reinterpret_cast<const guchar *>(upload.data()), upload.size()));
                       return gint64{wssecurity_uh_set_access_policy(text.get())};
                     },
                     WSSECURITY_UH_OK}),
    [](const auto &info) { return std::string(info.param.label); });

}  // namespace
}  // namespace wsuh::test
