// SPDX-License-Identifier: MIT
// Two processes on one device tree, as a second daemon across a restart or the sandbox
// beside a running host make them: one writes the users file and the policy in a loop
// while the other starts the library again and again, whose start removes what
// interrupted writes left. Every write must land whole or answer failure, whatever the
// other process's starts do meanwhile.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <wssecurity_uh.h>

#include "common/base64.h"
#include "common/glib_owners.h"
#include "policy/policy_file.h"
#include "tests/distribution/requests.h"
#include "tests/support/device_tree.h"
#include "tests/support/log_capture.h"

namespace wsuh::test {
namespace {

using File = DevicePath;

constexpr int kWrites = 1000;
constexpr char kMedia[] = "[http://www.onvif.org/ver10/media/wsdl]\n";

// A process that starts and stops the library on the tree until it is told to end.
class RepeatedStarts {
 public:
  RepeatedStarts() {
    int stop[2];
    int started[2];
    if (pipe(stop) != 0 || pipe(started) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(stop[1]);
      close(started[0]);
      run(stop[0], started[1]);
    }
    close(stop[0]);
    close(started[1]);
    stop_ = stop[1];
    started_ = started[0];
  }

  ~RepeatedStarts() {
    if (pid_ <= 0) return;
    if (stop_ >= 0) close(stop_);
    if (started_ >= 0) close(started_);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  RepeatedStarts(const RepeatedStarts &) = delete;
  RepeatedStarts &operator=(const RepeatedStarts &) = delete;

  // Whether the process has made its first start, waited for within a bound.
  bool wait_for_first_start() const {
    if (pid_ <= 0) return false;
    pollfd ready{started_, POLLIN, 0};
    char byte = 0;
    return poll(&ready, 1, 60000) == 1 && read(started_, &byte, 1) == 1;
  }

 private:
  [[noreturn]] static void run(int stop, int started) {
    // The library's messages (leftovers removed, ...) are no part of this process's work.
    g_log_set_default_handler([](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr);
    for (bool first = true;; first = false) {
      wssecurity_uh_init();
      wssecurity_uh_cleanup();
      if (first && write(started, "s", 1) != 1) _exit(1);
      pollfd told{stop, POLLIN, 0};
      if (poll(&told, 1, 0) != 0) _exit(0);  // the other end closed
    }
  }

  pid_t pid_ = -1;
  int stop_ = -1;
  int started_ = -1;
};

std::string users_file_of(int write) {
  return "#Version 1.0\nalice:pw-" + std::to_string(write) + ":8\n";
}

std::string policy_upload(int write) {
  const GUniquePtr<gchar> text(g_strdup_printf("%sGetSnapshotUri=%x\n", kMedia, write % 16));
  return GUniquePtr<gchar>(wssecurity_uh_base64_encode(text.get())).get();
}

// The level mask of the snapshot operation in the policy file, or -1.
int snapshot_levels_in_file() {
  const GUniquePtr<GHashTable> policy(wssecurity_uh_load_policy_file(DeviceTree::path(File::current_policy).c_str()));
  if (!policy) return -1;
  const auto *rule =
      static_cast<const wssecurity_uh_access_rule *>(g_hash_table_lookup(policy.get(), "trt:GetSnapshotUri"));
  return rule == nullptr ? -1 : static_cast<int>(rule->levels);
}

class SharedTree : public DeviceTest {
 protected:
  void SetUp() override {
    const std::string policy = std::string(kMedia) + "GetSnapshotUri=8\n";
    DeviceTree::write(File::default_policy, policy);
    DeviceTree::write(File::current_policy, policy);
    DeviceTree::write(File::users_file, users_file_of(-1));
  }

  LogCapture quiet_;
};

TEST_F(SharedTree, WritesBesideAnotherProcesssStartsLandWholeOrAnswerFailure) {
  wssecurity_uh_init();
  const RepeatedStarts other;
  ASSERT_TRUE(other.wait_for_first_start());
  int users_failed = 0, users_torn = 0, policy_failed = 0, policy_torn = 0;
  for (int i = 0; i < kWrites; ++i) {
    const std::string password = "pw-" + std::to_string(i);
    const Request change = borrowed_request({{"alice", password.c_str(), WSSECURITY_UH_LEVEL_ADMIN}});
    if (wssecurity_uh_write_users_to_files(WSSECURITY_UH_CHANGE_SET, change.get()) != WSSECURITY_UH_OK)
      ++users_failed;
    else if (DeviceTree::read(File::users_file) != users_file_of(i))
      ++users_torn;
    if (wssecurity_uh_set_access_policy(policy_upload(i).c_str()) != WSSECURITY_UH_OK)
      ++policy_failed;
    else if (snapshot_levels_in_file() != i % 16)
      ++policy_torn;
  }
  EXPECT_EQ(users_torn, 0) << "users-file writes answered OK whose file was not what they wrote";
  EXPECT_EQ(policy_torn, 0) << "policy uploads answered OK whose file was not what they wrote";
  EXPECT_EQ(users_failed, 0);
  EXPECT_EQ(policy_failed, 0);
}

}  // namespace
}  // namespace wsuh::test
