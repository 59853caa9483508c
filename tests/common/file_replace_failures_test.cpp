// SPDX-License-Identifier: MIT
// Writes that fail part of the way: a write() that takes only part of the text (the file
// size limit cuts it, in a child), a close() that reports the error of a write the kernel
// deferred (this binary defines close() to fail once for the new file, as NFS or a full
// thin volume can), and the descriptors the writes leave open.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file_replace.h"
#include "common/glib_owners.h"
#include "tests/policy/child_process.h"
#include "tests/support/device_tree.h"
#include "tests/support/files.h"

namespace {

// The path whose new file ("PATH.wsuh-new.XXXXXX") the next close() fails for; empty: none.
char failing_close_of[PATH_MAX];

bool is_new_file_of(int fd, const char *target) {
  char link[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = readlink(proc.c_str(), link, sizeof link - 1);
  if (length < 0) return false;
  link[length] = '\0';
  return g_str_has_prefix(link, target) && link[strlen(target)] == '.';
}

}  // namespace

// Closes as the C library does, except once for the new file beside failing_close_of:
// the descriptor is gone, as after any close(), and the answer is EIO.
extern "C" int close(int fd) {
  static const auto real_close = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"));
  if (failing_close_of[0] != '\0' && is_new_file_of(fd, failing_close_of)) {
    failing_close_of[0] = '\0';
    real_close(fd);
    errno = EIO;
    return -1;
  }
  return real_close(fd);
}

namespace wsuh::test {
namespace {

namespace fs = std::filesystem;
using File = DevicePath;

constexpr char kOld[] = "the old contents\n";

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

class ReplaceFileFailures : public ::testing::Test {
 protected:
  void SetUp() override { DeviceTree::write(File::current_policy, kOld); }

  // The target keeps its old contents and nothing is left beside it.
  static void expect_untouched() {
    EXPECT_EQ(DeviceTree::read(File::current_policy), kOld);
    EXPECT_EQ(names_in(fs::path(DeviceTree::path(File::current_policy)).parent_path()),
              std::vector<std::string>{"access_policy"});
  }

  DeviceTree tree_;
};

TEST_F(ReplaceFileFailures, AWriteCutShortByTheFileSizeLimitFailsAndLeavesTheTarget) {
  const std::string path = DeviceTree::path(File::current_policy);
  const std::string text(3 * 4096, 'x');
  // In a child, so that the limit binds nothing else: the first write() takes the first
  // 4096 bytes, the next one fails with EFBIG.
  const int outcome = run_in_child(
      [&] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        GUniquePtr<GError> error;
        if (replace_file(path.c_str(), text.data(), text.size(), FileMode::from_umask(0666), Durability::durable,
                         out(error)))
          return 1;
        return strstr(error->message, "write() failed: ") != nullptr ? 0 : 2;
      },
      std::chrono::seconds(30));
  EXPECT_EQ(outcome, 0) << "1: a cut text answered as written; 2: another error; 3: no limit";
  expect_untouched();
}

// Without syncs, close() is where such an error shows; a durable write hears it from
// fsync() already.
TEST_F(ReplaceFileFailures, AFailedCloseOfTheNewFileFailsTheWriteAndLeavesTheTarget) {
  const std::string path = DeviceTree::path(File::current_policy);
  g_strlcpy(failing_close_of, path.c_str(), sizeof failing_close_of);
  const std::string text = "the new contents\n";
  GUniquePtr<GError> error;
  EXPECT_FALSE(replace_file(path.c_str(), text.data(), text.size(), FileMode::exactly(0640), Durability::atomic,
                            out(error)));
  EXPECT_EQ(failing_close_of[0], '\0') << "the new file was never closed";
  ASSERT_TRUE(error);
  EXPECT_TRUE(g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_IO)) << error->message;
  EXPECT_NE(strstr(error->message, "close() failed: "), nullptr) << error->message;
  expect_untouched();
}

TEST_F(ReplaceFileFailures, WritesLeaveNoDescriptorOpen) {
  const std::string path = DeviceTree::path(File::current_policy);
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 40; ++i) {
    const std::string text = "write " + std::to_string(i) + "\n";
    ASSERT_TRUE(replace_file(path.c_str(), text.data(), text.size(), FileMode::from_umask(0666),
                             i % 2 == 0 ? Durability::durable : Durability::atomic, nullptr));
  }
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace wsuh::test
