// SPDX-License-Identifier: MIT
// Every suite runs where the machine's own device files are out of its reach
// (tests/support/isolated.sh). Shown with the device paths as the library ships them, as
// a broken device-path hook would leave them: each road that writes a device file fails,
// and the machine's directories stay as they were.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <wssecurity_uh.h>

#include "common/device_paths.h"
#include "common/glib_owners.h"
#include "tests/support/log_capture.h"
#include "tools/host-standin/host_standin.h"

namespace wsuh::test {
namespace {

namespace fs = std::filesystem;

constexpr const char *kGuarded[] = {"/etc/ws/security", "/usr/etc/defaultfiles", "/var/run/wsd", "/etc/wsd"};

// The directory or, where the machine lacks it, its nearest existing parent.
std::string nearest_existing(fs::path path) {
  std::error_code ignored;
  while (!fs::exists(path, ignored)) path = path.parent_path();
  return path;
}

bool is_read_only(const std::string &path) {
  struct statvfs info {};
  return statvfs(path.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

// The names in each guarded directory, or "(absent)".
std::map<std::string, std::vector<std::string>> guarded_contents() {
  std::map<std::string, std::vector<std::string>> contents;
  for (const char *directory : kGuarded) {
    std::error_code error;
    auto &names = contents[directory];
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
      names.push_back(it->path().filename());
    if (error) names = {"(absent)"};
  }
  return contents;
}

GHashTable *one_user(const char *name, const char *password, gint level) {
  GHashTable *users = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                            reinterpret_cast<GDestroyNotify>(wssecurity_uh_free_user_info));
  wssecurity_uh_user_info *user = wssecurity_uh_allocate_user_info();
  user->username = g_strdup(name);
  user->password = g_strdup(password);
  user->level = level;
  g_hash_table_insert(users, user->username, user);
  return users;
}

TEST(Isolation, WithTheShippedDevicePathsNoWriteReachesTheMachinesFiles) {
  if (g_strcmp0(g_getenv("WSUH_TEST_ISOLATION"), "namespace") != 0) {
    const char *reason = g_getenv("WSUH_TEST_ISOLATION_REASON");
    GTEST_SKIP() << "no private mount namespace here (" << (reason != nullptr ? reason : "not started by isolated.sh")
                 << "): the tests run as they are, and the device tree's check of the library's paths keeps them "
                    "off the machine's files";
  }
  // Nothing is tried unless each directory, or its nearest existing parent, is read-only.
  for (const char *directory : kGuarded) {
    const std::string where = nearest_existing(directory);
    ASSERT_TRUE(is_read_only(where)) << where << " is writable here: " << directory << " is within reach";
    if (where == directory) {
      ASSERT_TRUE(fs::is_empty(where)) << directory << " is not empty here";
    }
  }
  const auto before = guarded_contents();

  set_device_root(nullptr);  // the paths as shipped
  host_standin::reset();
  host_standin::set_parameter("root.System.RootPwdSet", "yes");
  LogCapture log;
  wssecurity_uh_init();
  const GUniquePtr<GHashTable> alice(one_user("alice", "isolated-pass", WSSECURITY_UH_LEVEL_ADMIN));
  EXPECT_EQ(wssecurity_uh_write_users_to_files(WSSECURITY_UH_CHANGE_CREATE, alice.get()),
            WSSECURITY_UH_ERROR_WRITE_FAILED);
  const std::string policy = "[http://www.onvif.org/ver10/media/wsdl]\nGetStreamUri=e\n";
  const GUniquePtr<gchar> upload(g_base64_encode(reinterpret_cast<const guchar *>(policy.data()), policy.size()));
  EXPECT_EQ(wssecurity_uh_set_access_policy(upload.get()), WSSECURITY_UH_ERROR);
  wssecurity_uh_init_url_policy();
  wssecurity_uh_cleanup();

  EXPECT_EQ(guarded_contents(), before);
  std::vector<std::string> failed_writes;
  for (const std::string &text : log.texts()) {
    for (const char *start : {"Failed to write to /etc/ws/security/ws_users: ", "Unable to save new access policy: ",
                              "Failed to save file /var/run/wsd/url_policy: "})
      if (text.rfind(start, 0) == 0) failed_writes.push_back(start);
  }
  EXPECT_EQ(failed_writes.size(), 3u) << testing::PrintToString(log.texts());
}

}  // namespace
}  // namespace wsuh::test
