// SPDX-License-Identifier: MIT
// The account mapping through glibc's own files backend. Each case runs in a forked child
// that binds a passwd, group and nsswitch.conf of its own over /etc in a private mount
// namespace, so it needs root. libnss-wrapper, which the other account tests use, answers
// a group buffer that is too small with -1 where glibc answers ERANGE, so under it the
// mapping never grows its buffer; and its group lists are not glibc's.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <wssecurity_uh.h>

#include "tests/support/child_answer.h"
#include "tests/support/files.h"

namespace wsuh::test {
namespace {

namespace fs = std::filesystem;

// "name:x:gid:" and the members, the account first, padded with other names until the
// entry has about `size` bytes.
std::string group_line(const std::string &name, int gid, const std::string &account, std::size_t size) {
  std::string line = name + ":x:" + std::to_string(gid) + ":" + account;
  for (int i = 0; line.size() < size; ++i) line += ",member" + std::to_string(i);
  return line + "\n";
}

// wide: groups whose entries outgrow the first 1,024-byte buffer once (admin) and three
// times (viewer), then a small one. most: its primary group and 127 more, 128 in all,
// the last of them a second group named admin. many: its primary group and 128 more.
struct Accounts {
  std::string passwd = "root:x:0:0:root:/root:/bin/sh\n"
                       "wide:x:1001:1001::/nonexistent:/bin/sh\n"
                       "most:x:1002:1002::/nonexistent:/bin/sh\n"
                       "many:x:1003:1003::/nonexistent:/bin/sh\n";
  std::string group;

  Accounts() {
    group = "root:x:0:\nwide:x:1001:\nmost:x:1002:\nmany:x:1003:\n";
    group += group_line("admin", 2000, "wide", 2016);
    group += group_line("viewer", 2001, "wide", 6000);
    group += group_line("operator", 2002, "wide,most", 0);
    for (int i = 1; i <= 128; ++i)
      group += "g" + std::to_string(i) + ":x:" + std::to_string(3000 + i) + ":" + (i <= 125 ? "most,many" : "many") + "\n";
    group += "admin:x:3999:most\n";
  }
};

struct Mapped {
  std::string skipped;  // why the child could not map, or empty
  std::string failure;  // how the child ended, when it gave no answer
  gint result = -2;
  std::vector<gint32> levels;
};

// In the child: the files over /etc, then the mapping; its answer as "result count levels...".
std::string map_in_child(const std::string &dir, const char *account) {
  if (unshare(CLONE_NEWNS) != 0) return std::string("S") + "no private mount namespace: " + strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("S") + "cannot make the mounts private: " + strerror(errno);
  for (const char *name : {"passwd", "group", "nsswitch.conf"}) {
    const std::string target = std::string("/etc/") + name;
    if (mount((dir + "/" + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return "Fcannot bind " + target + ": " + strerror(errno);
  }
  // A running nscd would answer from the machine's own files.
  if (fs::is_directory("/var/run/nscd") &&
      mount("wsuh-no-nscd", "/var/run/nscd", "tmpfs", MS_NOSUID | MS_NODEV, "size=4k") != 0)
    return std::string("Fcannot hide nscd: ") + strerror(errno);
  gint32 sentinel = 77;
  gint32 *levels = &sentinel;
  gint32 count = 33;
  const gint result = wssecurity_uh_map_tarel_user_to_onvif_group(account, &levels, &count);
  std::ostringstream answer;
  answer << "R" << result;
  if (result != 0) {
    // A failure leaves the out-parameters alone.
    answer << (levels == &sentinel && count == 33 ? " 0" : " -1");
    return answer.str();
  }
  answer << " " << count;
  for (gint32 i = 0; i < count && i < 5; ++i) answer << " " << levels[i];
  g_free(levels);
  return answer.str();
}

Mapped map_with_files(const Accounts &accounts, const char *account) {
  gchar *made = g_dir_make_tmp("wsuh-accounts-XXXXXX", nullptr);
  const std::string dir = made;
  g_free(made);
  write_file(dir + "/passwd", accounts.passwd);
  write_file(dir + "/group", accounts.group);
  write_file(dir + "/nsswitch.conf", "passwd: files\ngroup: files\n");

  Mapped mapped;
  // A mapping that never gets a group entry would loop for ever.
  const ChildAnswer child = child_answer([&] { return map_in_child(dir, account); }, std::chrono::seconds(10));
  fs::remove_all(dir);
  if (!child.failure.empty()) {
    mapped.failure = child.failure;
    return mapped;
  }
  if (!child.in_time) {
    mapped.failure = "no answer within 10 s";
    return mapped;
  }
  const std::string &answer = child.answer;
  if (answer.empty() || answer[0] == 'F') {
    mapped.failure = answer.empty() ? "the child ended with status " + std::to_string(child.status) : answer.substr(1);
    return mapped;
  }
  if (answer[0] == 'S') {
    mapped.skipped = answer.substr(1);
    return mapped;
  }
  std::istringstream in(answer.substr(1));
  gint32 count = 0;
  in >> mapped.result >> count;
  if (mapped.result != 0) {
    if (count != 0) mapped.failure = "the failed mapping wrote its out-parameters";
    return mapped;
  }
  for (gint32 level; in >> level;) mapped.levels.push_back(level);
  if (static_cast<gint32>(mapped.levels.size()) != count) mapped.failure = "count " + std::to_string(count);
  return mapped;
}

TEST(AccountMappingThroughFiles, LargeGroupsAreReadWholeAndMoreThan128GroupsFail) {
  const Accounts accounts;
  const struct {
    const char *label;
    const char *account;
    gint result;
    std::vector<gint32> levels;
  } cases[] = {
      {"entries outgrowing the first buffer once and three times", "wide", 0, {8, 2, 4}},
      {"128 groups, the primary one among them", "most", 0, {4, 8}},
      {"129 groups", "many", -1, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const Mapped mapped = map_with_files(accounts, c.account);
    if (!mapped.skipped.empty()) GTEST_SKIP() << "needs root for glibc's files backend on test files: " << mapped.skipped;
    ASSERT_EQ(mapped.failure, "");
    EXPECT_EQ(mapped.result, c.result);
    EXPECT_EQ(mapped.levels, c.levels);
  }
}

}  // namespace
}  // namespace wsuh::test
