// SPDX-License-Identifier: MIT
// A service that answers after GDBus's default timeout of 25 s, within the exchange's
// bound: the client waits for it. Runs 26 s (label "slow").
#include <gtest/gtest.h>

#include <wssecurity_uh.h>

#include "tests/distribution/requests.h"
#include "tests/support/dbus_bus.h"
#include "tests/support/syslog_capture.h"

namespace wsuh::test {
namespace {

TEST(SlowService, AnAnswerBeyondGDBusDefaultTimeoutIsAwaited) {
  PrivateBus bus;
  DistributionService service(bus, {.delay_ms = 26000});
  Request users = borrowed_request({{"alice", "s3cret", 8}});
  gboolean sent = FALSE;
  const SyslogCapture capture =
      capture_syslog([&] { sent = user_dist_proxy_add_users(users.get()); });
  EXPECT_TRUE(sent);
  EXPECT_TRUE(capture.messages.empty());
}

}  // namespace
}  // namespace wsuh::test
