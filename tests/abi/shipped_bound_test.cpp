// SPDX-License-Identifier: MIT
// The shared library as a daemon loads it, against a bus that accepts the connection and
// never answers: the exchange gives up after its full 60000 ms, not sooner, and returns
// as for an absent service. Runs about a minute (label "slow").
#include <gtest/gtest.h>
#include <syslog.h>

#include <chrono>
#include <string>

#include <wssecurity_uh.h>

#include "tests/support/syslog_capture.h"
#include "tests/support/watchdog.h"
#include "tests/support/wedged_bus.h"

namespace wsuh::test {
namespace {

using namespace std::chrono_literals;

constexpr long long kShippedBoundMs = 60000;

TEST(ShippedLibrary, ExchangeWithASilentBusGivesUpAfterTheFullSixtySeconds) {
  // Its report is half of what it shows, and a minute is long to find that out after.
  if (std::string reason; !syslog_capture_possible(reason)) GTEST_SKIP() << "syslog not captured: " << reason;
  const SilentBus silent;
  ASSERT_TRUE(silent.listening());
  GHashTable *users = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr,
                                            reinterpret_cast<GDestroyNotify>(wssecurity_uh_free_user_info));
  wssecurity_uh_user_info *alice = wssecurity_uh_allocate_user_info();
  alice->username = g_strdup("alice");
  alice->password = g_strdup("s3cret");
  alice->level = WSSECURITY_UH_LEVEL_ADMIN;
  g_hash_table_add(users, alice);

  const Watchdog watchdog(150s, "the shipped library's exchange with a silent bus");
  gboolean sent = TRUE;
  long long elapsed_ms = 0;
  const SyslogCapture capture = capture_syslog([&] {
    const long long started = monotonic_ms();
    sent = user_dist_proxy_add_users(users);
    elapsed_ms = monotonic_ms() - started;
  });
  g_hash_table_unref(users);

  EXPECT_FALSE(sent);
  EXPECT_GE(elapsed_ms, kShippedBoundMs);
  EXPECT_GE(silent.accepted(), 1);
  ASSERT_TRUE(capture.available) << capture.unavailable_reason;
  ASSERT_EQ(capture.messages.size(), 1u);
  EXPECT_EQ(capture.messages[0].priority, LOG_EMERG);
  EXPECT_EQ(capture.messages[0].text,
            "Panic: User distribution failed (g_dbus_proxy_new_for_bus_sync): Timeout was reached\n");
}

}  // namespace
}  // namespace wsuh::test
