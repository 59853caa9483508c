// SPDX-License-Identifier: MIT
// The user database under real faults: users files that cannot be read (or are larger
// than any users file), that hold what no writer made, that are very long, and a disk
// that is full when they are written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>

#include <wssecurity_uh.h>

#include "common/glib_owners.h"
#include "tests/support/device_tree.h"
#include "tests/support/full_disk.h"
#include "tests/support/log_capture.h"
#include "tests/support/watchdog.h"
#include "users/user_store.h"
#include "users/users_file.h"

namespace wsuh::test {
namespace {

using File = DevicePath;
using Users = std::map<std::string, std::pair<std::string, gint32>>;  // name -> password, level

// Opened in binary mode so that carriage returns and other control bytes reach the test unchanged.
std::string fixture(const char *name) {
  std::ifstream in(std::string(WSUH_TEST_DATA_DIR) + "/users/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Declared ahead because the default initializer of Collector names it, while its body needs
// Collector to be complete.
void collect(const gchar *name, wssecurity_uh_user_info *user, wssecurity_uh_user_visitor *visitor);

// The visitor must stay the first member: the library hands back only the visitor's address, and
// collect() casts that to the whole Collector.
struct Collector {
  wssecurity_uh_user_visitor visitor{collect, 0, 0};
  Users users;
};

void collect(const gchar *name, wssecurity_uh_user_info *user, wssecurity_uh_user_visitor *visitor) {
  // Assigning into the map copies name and password into strings of its own, so the result stays
  // usable after the walk, whatever then happens to the table.
  reinterpret_cast<Collector *>(visitor)->users[name] = {user->password, user->level};
}

// The users table as the daemon sees it.
Users stored_users() {
  Collector collector;
  wssecurity_uh_get_users(&collector.visitor);
  return collector.users;
}

// What the persist step does once the host has been told: the whole table to the file.
gboolean persist() {
  // Held from serializing to the end of the write, so that no change made under the same lock
  // comes between the table and its file.
  UsersLock lock;
  GUniquePtr<GString> buffer(g_string_new(nullptr));
  wssecurity_uh_serialize_users(buffer.get(), users_table());
  return wssecurity_uh_write_users_file(DeviceTree::path(File::users_file).c_str(), buffer.get());
}

class UsersFileFaults : public DeviceTest {
 protected:
  // Loading goes through the library's start, so a test sees the file treated as it would be at
  // daemon startup.
  static void load(const std::string &contents) {
    DeviceTree::write(File::users_file, contents);
    wssecurity_uh_init();
  }
};

// Counts only messages that name the users file; others are ignored. Each one counted must start
// with the prefix and have exactly the warning level, and there must be one: silence fails as much
// as a repeated warning.
void expect_one_read_warning(const LogCapture &log) {
  const std::string prefix = "Failed to read from " + DeviceTree::path(File::users_file) + ": ";
  int about_users_file = 0;
  for (const LoggedMessage &message : log.messages()) {
    if (message.text.find(DeviceTree::path(File::users_file)) == std::string::npos) continue;
    ++about_users_file;
    EXPECT_EQ(message.level, unsigned{G_LOG_LEVEL_WARNING});
    EXPECT_EQ(message.text.rfind(prefix, 0), 0u) << message.text;
  }
  EXPECT_EQ(about_users_file, 1);
}

TEST_F(UsersFileFaults, UnreadableFileAtInitGivesAnEmptyTableAndOneWarning) {
  const std::string path = DeviceTree::path(File::users_file);
  // Each maker expects the path to be free and puts something there that cannot be loaded as a
  // users file.
  const std::pair<const char *, void (*)(const std::string &)> cases[] = {
      {"a directory in its place", [](const std::string &p) { std::filesystem::create_directory(p); }},
      {"a link to itself", [](const std::string &p) { std::filesystem::create_symlink(p, p); }},
      {"a FIFO, which is never waited on", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      // Larger than any users file: refused before anything is read or allocated.
      {"a sparse file of a terabyte",
       [](const std::string &p) {
         // The stream only creates an empty file; truncate64 then sets its length to 2^40 bytes
         // without writing data, so the case needs hardly any disk space.
         std::ofstream(p).close();
         ASSERT_EQ(truncate64(p.c_str(), off64_t{1} << 40), 0);
       }},
      {"a megabyte of users and a byte",
       [](const std::string &p) {
         // The loop's last line starts at byte 1048562 at the latest and takes at most 14 bytes
         // ("u", seven digits, ":pw:2" and the line end), so the text never passes 1048576 bytes.
         // The resize below therefore only adds line ends and never cuts a user: the size alone is
         // what is wrong with this file.
         std::string text = "#Version 1.0\n";
         while (text.size() < (1u << 20) - 13) text += "u" + std::to_string(text.size()) + ":pw:2\n";
         text.resize((1u << 20) + 1, '\n');
         std::ofstream(p, std::ios::binary) << text;
       }},
  };
  // A read that waited on the FIFO would otherwise hang the test, as nothing ever opens it for
  // writing.
  const Watchdog watchdog(std::chrono::seconds(120), "the unreadable users files");
  for (const auto &[label, make_unreadable] : cases) {
    SCOPED_TRACE(label);
    // A good file first, so that an empty table afterwards shows that the failed reload dropped
    // alice, not that nobody was ever loaded.
    load("alice:a1:8\n");
    ASSERT_EQ(wssecurity_uh_get_users_size(), 1u);
    std::filesystem::remove_all(path);
    make_unreadable(path);
    // Started after the good load, so only the reload's messages are counted.
    LogCapture log;
    wssecurity_uh_init();  // a reload forgets the users it had
    expect_one_read_warning(log);
    EXPECT_EQ(wssecurity_uh_get_users_size(), 0u);
    EXPECT_EQ(wssecurity_uh_get_user_level("alice"), 0);
    EXPECT_TRUE(stored_users().empty());
    // Clears the directory, link or FIFO away, so that the next round can write a regular file at
    // this path.
    std::filesystem::remove_all(path);
  }
}

TEST_F(UsersFileFaults, FileWithoutReadPermissionAtInitGivesAnEmptyTable) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root reads a file whatever its mode; the directory and link cases stand in";
  DeviceTree::write(File::users_file, "alice:a1:8\n");
  chmod(DeviceTree::path(File::users_file).c_str(), 0);
  LogCapture log;
  wssecurity_uh_init();
  expect_one_read_warning(log);
  EXPECT_EQ(wssecurity_uh_get_users_size(), 0u);
}

TEST_F(UsersFileFaults, CrLfFileKeepsEveryUserAndIsWrittenBackWithPlainLineEnds) {
  load(fixture("crlf"));
  const Users expected = {{"alice", {"a1", 0}}, {"bob", {"b2", 0}}, {"carol", {"c3", 0}}};
  // Whole records are compared, so a carriage return left on a password or name would show up as a
  // difference.
  EXPECT_EQ(stored_users(), expected);
  ASSERT_TRUE(persist());
  const std::string written = DeviceTree::read(File::users_file);
  EXPECT_EQ(written.find('\r'), std::string::npos) << written;
  wssecurity_uh_init();
  EXPECT_EQ(stored_users(), expected);
}

TEST_F(UsersFileFaults, RandomBytesLoadOnlySoundRecords) {
  // A fixed seed, and plain remainders instead of a library distribution, give the same bytes on
  // every run and platform, so a failure can be repeated.
  std::mt19937 random(20240607);
  std::string bytes(64 * 1024, '\0');
  for (char &byte : bytes) byte = static_cast<char>(random() % 256);
  // Bias towards the separators, so that some lines are user lines.
  for (std::size_t i = 0; i < bytes.size(); i += 7) bytes[i] = "::\n8"[random() % 4];
  // A NUL ends the file for the loader, as NulByteEndsTheFile shows; one left in would keep
  // everything after it from being parsed.
  for (std::size_t i = 0; i < bytes.size(); ++i) if (bytes[i] == '\0') bytes[i] = '\n';
  LogCapture quiet;
  load(bytes);
  const Users users = stored_users();
  EXPECT_EQ(users.size(), wssecurity_uh_get_users_size());
  for (const auto &[name, user] : users) {
    const gint32 level = user.second;
    EXPECT_TRUE(level == 0 || level == 2 || level == 4 || level == 8) << level;
    EXPECT_EQ(wssecurity_uh_get_user_level(name.c_str()), level);
  }
  // Whatever names and passwords were accepted from the noise must also survive being written and
  // parsed again.
  ASSERT_TRUE(persist());
  wssecurity_uh_init();
  EXPECT_EQ(stored_users(), users);
}

TEST_F(UsersFileFaults, NulByteEndsTheFile) {
  static constexpr char kFile[] = "alice:a1:8\nbob:b2:4\0carol:c3:2\n";
  LogCapture quiet;
  // The explicit length keeps the NUL inside the text and drops only the literal's terminator;
  // without it the string would end after bob and carol would never be in the file. Bob's line has
  // no line end before the NUL and must still load.
  load(std::string(kFile, sizeof kFile - 1));
  EXPECT_EQ(stored_users(), (Users{{"alice", {"a1", 8}}, {"bob", {"b2", 4}}}));
}

TEST_F(UsersFileFaults, TenThousandLinesLoadWholeAndWriteBackWhole) {
  constexpr int kLines = 10000;
  const gint32 levels[] = {8, 4, 2};
  Users expected;
  std::string file = "#Version 1.0\n";
  for (int i = 0; i < kLines; ++i) {
    const std::string name = "user" + std::to_string(i);
    // Every user gets a different password, so records mixed up between lines are noticed. The
    // largest product, 9999 * 7919 = 79182081, fits an int.
    const std::string password = "pw" + std::to_string(i * 7919);
    expected[name] = {password, levels[i % 3]};
    file += name + ":" + password + ":" + std::to_string(levels[i % 3]) + "\n";
  }
  load(file);
  EXPECT_EQ(wssecurity_uh_get_users_size(), static_cast<guint>(kLines));
  EXPECT_EQ(stored_users(), expected);
  ASSERT_TRUE(persist());
  wssecurity_uh_init();
  EXPECT_EQ(stored_users(), expected);
}

TEST_F(UsersFileFaults, WriteOnAFullDiskFailsAndLeavesTheOldFileWhole) {
  const std::string directory = tree_.root() + "/etc/ws/security";
  const std::string path = DeviceTree::path(File::users_file);
  const std::string old_file = "#Version 1.0\nalice:a1:8\n";
  // The second callback reports by its return value: an empty string is a pass, any other text
  // says what went wrong.
  const ChildOutcome outcome = on_full_disk(
      directory,
      [&] {
        DeviceTree::write(File::users_file, old_file);
        // An explicit mode, so that a file put in the old one's place with other permissions is
        // noticed below.
        chmod(path.c_str(), 0640);
      },
      [&]() -> std::string {
        // Made without destroy functions, the table only borrows bob from the stack, and freeing
        // it leaves his strings alone.
        GUniquePtr<GHashTable> users(g_hash_table_new(g_str_hash, g_str_equal));
        wssecurity_uh_user_info bob{const_cast<gchar *>("bob"), const_cast<gchar *>("b2"), 4};
        g_hash_table_insert(users.get(), bob.username, &bob);
        GUniquePtr<GString> buffer(g_string_new(nullptr));
        wssecurity_uh_serialize_users(buffer.get(), users.get());
        LogCapture log;
        if (wssecurity_uh_write_users_file(path.c_str(), buffer.get())) return "the write answered TRUE";
        if (DeviceTree::read(File::users_file) != old_file) return "the old file changed";
        if (DeviceTree::mode(File::users_file) != 0640) return "the old file lost its mode";
        // Apart from the users file and the filler, nothing may remain, such as a partly written
        // temporary file.
        for (const auto &entry : std::filesystem::directory_iterator(directory)) {
          const std::string name = entry.path().filename();
          if (name != "ws_users" && name != "filler") return "left behind: " + name;
        }
        const auto messages = log.messages();
        if (messages.size() != 1) return "messages: " + testing::PrintToString(messages);
        const std::string &text = messages[0].text;
        // The system's text for ENOSPC must be in the message, so a write that failed for another
        // reason does not pass.
        if (text.rfind("Failed to write to " + path + ": ", 0) != 0 ||
            text.find(g_strerror(ENOSPC)) == std::string::npos)
          return "message: " + text;
        return "";
      });
  // Checked first because a skipped run carries its reason in the same failure text, which the
  // comparison below would count as an error.
  if (outcome.skipped) GTEST_SKIP() << outcome.failure;
  EXPECT_EQ(outcome.failure, "");
}

}  // namespace
}  // namespace wsuh::test
