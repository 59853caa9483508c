#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <wssecurity_uh.h>

#include "tests/support/device_tree.h"
#include "tests/support/log_capture.h"
#include "tools/host-standin/host_standin.h"

namespace wsuh::test {
namespace {

using File = DevicePath;
constexpr char kRootParameter[] = "root.System.RootPwdSet";
constexpr char kMedia[] = "http://www.onvif.org/ver10/media/wsdl";

std::string url_policy(const std::string &snapshot_users, const std::string &stream_users) {
  return "[http/onvif-cgi/jpg/image.cgi]\nusers=" + snapshot_users + "\n\n[rtsp/onvif-media/media.amp]\nusers=" +
         stream_users + "\n";
}

// The user names in the order of the users walk.
std::vector<std::string> walk_order() {
  struct Walk {
    wssecurity_uh_user_visitor visitor;
    std::vector<std::string> names;
  } walk{};
  walk.visitor.callback = [](const gchar *name, wssecurity_uh_user_info *, wssecurity_uh_user_visitor *visitor) {
    reinterpret_cast<Walk *>(visitor)->names.push_back(name);
  };
  wssecurity_uh_get_users(&walk.visitor);
  return walk.names;
}

class UrlPolicyTest : public DeviceTest {
 protected:
  // Loads the users and a policy giving the snapshot and stream operations these masks.
  static void load(const std::string &users_file, const char *snapshot, const char *stream,
                   const char *root_password_set = "yes") {
    DeviceTree::write(File::users_file, users_file);
    std::string policy = std::string("[") + kMedia + "]\n";
    if (snapshot != nullptr) policy += std::string("GetSnapshotUri=") + snapshot + "\n";
    if (stream != nullptr) policy += std::string("GetStreamUri=") + stream + "\n";
    DeviceTree::write(File::current_policy, policy);
    host_standin::set_parameter(kRootParameter, root_password_set);
    wssecurity_uh_init();
  }
  static std::string generate() {
    wssecurity_uh_init_url_policy();
    return DeviceTree::read(File::url_policy);
  }
};

struct UrlCase {
  const char *label;
  const char *users_file;
  const char *snapshot;
  const char *stream;
  const char *root_password_set;
  std::string file;
};

TEST_F(UrlPolicyTest, EveryoneOrNobodyFollowsTheMasksAndTheRootPassword) {
  const UrlCase cases[] = {
      {"no users, no root password", "", "8", "0", "no", url_policy("*;", "*;")},
      {"no users, root password", "", "9", "6", "yes", url_policy("*;", ";")},
      {"anonymous bit with others", "alice:a:8\n", "f", "9", "yes", url_policy("*;", "*;")},
      {"mask 0", "alice:a:8\n", "0", "0", "yes", url_policy(";", ";")},
      {"nobody in the mask", "bob:b:4\ncarol:c:2\n", "8", "8", "yes", url_policy(";", ";")},
      {"level 0 never listed", "lost:l:3\nalice:a:8\n", "e", "2", "yes", url_policy("alice;", ";")},
      {"operation missing from the policy", "alice:a:8\n", nullptr, "8", "yes", url_policy(";", "alice;")},
      {"names escaped for the key file", "x%3Ay;z:a:8\n", "8", "1", "yes", url_policy("x%3Ay\\;z;", "*;")},
  };
  for (const UrlCase &c : cases) {
    SCOPED_TRACE(c.label);
    wssecurity_uh_cleanup();
    host_standin::reset();
    load(c.users_file, c.snapshot, c.stream, c.root_password_set);
    EXPECT_EQ(generate(), c.file);
    EXPECT_EQ(DeviceTree::mode(File::url_policy), 0644u);
    EXPECT_EQ(host_standin::rtsp_read_config_calls(), 1);
  }
}

TEST_F(UrlPolicyTest, UsersAreListedWhenTheirLevelIsInTheMaskInWalkOrder) {
  load("alice:a:8\nbob:b:4\ncarol:c:2\n", "8", "6");
  std::string stream;
  for (const std::string &name : walk_order())
    if (name != "alice") stream += name + ";";
  EXPECT_EQ(generate(), url_policy("alice;", stream));
}

TEST_F(UrlPolicyTest, MissingOperationIsLoggedAndListsNobody) {
  load("alice:a:8\n", "8", nullptr);
  LogCapture log;
  EXPECT_EQ(generate(), url_policy("alice;", ";"));
  EXPECT_EQ(log.messages(), std::vector{warning("Operation \"GetStreamUri\" missing from access policy file")});
}

TEST_F(UrlPolicyTest, GeneratedEveryTimeAndModeRestored) {
  load("alice:a:8\n", "8", "8");
  EXPECT_EQ(generate(), url_policy("alice;", "alice;"));
  std::filesystem::permissions(DeviceTree::path(File::url_policy), std::filesystem::perms::owner_read);
  EXPECT_EQ(generate(), url_policy("alice;", "alice;"));
  EXPECT_EQ(DeviceTree::mode(File::url_policy), 0644u);
  EXPECT_EQ(host_standin::rtsp_read_config_calls(), 2);
}

TEST_F(UrlPolicyTest, UnwritableFileIsLoggedAndTheHostIsStillTold) {
  load("alice:a:8\n", "8", "8");
  const std::string path = DeviceTree::path(File::url_policy);
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  LogCapture log;
  wssecurity_uh_init_url_policy();
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].level, unsigned{G_LOG_LEVEL_WARNING});
  EXPECT_EQ(messages[0].text.rfind("Failed to save file " + path + ": ", 0), 0u) << messages[0].text;
  EXPECT_EQ(messages[1], warning("Failed to chmod file " + path));
  EXPECT_EQ(messages[1].initialize_calls, 1);
  EXPECT_EQ(host_standin::rtsp_read_config_calls(), 1);
}

}  // namespace
}  // namespace wsuh::test
