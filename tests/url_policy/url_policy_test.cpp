// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <wssecurity_uh.h>

#include "common/glib_owners.h"
#include "tests/support/device_tree.h"
#include "tests/support/log_capture.h"
#include "tools/host-standin/host_standin.h"

namespace wsuh::test {
namespace {

using File = DevicePath;
constexpr char kRootParameter[] = "root.System.RootPwdSet";
constexpr char kMedia[] = "http://www.onvif.org/ver10/media/wsdl";

// The exact text expected in the generated file: both rows are present, the snapshot row first,
// even when nobody may use them. A list of "*;" stands for everyone and ";" for nobody; each
// listed name ends in a semicolon.
std::string url_policy(const std::string &snapshot_users, const std::string &stream_users) {
  return "[http/onvif-cgi/jpg/image.cgi]\nusers=" + snapshot_users + "\n\n[rtsp/onvif-media/media.amp]\nusers=" +
         stream_users + "\n";
}

// The user names in the order of the users walk.
std::vector<std::string> walk_order() {
  // The visitor must stay the first member: the callback gets only its address and casts that back
  // to the whole Walk to reach the names.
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
    // A null mask leaves the operation out of the policy file, which is a different case from a
    // mask of 0: there the operation is present but its mask has no bits.
    if (snapshot != nullptr) policy += std::string("GetSnapshotUri=") + snapshot + "\n";
    if (stream != nullptr) policy += std::string("GetStreamUri=") + stream + "\n";
    DeviceTree::write(File::current_policy, policy);
    // Set before initialisation, as the files are, so that the library starts with all its inputs
    // in place.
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

// Masks are hexadecimal digits matched against the users' levels. Mask 9 is 8 + 1, and its 1 bit
// opens the row to everyone, while mask 6 is 4 + 2 and, with no users but a root password set,
// gives ";". Without users and without a root password even mask 0 gives "*;". The user with level
// 3 is not listed although 3 shares a bit with both masks of its case.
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
    // The fixture is set up once for the whole table, so each case clears the library and the host
    // itself. Otherwise the call count below, expected to be exactly 1, would add up over the
    // cases.
    wssecurity_uh_cleanup();
    host_standin::reset();
    load(c.users_file, c.snapshot, c.stream, c.root_password_set);
    EXPECT_EQ(generate(), c.file);
    EXPECT_EQ(DeviceTree::mode(File::url_policy), 0644u);
    EXPECT_EQ(host_standin::rtsp_read_config_calls(), 1);
  }
}

// The names a key-file reader (as the host's RTSP and HTTP servers are) takes from a row.
std::vector<std::string> read_row(const char *group) {
  // A failure to load or parse comes back as a one-entry list holding the error text, so the
  // comparison in the test fails and shows the reason. Names are sorted because the order of the
  // users walk is not the point here; expected lists must therefore be written in byte order, such
  // as "a;b;" before "alice".
  GUniquePtr<GKeyFile> key_file(g_key_file_new());
  GUniquePtr<GError> error;
  if (!g_key_file_load_from_file(key_file.get(), DeviceTree::path(File::url_policy).c_str(), G_KEY_FILE_NONE,
                                 out(error)))
    return {"<unreadable: " + std::string(error->message) + ">"};
  GUniqueStrv list(g_key_file_get_string_list(key_file.get(), group, "users", nullptr, out(error)));
  if (!list) return {"<unreadable list: " + std::string(error->message) + ">"};
  std::vector<std::string> names(list.get(), list.get() + g_strv_length(list.get()));
  std::sort(names.begin(), names.end());
  return names;
}

// Users of every name a users file can hold beside alice, all viewers, on a stream row
// open to viewers: a reader sees alice and the user under the name it stands for, or
// alice alone with a warning when no listing could stand for that user.
TEST_F(UrlPolicyTest, NoUserNameMakesAReaderSeeAnEntryItDoesNotStandFor) {
  // Starts with the quote that closes the user name, so each expected warning is the name as
  // logged, this text and then the reason.
  const std::string left_out = "\" left out of the URL policy for rtsp/onvif-media/media.amp: its name as listed ";
  // In the case that is not UTF-8 the bad byte is logged as the replacement character. Its
  // literals are split because a "d" directly after \xff would be read as another hex digit.
  const struct {
    const char *label;
    const char *line;
    std::vector<std::string> read;
    std::vector<std::string> warnings;
  } cases[] = {
      {"star", "*:s:2\n", {"alice"}, {"User \"*" + left_out + "would read as everyone"}},
      {"empty", ":s:2\n", {"alice"}, {"User \"" + left_out + "is empty"}},
      {"not UTF-8", "b\xff" "d:s:2\n", {"alice"}, {"User \"b\xef\xbf\xbd" "d" + left_out + "is not valid UTF-8"}},
      // Everything else reads back as itself: the key-file list escapes what it must.
      {"semicolons", "a;b;:s:2\n", {"a;b;", "alice"}, {}},
      {"star after a blank", " *:s:2\n", {" *", "alice"}, {}},
      {"star before a blank", "* :s:2\n", {"* ", "alice"}, {}},
      {"two stars", "**:s:2\n", {"**", "alice"}, {}},
      {"backslashes", "\\s\\:s:2\n", {"\\s\\", "alice"}, {}},
      {"key-file syntax", "[g]=k#:s:2\n", {"[g]=k%23", "alice"}, {}},  // listed encoded
      {"encoded colon", "x%3Ay:s:2\n", {"alice", "x%3Ay"}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    wssecurity_uh_cleanup();
    host_standin::reset();
    // Mask 8 keeps these level 2 users off the snapshot row, so an unusable name is reported once,
    // for the stream row alone.
    load(std::string("alice:a:2\n") + c.line, "8", "2");
    LogCapture log;
    wssecurity_uh_init_url_policy();
    EXPECT_EQ(read_row("rtsp/onvif-media/media.amp"), c.read);
    EXPECT_EQ(log.texts(), c.warnings);
  }
}

// With its only matching user left out, the stream row must become ";" and not "*;", which would
// open it to everyone.
TEST_F(UrlPolicyTest, AUserWhoseNameCannotBeListedLeavesARowToNobody) {
  load("*:s:2\n", "8", "2");
  LogCapture quiet;
  EXPECT_EQ(generate(), url_policy(";", ";"));
}

TEST_F(UrlPolicyTest, UsersAreListedWhenTheirLevelIsInTheMaskInWalkOrder) {
  load("alice:a:8\nbob:b:4\ncarol:c:2\n", "8", "6");
  std::string stream;
  // The expected order comes from the walk itself, so the test does not assume that users come in
  // file order. Mask 6 is 4 + 2: it takes bob and carol and passes over alice, whose level is 8.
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
  // Takes away the owner's write permission; the next generation must still succeed, bring the
  // mode back to 0644 and tell the host a second time although the content is the same.
  std::filesystem::permissions(DeviceTree::path(File::url_policy), std::filesystem::perms::owner_read);
  EXPECT_EQ(generate(), url_policy("alice;", "alice;"));
  EXPECT_EQ(DeviceTree::mode(File::url_policy), 0644u);
  EXPECT_EQ(host_standin::rtsp_read_config_calls(), 2);
}

TEST_F(UrlPolicyTest, ADirectoryInTheFilesPlaceKeepsItsMode) {
  load("alice:a:8\n", "8", "8");
  const std::string path = DeviceTree::path(File::url_policy);
  // The inner directory keeps the path from being an empty directory that a plain remove could
  // clear.
  std::filesystem::create_directories(path + "/inside");
  chmod(path.c_str(), 0700);
  LogCapture log;
  wssecurity_uh_init_url_policy();
  EXPECT_EQ(DeviceTree::mode(File::url_policy), 0700u);
  const auto messages = log.messages();
  // Stops here on any other count, since the next line indexes the second message.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], warning("Failed to chmod file " + path));
}

TEST_F(UrlPolicyTest, UnwritableFileIsLoggedAndTheHostIsStillTold) {
  load("alice:a:8\n", "8", "8");
  const std::string path = DeviceTree::path(File::url_policy);
  // With the parent directory gone, both saving the file and changing its mode fail, which gives
  // the two warnings in that order.
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  LogCapture log;
  wssecurity_uh_init_url_policy();
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].level, unsigned{G_LOG_LEVEL_WARNING});
  // Only the start of the message is compared; what follows the colon is left open.
  EXPECT_EQ(messages[0].text.rfind("Failed to save file " + path + ": ", 0), 0u) << messages[0].text;
  EXPECT_EQ(messages[1], warning("Failed to chmod file " + path));
  EXPECT_EQ(messages[1].initialize_calls, 1);
  EXPECT_EQ(host_standin::rtsp_read_config_calls(), 1);
}

}  // namespace
}  // namespace wsuh::test
