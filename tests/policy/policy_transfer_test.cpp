// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <wssecurity_uh.h>

#include "common/base64.h"
#include "policy/policy_file.h"
#include "policy/policy_store.h"
#include "tests/policy/child_process.h"
#include "tests/policy/policy_support.h"
#include "tests/support/device_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/user_namespace.h"
#include "tools/host-standin/host_standin.h"

namespace wsuh::test {
namespace {

using File = DevicePath;
using namespace std::chrono_literals;

// Exercises the library's policy download and upload calls against a device tree, checking the
// answer code, the policy in memory, the file on disk, the logged messages and the regenerated URL
// policy. Most cases share a fixture that lays out the users and the default policy and then
// starts the library, so a refused upload is recognised by everything still matching that start.
// The full-disk and multi-threaded cases run in a child process and report through its exit code,
// which keeps a mount or a deadlock out of the test process.
std::string base64(const std::string &text) {
  // The explicit size lets a text with a NUL byte inside be encoded whole; one of the invalid
  // uploads depends on that.
  GUniquePtr<gchar> encoded(g_base64_encode(reinterpret_cast<const guchar *>(text.data()), text.size()));
  return encoded.get();
}

// Takes the length from the decoder rather than from a terminator, so a comparison with the file
// covers every byte, even after a NUL.
std::string unbase64(const std::string &text) {
  gsize length = 0;
  GUniquePtr<gchar> decoded(reinterpret_cast<gchar *>(g_base64_decode(text.c_str(), &length)));
  return std::string(decoded.get(), length);
}

const std::string kDefaultFile =
    group(kMedia, {{"GetSnapshotUri", "f"}, {"GetStreamUri", "e"}, {"GetProfiles", "e"}}) +
    group("UpdateBehavior", {{"NewOperations", "USE_DEFAULTS"}});
// The same policy as entries() shows it: media operations are keyed with trt: and UpdateBehavior
// keys with update:, so GetStreamUri=e in the file becomes trt:GetStreamUri with the text e.
const Entries kDefaults = {{"trt:GetSnapshotUri", "f"},
                           {"trt:GetStreamUri", "e"},
                           {"trt:GetProfiles", "e"},
                           {"update:NewOperations", "USE_DEFAULTS"}};

// SetUp writes a default policy but no current one, yet after init the tests find kDefaults in
// memory and a current policy file on disk. A test that needs other files has to change them after
// SetUp, and restart the library if they must be loaded.
class TransferTest : public DeviceTest {
 protected:
  void SetUp() override {
    host_standin::set_parameter("root.System.RootPwdSet", "yes");
    DeviceTree::write(File::users_file, "alice:a:8\n");
    DeviceTree::write(File::default_policy, kDefaultFile);
    wssecurity_uh_init();
  }
  // current() shows the table in memory and on_disk() loads the file afresh; a test compares both,
  // since an upload could reach one and miss the other.
  static Entries current() { return entries(current_policy()); }
  static Entries on_disk() { return file_entries(DeviceTree::path(File::current_policy)); }
  // Encodes the plain key-file text first. The temporary string lives until the end of the full
  // expression, so its c_str() stays valid during the call.
  static gint set(const std::string &text) { return wssecurity_uh_set_access_policy(base64(text).c_str()); }
};

TEST_F(TransferTest, GetHandsOutTheFileAsBase64) {
  const std::string file = DeviceTree::read(File::current_policy);
  gchar *text = nullptr;
  ASSERT_EQ(wssecurity_uh_get_access_policy(&text), WSSECURITY_UH_OK);
  GUniquePtr<gchar> owned(text);
  EXPECT_EQ(unbase64(text), file);
}

TEST_F(TransferTest, GetWithoutAFileOrFromAnEmptyOneAnswers15AndLeavesTheTextAlone) {
  const std::string path = DeviceTree::path(File::current_policy);
  // The out parameter starts at a local array, so a store of any other pointer, null included,
  // shows up when the addresses are compared below.
  gchar mark[] = "untouched";
  gchar *text = mark;
  DeviceTree::remove(File::current_policy);
  {
    // This capture ends with its block, so the empty-file case below starts with no messages from
    // this one.
    LogCapture log;
    EXPECT_EQ(wssecurity_uh_get_access_policy(&text), WSSECURITY_UH_ERROR_POLICY_NOT_FOUND);
    ASSERT_EQ(log.messages().size(), 1u);
    const std::string message = log.messages()[0].text;
    // rfind with position 0 is a prefix test; the system's error text after the colon is left
    // open.
    EXPECT_EQ(message.rfind("Unable to get contents from " + path + ": ", 0), 0u) << message;
    EXPECT_EQ(message.back(), '\n');
    EXPECT_EQ(text, mark);
  }
  // An empty file gets the same answer as an absent one, but without a message.
  DeviceTree::write(File::current_policy, "");
  LogCapture log;
  EXPECT_EQ(wssecurity_uh_get_access_policy(&text), WSSECURITY_UH_ERROR_POLICY_NOT_FOUND);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(text, mark);
}

TEST_F(TransferTest, GetOfAnUnreadableFileAnswers1) {
  DeviceTree::remove(File::current_policy);
  // A directory under the file's name exists but cannot be read as a file, which sets this failure
  // apart from the absent file that answers 15.
  std::filesystem::create_directory(DeviceTree::path(File::current_policy));
  gchar *text = nullptr;
  LogCapture log;
  EXPECT_EQ(wssecurity_uh_get_access_policy(&text), WSSECURITY_UH_ERROR);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(log.messages().size(), 1u);
}

TEST_F(TransferTest, GetOfAFileLargerThanAnyPolicyAnswers1AndLeavesTheTextAlone) {
  const std::string path = DeviceTree::path(File::current_policy);
  std::string text = DeviceTree::read(File::current_policy);
  // One byte over the limit. The padding is blank lines, which a key file may contain, so the size
  // is the only thing wrong with the text.
  text.resize(kPolicyFileLimit + 1, '\n');
  DeviceTree::write(File::current_policy, text);
  gchar mark[] = "untouched";
  gchar *handed_out = mark;
  LogCapture log;
  EXPECT_EQ(wssecurity_uh_get_access_policy(&handed_out), WSSECURITY_UH_ERROR);
  EXPECT_EQ(handed_out, mark);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Unable to get contents from " + path + ": Larger than 1048576 bytes\n"});
}

TEST_F(TransferTest, SetOfTheTextGetReturnedRewritesTheFileAndTheUrlPolicy) {
  gchar *text = nullptr;
  ASSERT_EQ(wssecurity_uh_get_access_policy(&text), WSSECURITY_UH_OK);
  GUniquePtr<gchar> owned(text);
  // With the file gone, what on_disk() finds below can only come from the upload.
  DeviceTree::remove(File::current_policy);
  EXPECT_EQ(wssecurity_uh_set_access_policy(text), WSSECURITY_UH_OK);
  EXPECT_EQ(current(), kDefaults);
  EXPECT_EQ(on_disk(), kDefaults);
  // The count is exactly 1 after init and one upload, so this also fails if starting the library
  // makes such a call.
  EXPECT_EQ(host_standin::rtsp_read_config_calls(), 1);
  EXPECT_TRUE(DeviceTree::exists(File::url_policy));
}

TEST_F(TransferTest, PartialUploadKeepsTheOtherLevelsAndUnknownOperationsAreDropped) {
  // Only GetStreamUri is both uploaded and already known, so it alone changes, from e to 8.
  // Unknown and Extra have no counterpart in the policy in force and vanish, while the operations
  // left out keep their levels.
  EXPECT_EQ(set(group(kMedia, {{"GetStreamUri", "8"}, {"Unknown", "8"}}) +
                group("UpdateBehavior", {{"Extra", "x"}})),
            WSSECURITY_UH_OK);
  const Entries expected = {{"trt:GetSnapshotUri", "f"},
                            {"trt:GetStreamUri", "8"},
                            {"trt:GetProfiles", "e"},
                            {"update:NewOperations", "USE_DEFAULTS"}};
  EXPECT_EQ(current(), expected);
  EXPECT_EQ(on_disk(), expected);
  EXPECT_EQ(wssecurity_uh_get_operation_level("trt:GetStreamUri"), 8u);
  // get returns what the writer produced.
  gchar *text = nullptr;
  ASSERT_EQ(wssecurity_uh_get_access_policy(&text), WSSECURITY_UH_OK);
  GUniquePtr<gchar> owned(text);
  EXPECT_EQ(unbase64(text), DeviceTree::read(File::current_policy));
}

TEST_F(TransferTest, AcceptedPolicyRegeneratesTheUrlPolicy) {
  ASSERT_EQ(set(group(kMedia, {{"GetSnapshotUri", "8"}, {"GetStreamUri", "1"}})), WSSECURITY_UH_OK);
  // alice, whose users line ends in 8, is listed for the snapshot path now that GetSnapshotUri has
  // level 8; GetStreamUri at level 1 opens the stream path to everyone, written as *.
  EXPECT_EQ(DeviceTree::read(File::url_policy),
            "[http/onvif-cgi/jpg/image.cgi]\nusers=alice;\n\n[rtsp/onvif-media/media.amp]\nusers=*;\n");
}

TEST_F(TransferTest, NoTextAnswers2) {
  LogCapture log;
  EXPECT_EQ(wssecurity_uh_set_access_policy(nullptr), WSSECURITY_UH_ERROR_MISSING_ARGUMENT);
  EXPECT_EQ(wssecurity_uh_get_access_policy(nullptr), WSSECURITY_UH_ERROR_MISSING_ARGUMENT);
  EXPECT_TRUE(log.messages().empty());
}

// Asks GLib itself for the parse error of a text, so the expected message follows the wording of
// the installed GLib. The result is empty when the text parses.
std::string key_file_error(const std::string &text) {
  GUniquePtr<GKeyFile> key_file(g_key_file_new());
  GUniquePtr<GError> error;
  if (g_key_file_load_from_data(key_file.get(), text.c_str(), -1, G_KEY_FILE_NONE, out(error))) return "";
  return error->message;
}

// The messages are compared as a complete, ordered list; an empty list means the upload must be
// refused without logging.
struct InvalidCase {
  const char *label;
  std::string base64_text;
  std::vector<LoggedMessage> messages;
};

TEST_F(TransferTest, InvalidUploadsAnswer14AndChangeNothing) {
  const std::string not_key_file = "this is no key file\n";
  // The bad-group case opens with a valid media group that would set GetStreamUri to 2. It must
  // not take effect either: an upload is refused as a whole.
  const InvalidCase cases[] = {
      {"empty text", "", {}},
      {"decodes to a NUL byte", "AA==", {}},
      {"a NUL byte before a valid policy", base64(std::string(1, '\0') + group(kMedia, {{"GetStreamUri", "2"}})), {}},
      {"not a key file",
       base64(not_key_file),
       {warning("Failed to load new access policy data: " + key_file_error(not_key_file))}},
      {"bad group",
       base64(group(kMedia, {{"GetStreamUri", "2"}}) + group("http://www.example.org/x", {})),
       {warning("Incorrect format of incoming access policy file: Unknown group: 'http://www.example.org/x'"),
        warning("Failed to parse access policy")}},
      {"bad level",
       base64(group(kMedia, {{"GetStreamUri", "1f"}})),
       {warning("Incorrect format of incoming access policy file: User level value for GetStreamUri is invalid, "
                "was 1f"),
        warning("Failed to parse access policy")}},
  };
  const std::string file = DeviceTree::read(File::current_policy);
  // The library is not restarted between cases. Each refused upload has to leave the starting
  // state behind, or the later cases fail as well.
  for (const InvalidCase &c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    EXPECT_EQ(wssecurity_uh_set_access_policy(c.base64_text.c_str()), WSSECURITY_UH_ERROR_INVALID_POLICY);
    EXPECT_EQ(log.messages(), c.messages);
    EXPECT_EQ(current(), kDefaults);
    EXPECT_EQ(DeviceTree::read(File::current_policy), file);
    EXPECT_EQ(host_standin::rtsp_read_config_calls(), 0);
  }
}

TEST_F(TransferTest, FailedSaveAnswers1AndKeepsThePolicy) {
  const std::string path = DeviceTree::path(File::current_policy);
  DeviceTree::remove(File::current_policy);
  std::filesystem::create_directory(path);  // the new file cannot take its place
  LogCapture log;
  EXPECT_EQ(set(group(kMedia, {{"GetStreamUri", "8"}})), WSSECURITY_UH_ERROR);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].text.rfind("Unable to save new access policy: ", 0), 0u) << log.messages()[0].text;
  // A failed save must leave the old levels in force, so memory does not run ahead of the disk,
  // and must not trigger a new URL policy.
  EXPECT_EQ(current(), kDefaults);
  EXPECT_EQ(host_standin::rtsp_read_config_calls(), 0);
}

// Both policy files were unusable: a valid upload is taken whole and repairs the device.
TEST(TransferWithoutPolicy, ValidUploadIsTakenWholeAndInstalled) {
  DeviceTree tree;
  host_standin::set_parameter("root.System.RootPwdSet", "yes");
  wssecurity_uh_init();
  ASSERT_EQ(current_policy(), nullptr);
  // With no policy in force there is nothing to filter against, so update:Any is kept here,
  // whereas the fixture's test sees update:Extra dropped.
  const std::string policy = group(kMedia, {{"GetStreamUri", "8"}}) + group("UpdateBehavior", {{"Any", "x"}});
  EXPECT_EQ(wssecurity_uh_set_access_policy(base64(policy).c_str()), WSSECURITY_UH_OK);
  const Entries expected = {{"trt:GetStreamUri", "8"}, {"update:Any", "x"}};
  EXPECT_EQ(entries(current_policy()), expected);
  EXPECT_EQ(file_entries(DeviceTree::path(File::current_policy)), expected);
  EXPECT_EQ(wssecurity_uh_get_operation_level("trt:GetStreamUri"), 8u);
  // This test does not use the fixture, so it shuts the library down itself while its tree still
  // exists.
  wssecurity_uh_cleanup();
}

// Exit codes of the full-disk child.
enum FullDisk { kPassed = 0, kWrongCode = 1, kFileChanged = 2, kPolicyChanged = 3, kNoMessage = 4,
                // kCannotMount stands apart from the failures: the parent turns it into a skipped
                // test.
                kUrlRegenerated = 5, kNotFull = 6, kCannotMount = 77 };

int upload_onto_full_disk(const std::string &security_dir) {
  // In a private namespace the mount below stays invisible to the rest of the system.
  if (std::string reason; !private_mount_namespace(reason)) return kCannotMount;
  // 16k holds four blocks of 4096 bytes, so the filler soon uses up the space.
  if (mount("tmpfs", security_dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k,nr_inodes=32") != 0)
    return kCannotMount;
  end_mounting();
  const std::string original = group(kMedia, {{"GetStreamUri", "2"}});
  // Written after the mount, which hides whatever the directory held before, and before init,
  // which has to load level 2 from it.
  DeviceTree::write(File::current_policy, original);
  wssecurity_uh_init();
  {
    std::ofstream filler(security_dir + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    // Flushing after each block makes a failed write show in the stream's state at once. The loop
    // offers up to 64 blocks, 256 KiB, so a stream that is still good afterwards means the size
    // limit did not work.
    for (int i = 0; i < 64 && filler; ++i) filler.write(block.data(), block.size()), filler.flush();
    if (filler) return kNotFull;
  }
  LogCapture log;
  if (wssecurity_uh_set_access_policy(base64(group(kMedia, {{"GetStreamUri", "8"}})).c_str()) !=
      WSSECURITY_UH_ERROR_NO_SPACE)
    return kWrongCode;
  if (DeviceTree::read(File::current_policy) != original) return kFileChanged;
  if (wssecurity_uh_get_operation_level("trt:GetStreamUri") != 2) return kPolicyChanged;
  const auto messages = log.messages();
  if (messages.empty() || messages[0].text.rfind("Unable to save new access policy: ", 0) != 0) return kNoMessage;
  if (host_standin::rtsp_read_config_calls() != 0) return kUrlRegenerated;
  return kPassed;
}

TEST(TransferOnAFullDisk, SaveFailingForLackOfSpaceAnswers13) {
  DeviceTree tree;
  host_standin::set_parameter("root.System.RootPwdSet", "yes");
  const std::string security_dir = tree.root() + "/etc/ws/security";
  // The child returns the first check that failed as its exit code, so later ones may be wrong
  // too.
  const int status = run_in_child([&] { return upload_onto_full_disk(security_dir); }, 30s);
  if (status == kCannotMount)
    GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace (needs root, or a user namespace)";
  EXPECT_EQ(status, kPassed) << "1: not 13, 2: file changed, 3: policy changed, 4: no message, "
                                "5: URL policy regenerated, 6: the tmpfs did not fill up, -1: timed out";
}

// Uploads and URL-policy generations from several threads, and a users walk that asks
// for levels while it holds the users lock: every lock is taken in the one order.
int run_concurrently() {
  constexpr int kRounds = 200;
  // Both uploads give GetSnapshotUri a level containing bit 8 (8, and 9 = 8 + 1), so the
  // administrator must be allowed whichever one is in force. The index (i + t) % 2 makes
  // neighbouring threads start with different texts.
  const std::string uploads[] = {base64(group(kMedia, {{"GetSnapshotUri", "8"}, {"GetStreamUri", "6"}})),
                                 base64(group(kMedia, {{"GetSnapshotUri", "9"}, {"GetStreamUri", "e"}}))};
  std::atomic<int> failed_uploads{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i)
        if (wssecurity_uh_set_access_policy(uploads[(i + t) % 2].c_str()) != WSSECURITY_UH_OK) ++failed_uploads;
    });
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) wssecurity_uh_init_url_policy();
    });
  }
  threads.emplace_back([&] {
    wssecurity_uh_user_visitor visitor{};
    // Runs for a user while the walk is still in progress, so the level lookup nests inside it; a
    // lambda without captures converts to the C callback type.
    visitor.callback = [](const gchar *, wssecurity_uh_user_info *, wssecurity_uh_user_visitor *) {
      wssecurity_uh_get_operation_level("trt:GetStreamUri");
    };
    // Levels 8, qualifier1 0 and qualifier2 1.
    const wsd_wssecurity_userdata admin = record({8, 0, 1});
    host_standin::set_thread_userdata(&admin);
    for (int i = 0; i < kRounds; ++i) {
      wssecurity_uh_get_users(&visitor);
      if (!wssecurity_uh_allowed_access(nullptr, "trt:GetSnapshotUri", nullptr, nullptr)) ++refused;
    }
  });
  for (auto &thread : threads) thread.join();
  // Failed uploads are reported first, so code 2 also tells that all uploads succeeded.
  if (failed_uploads != 0) return 1;
  return refused == 0 ? 0 : 2;
}

TEST_F(TransferTest, UploadsAndUrlPolicyGenerationsRunTogetherWithoutDeadlock) {
  DeviceTree::write(File::users_file, "alice:a:8\nbob:b:4\ncarol:c:2\n");
  // The fixture has already started the library with alice alone; a restart makes it load the
  // three users.
  wssecurity_uh_cleanup();
  wssecurity_uh_init();
  // Threads in a deadlock can be neither joined nor stopped, so they run in a child, and the
  // parent sees a timeout instead of hanging.
  const int status = run_in_child(run_concurrently, 60s);
  ASSERT_NE(status, kChildTimedOut) << "the threads did not finish within 60 s: a deadlock";
  EXPECT_EQ(status, 0) << "1: an upload failed, 2: the administrator was refused";
}

}  // namespace
}  // namespace wsuh::test
