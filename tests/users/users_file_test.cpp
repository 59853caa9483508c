// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <wssecurity_uh.h>

#include "common/glib_owners.h"
#include "tests/support/device_tree.h"
#include "tests/support/log_capture.h"
#include "tools/host-standin/host_standin.h"
#include "users/users_file.h"

namespace wsuh::test {
namespace {

using File = DevicePath;

// Tests the text side of the users file: parsing lines into a hash table, serializing a table back
// to lines, and reading and writing the file itself with its header and mode. The tables use the
// username inside a record as the key, so they are given a function to free records but none to
// free keys. Parsing and serializing work on memory and need no device tree, while the tests of
// the file calls run in a fixture that provides one. Most expectations compare the resulting users
// or text together with the logged messages, since a bad line or user is reported and the rest
// still goes through.
GUniquePtr<GHashTable> new_users_table() {
  return GUniquePtr<GHashTable>(g_hash_table_new_full(
      g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(wssecurity_uh_free_user_info)));
}

// Null when the name is not there. The record stays the table's and is gone once it is replaced or
// the table is freed.
const wssecurity_uh_user_info *find(GHashTable *users, const char *name) {
  return static_cast<const wssecurity_uh_user_info *>(g_hash_table_lookup(users, name));
}

void add_user(GHashTable *users, const char *name, const char *password, gint32 level) {
  wssecurity_uh_user_info *user = wssecurity_uh_allocate_user_info();
  user->username = g_strdup(name);
  user->password = g_strdup(password);
  user->level = level;
  // Replace and not insert: for a name already in the table, g_hash_table_insert would keep the
  // old key, which lies in the record that is being freed. Replace takes the new record's own name
  // as the key.
  g_hash_table_replace(users, user->username, user);
}

struct ParseCase {
  const char *label;
  const char *text;
  // Name, password and level, all as they stand after decoding.
  std::vector<std::tuple<const char *, const char *, gint32>> users;
  // The complete log in order, so a message too many fails the row as well.
  std::vector<LoggedMessage> messages;
};

TEST(ParseUsers, ReadsUserLinesAndReportsEveryBadOne) {
  // A level that is no number gives two warnings, one for the failed conversion and one for the 0
  // used in its place. Lines are split at the line feed alone, so with CR LF ends the level is
  // "8\r" and meets the same fate. Fields are split before they are decoded: "a%3Ab" is one field
  // and becomes "a:b". A user with a bad level is kept with level 0, while a line with a bad
  // escape or a wrong number of fields adds nobody.
  const ParseCase cases[] = {
      {"header only", "#Version 1.0\n", {}, {}},
      {"empty text", "", {}, {}},
      {"one of each level",
       "#Version 1.0\nalice:a1:8\nbob:b2:4\ncarol:c3:2\n",
       {{"alice", "a1", 8}, {"bob", "b2", 4}, {"carol", "c3", 2}},
       {}},
      {"no header, no final line feed", "alice:a1:8", {{"alice", "a1", 8}}, {}},
      {"blank then # is a user line", " #x:pw:8\n", {{" #x", "pw", 8}}, {}},
      {"two fields", "alice:a1\n", {}, {notice("Invalid number of fields 2, should be 3")}},
      {"four fields", "alice:a1:8:x\n", {}, {notice("Invalid number of fields 4, should be 3")}},
      {"level 1", "alice:a1:1\n", {{"alice", "a1", 0}}, {warning("Invalid user level alice 1")}},
      {"level 16", "alice:a1:16\n", {{"alice", "a1", 0}}, {warning("Invalid user level alice 16")}},
      {"level a word",
       "alice:a1:boss\n",
       {{"alice", "a1", 0}},
       {warning("Invalid user level alice 0"), warning("Invalid user level alice 0")}},
      {"CR LF line ends",
       "#Version 1.0\r\nalice:a1:8\r\n",
       {{"alice", "a1", 0}},
       {warning("Invalid user level alice 0"), warning("Invalid user level alice 0")}},
      {"later line wins", "alice:old:8\nalice:new:2\n", {{"alice", "new", 2}}, {}},
      {"undecodable name", "al%ZZice:a1:8\n", {}, {notice("Unable to load user details: line 1")}},
      {"undecodable password", "#Version 1.0\nbob:b:4\nalice:a%1:8\n", {{"bob", "b", 4}},
       {notice("Unable to load user details: line 3")}},
      {"encoded name and password", "a%3Ab:p%25w:4\n", {{"a:b", "p%w", 4}}, {}},
      {"empty fields", "::8\n", {{"", "", 8}}, {warning("User \"\" cannot log in: its password is empty")}},
      // Kept, to be seen, changed or deleted, but never let in (see ValidatePassword).
      {"empty password", "bob::8\n", {{"bob", "", 8}}, {warning("User \"bob\" cannot log in: its password is empty")}},
      {"name not UTF-8",
       "b\xff" "d:pw:4\n",
       {{"b\xff" "d", "pw", 4}},
       {warning("User \"b\xef\xbf\xbd" "d\" cannot log in: its name is not valid UTF-8")}},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    auto users = new_users_table();
    wssecurity_uh_parse_users(users.get(), c.text);
    EXPECT_EQ(log.messages(), c.messages);
    // Catches users who should not be there; the loop below looks up only the expected ones.
    EXPECT_EQ(g_hash_table_size(users.get()), c.users.size());
    for (const auto &[name, password, level] : c.users) {
      const wssecurity_uh_user_info *user = find(users.get(), name);
      // Must stop the test on failure, since the next lines read through the pointer.
      ASSERT_NE(user, nullptr) << name;
      EXPECT_STREQ(user->password, password);
      EXPECT_EQ(user->level, level);
    }
  }
}

// The host's conversion may answer any number with its failure flag, an administrator's
// level among them: the flag decides.
TEST(ParseUsers, ALevelTheHostFlagsAsNoNumberIsNoLevelWhateverNumberItAnswers) {
  host_standin::set_failed_conversion_result(WSSECURITY_UH_LEVEL_ADMIN);
  LogCapture log;
  auto users = new_users_table();
  wssecurity_uh_parse_users(users.get(), "mallory:m1:8x\nalice:a1:4\n");
  // Undone before the first ASSERT, which can leave the test early, so that the setting does not
  // reach later tests.
  host_standin::reset();
  ASSERT_EQ(g_hash_table_size(users.get()), 2u);
  EXPECT_EQ(find(users.get(), "mallory")->level, 0);
  EXPECT_EQ(find(users.get(), "alice")->level, 4);
  // The first warning shows the number the conversion answered, the second the level 0 that was
  // used instead.
  EXPECT_EQ(log.messages(), (std::vector{warning("Invalid user level mallory 8"), warning("Invalid user level mallory 0")}));
}

TEST(ParseUsers, NullTextAddsNothing) {
  auto users = new_users_table();
  wssecurity_uh_parse_users(users.get(), nullptr);
  EXPECT_EQ(g_hash_table_size(users.get()), 0u);
}

TEST(ParseUsers, EveryMessageFollowsTheHostLogInitializer) {
  LogCapture log;
  auto users = new_users_table();
  // Four messages from three lines: one for the two fields, two for the level that is no number,
  // and one for the escape cut short in the name.
  wssecurity_uh_parse_users(users.get(), "a:b\nc:d:word\ne%:f:8\n");
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 4u);
  for (const LoggedMessage &message : messages) {
    EXPECT_EQ(message.domain, "");
    // Still 1 on the last message, so the count is taken for each message and does not add up over
    // them.
    EXPECT_EQ(message.initialize_calls, 1) << message.text;
  }
}

class UsersFileTest : public DeviceTest {};

TEST_F(UsersFileTest, ReadingAMissingFileWarnsOnce) {
  LogCapture log;
  const std::string path = DeviceTree::path(File::users_file);
  // NULL stands for a failed read only; an empty file gives an empty text, as the next test shows.
  EXPECT_EQ(wssecurity_uh_read_users_file(path.c_str()), nullptr);
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].level, unsigned{G_LOG_LEVEL_WARNING});
  EXPECT_EQ(messages[0].text.rfind("Failed to read from " + path + ": ", 0), 0u) << messages[0].text;
}

TEST_F(UsersFileTest, ReadingAnEmptyFileGivesTheEmptyText) {
  DeviceTree::write(File::users_file, "");
  // The returned text belongs to the caller, here freed by the owner.
  GUniquePtr<gchar> text(wssecurity_uh_read_users_file(DeviceTree::path(File::users_file).c_str()));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text.get(), "");
}

TEST_F(UsersFileTest, WritingAnEmptyTableGivesTheHeaderAlone) {
  auto users = new_users_table();
  GUniquePtr<GString> buffer(g_string_new(nullptr));
  wssecurity_uh_serialize_users(buffer.get(), users.get());
  EXPECT_TRUE(wssecurity_uh_write_users_file(DeviceTree::path(File::users_file).c_str(), buffer.get()));
  // The header comes from the write: serializing an empty table adds nothing to the buffer.
  EXPECT_EQ(DeviceTree::read(File::users_file), "#Version 1.0\n");
  EXPECT_EQ(DeviceTree::mode(File::users_file), 0640u);
}

TEST_F(UsersFileTest, WrittenFileEncodesFieldsAndReadsBackTheSameUsers) {
  auto users = new_users_table();
  // A single user at first, because a hash table has no fixed order and the whole file text is
  // compared.
  add_user(users.get(), "admin", "pw:1", 8);
  GUniquePtr<GString> buffer(g_string_new(nullptr));
  wssecurity_uh_serialize_users(buffer.get(), users.get());
  ASSERT_TRUE(wssecurity_uh_write_users_file(DeviceTree::path(File::users_file).c_str(), buffer.get()));
  EXPECT_EQ(DeviceTree::read(File::users_file), "#Version 1.0\nadmin:pw%3A1:8\n");

  // Fields that would break the line format if written as they are: a leading '#', a line feed, a
  // ':' and a '%'. The other two are a name beyond ASCII and a user without a level.
  const std::vector<std::tuple<const char *, const char *, gint32>> many = {
      {"#hash", "p\nw", 4}, {"bob", "b:b", 2}, {"\xc3\xa9t\xc3\xa9", "100%", 8}, {"lost", "x", 0}};
  for (const auto &[name, password, level] : many) add_user(users.get(), name, password, level);
  // Emptied before it is used again, so that nothing of the first write can end up in the second
  // file.
  g_string_truncate(buffer.get(), 0);
  wssecurity_uh_serialize_users(buffer.get(), users.get());
  ASSERT_TRUE(wssecurity_uh_write_users_file(DeviceTree::path(File::users_file).c_str(), buffer.get()));

  LogCapture log;
  auto reread = new_users_table();
  const std::string text = DeviceTree::read(File::users_file);
  wssecurity_uh_parse_users(reread.get(), text.c_str());
  // The four users added here and "admin" from the first part.
  EXPECT_EQ(g_hash_table_size(reread.get()), 5u);
  for (const auto &[name, password, level] : many) {
    const wssecurity_uh_user_info *user = find(reread.get(), name);
    ASSERT_NE(user, nullptr) << name;
    EXPECT_STREQ(user->password, password);
    EXPECT_EQ(user->level, level);
  }
  // The user stored without a level is written as 0 and read back with one warning.
  EXPECT_EQ(log.messages(), std::vector<LoggedMessage>{warning("Invalid user level lost 0")});
}

TEST_F(UsersFileTest, FailedWriteLeavesHeaderInBufferAndLogsWriteAndChmod) {
  LogCapture log;
  // The directories above the file do not exist, so neither the write nor the chmod can succeed.
  const std::string path = DeviceTree::path(File::users_file) + ".d/missing/ws_users";
  GUniquePtr<GString> buffer(g_string_new("alice:a:8\n"));
  EXPECT_FALSE(wssecurity_uh_write_users_file(path.c_str(), buffer.get()));
  // The header is put in front of the caller's own buffer before the write is tried, and a failure
  // does not take it out again.
  EXPECT_STREQ(buffer->str, "#Version 1.0\nalice:a:8\n");
  const auto texts = log.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].rfind("Failed to write to " + path + ": ", 0), 0u) << texts[0];
  EXPECT_EQ(texts[1], "Failed to chmod file " + path);
}

TEST_F(UsersFileTest, AFailedWriteOverADirectoryLeavesTheDirectorysModeAlone) {
  const std::string path = DeviceTree::path(File::users_file);
  std::filesystem::create_directory(path);
  // Set explicitly, as the mode of a new directory depends on the process's umask.
  chmod(path.c_str(), 0755);
  LogCapture log;
  GUniquePtr<GString> buffer(g_string_new("alice:a:8\n"));
  EXPECT_FALSE(wssecurity_uh_write_users_file(path.c_str(), buffer.get()));
  // The mode for users files, 0640, must not land on whatever else stands at the path, although
  // the chmod is reported as failed.
  EXPECT_EQ(DeviceTree::mode(File::users_file), 0755u);
  const auto texts = log.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], "Failed to chmod file " + path);
}

TEST_F(UsersFileTest, ModeIsRestoredOnAnExistingFile) {
  DeviceTree::write(File::users_file, "old\n");
  // Wider than the mode a users file gets, so the 0640 below must come from the write.
  chmod(DeviceTree::path(File::users_file).c_str(), 0666);
  GUniquePtr<GString> buffer(g_string_new(nullptr));
  ASSERT_TRUE(wssecurity_uh_write_users_file(DeviceTree::path(File::users_file).c_str(), buffer.get()));
  EXPECT_EQ(DeviceTree::mode(File::users_file), 0640u);
}

TEST(SerializeUsers, UserThatCannotBeEncodedIsLeftOut) {
  LogCapture log;
  auto users = new_users_table();
  add_user(users.get(), "alice", nullptr, 8);  // the stand-in cannot encode a NULL password
  add_user(users.get(), "bob", "b", 4);
  GUniquePtr<GString> buffer(g_string_new(nullptr));
  wssecurity_uh_serialize_users(buffer.get(), users.get());
  // Nothing of alice's line remains, not even her name, and bob's is complete. There is no header
  // here, since serializing does not add one.
  EXPECT_STREQ(buffer->str, "bob:b:4\n");
  EXPECT_EQ(log.messages(), std::vector<LoggedMessage>{warning("Unable to store user details for user: alice")});
}

}  // namespace
}  // namespace wsuh::test
