// SPDX-License-Identifier: MIT
// Many threads on the user store at once, for a bounded time: the daemon's questions,
// rewrites of the users file as the persist step makes them, and readers of that file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <wssecurity_uh.h>

#include "common/glib_owners.h"
#include "tests/reliability/failures.h"
#include "tests/support/device_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/watchdog.h"
#include "tools/host-standin/host_standin.h"
#include "users/user_store.h"
#include "users/users_file.h"

namespace wsuh::test {
namespace {

using namespace std::chrono_literals;

// Loads twenty known users into the store, then runs eight threads against the store and its file
// for about a second. Since each rewrite serializes a table that no thread changes, the right
// answer to a question and the right content of the file are known beforehand from expected_. Each
// thread can therefore check its own results without waiting for the others, and puts problems
// into failures. The main thread stops and joins the threads first, then asserts on what they
// collected.
constexpr int kUsers = 20;
constexpr auto kRunTime = 1s;

struct Expected {
  std::string password;
  gint32 level;
};

class UsersConcurrency : public DeviceTest {
 protected:
  void SetUp() override {
    std::string file = "#Version 1.0\n";
    // Levels repeat in threes: user0 gets 8, user1 gets 4, user2 gets 2, and user3 gets 8 again.
    const gint32 levels[] = {8, 4, 2};
    for (int i = 0; i < kUsers; ++i) {
      const std::string name = "user" + std::to_string(i);
      expected_[name] = {"pw" + std::to_string(i), levels[i % 3]};
      file += name + ":" + expected_[name].password + ":" + std::to_string(levels[i % 3]) + "\n";
    }
    // The file has to be in place before wssecurity_uh_init, which loads the table from it.
    DeviceTree::write(DevicePath::users_file, file);
    host_standin::set_parameter("root.System.RootPwdSet", "yes");
    wssecurity_uh_init();
  }

  // The text must be a whole users file holding exactly the expected users.
  std::string check_file(const gchar *text) const {
    if (text == nullptr) return "users file unreadable";
    if (!g_str_has_prefix(text, "#Version 1.0\n")) return "users file without its header";
    GUniquePtr<GHashTable> users(g_hash_table_new_full(
        g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(wssecurity_uh_free_user_info)));
    wssecurity_uh_parse_users(users.get(), text);
    // With the size equal, finding each expected name below also proves that there is no extra
    // one.
    if (g_hash_table_size(users.get()) != expected_.size()) return "users file with a wrong user count";
    for (const auto &[name, user] : expected_) {
      const auto *found = static_cast<const wssecurity_uh_user_info *>(g_hash_table_lookup(users.get(), name.c_str()));
      if (found == nullptr || user.password != found->password || user.level != found->level)
        return "users file with a wrong record for " + name;
    }
    return "";
  }

  // Filled in SetUp and only read once the threads run, which is why they share it without a lock.
  // Look up with at() there: operator[] could insert and so race.
  std::map<std::string, Expected> expected_;
};

// The visitor must stay the first member, because walk_user gets its address and casts that back
// to the whole Walk.
struct Walk {
  wssecurity_uh_user_visitor visitor;
  int mismatches = 0;
};

// Counts visited itself, so the caller can hold the number of callbacks against the count in the
// visitor.
void walk_user(const gchar *name, wssecurity_uh_user_info *user, wssecurity_uh_user_visitor *visitor) {
  // The recursive users lock lets a callback ask again.
  if (wssecurity_uh_get_user_level(name) != user->level) ++reinterpret_cast<Walk *>(visitor)->mismatches;
  ++visitor->visited;
}

// Answers 1 for a match and -1 otherwise; the question threads expect that 1 back from
// wssecurity_uh_validate_password.
gint same_password(gpointer expected, const gchar *stored) {
  return g_strcmp0(static_cast<const gchar *>(expected), stored) == 0 ? 1 : -1;
}

TEST_F(UsersConcurrency, QuestionsFileRewritesAndFileReadersRunTogether) {
  LogCapture log;
  Failures failures;
  std::atomic<bool> stop{false};
  std::atomic<long> operations{0};
  const std::string path = DeviceTree::path(DevicePath::users_file);
  // Touch the users lock once before the threads start.
  ASSERT_EQ(wssecurity_uh_get_users_size(), static_cast<guint>(kUsers));

  auto questions = [&](int seed) {
    for (int i = seed; !stop; ++i) {
      const std::string name = "user" + std::to_string(i % kUsers);
      const Expected &user = expected_.at(name);
      if (wssecurity_uh_get_user_level(name.c_str()) != user.level) failures.add("level of " + name);
      if (wssecurity_uh_get_users_size() != kUsers) failures.add("users size");
      wssecurity_uh_password_check check{same_password, const_cast<gchar *>(user.password.c_str())};
      if (wssecurity_uh_validate_password(&check, name.c_str()) != 1) failures.add("password of " + name);
      Walk walk{};
      walk.visitor.callback = walk_user;
      wssecurity_uh_get_users(&walk.visitor);
      if (walk.visitor.count != kUsers || walk.visitor.visited != kUsers || walk.mismatches != 0)
        failures.add("walk over the users");
      if (!wssecurity_uh_root_pwd_set()) failures.add("root password flag");
      // Level, size, password, walk and root flag make five; the level questions asked inside the
      // walk are not counted.
      operations += 5;
    }
  };
  // As the persist step does it: serialize and write under the users lock.
  auto rewrites = [&] {
    while (!stop) {
      // Held over both steps, so that the table cannot change between them and the two rewriting
      // threads take turns.
      UsersLock lock;
      GUniquePtr<GString> buffer(g_string_new(nullptr));
      wssecurity_uh_serialize_users(buffer.get(), users_table());
      if (!wssecurity_uh_write_users_file(path.c_str(), buffer.get())) failures.add("users file write");
      ++operations;
    }
  };
  auto file_reads = [&] {
    while (!stop) {
      // No UsersLock is taken here, so a rewrite that exposed a half-written file would show up in
      // check_file.
      GUniqueSecret text(wssecurity_uh_read_users_file(path.c_str()));
      if (std::string problem = check_file(text.get()); !problem.empty()) failures.add(problem);
      ++operations;
    }
  };

  const auto started = std::chrono::steady_clock::now();
  {
    // The inner block ends the watchdog's life after the joins, the place where a deadlock would
    // hang.
    Watchdog watchdog(60s, "the user store run");
    std::vector<std::thread> threads;
    // Seeds 0, 5, 10 and 15 start the four threads on different users.
    for (int i = 0; i < 4; ++i) threads.emplace_back(questions, i * 5);
    for (int i = 0; i < 2; ++i) threads.emplace_back(rewrites);
    for (int i = 0; i < 2; ++i) threads.emplace_back(file_reads);
    std::this_thread::sleep_for(kRunTime);
    stop = true;
    for (std::thread &thread : threads) thread.join();
  }
  // Taken after the joins, so the time covers the operations that were finished after stop was
  // set.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  EXPECT_EQ(failures.count(), 0) << testing::PrintToString(failures.list());
  EXPECT_TRUE(log.messages().empty()) << testing::PrintToString(log.messages());
  GUniqueSecret text(wssecurity_uh_read_users_file(path.c_str()));
  EXPECT_EQ(check_file(text.get()), "");
  const long per_second = static_cast<long>(static_cast<double>(operations) / seconds);
  RecordProperty("operations_per_second", std::to_string(per_second));
  std::printf("8 threads, %ld operations per second\n", per_second);
}

}  // namespace
}  // namespace wsuh::test
