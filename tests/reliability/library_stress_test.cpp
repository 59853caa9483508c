// SPDX-License-Identifier: MIT
// Every road through the library at once, for a bounded time: the daemon's authorization
// and user questions, user changes through the real distribution service and their
// persisting, policy uploads, URL policy generations, and a reader of the three files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <wssecurity_uh.h>

#include "common/glib_owners.h"
#include "policy/policy_file.h"
#include "tests/distribution/requests.h"
#include "tests/reliability/failures.h"
#include "tests/support/dbus_bus.h"
#include "tests/support/device_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/watchdog.h"
#include "tools/host-standin/host_standin.h"
#include "users/users_file.h"

namespace wsuh::test {
namespace {

using namespace std::chrono_literals;
using File = DevicePath;

// Runs ten threads against one library instance for three seconds, then compares what is left with
// what the threads were told. SetUp writes the files and initialises the library, and the threads
// then loop until stop_ is set. While they run, wrong answers go into failures_ instead of ending
// the test. Each changer keeps its own model of its users and its own list of accepted changes.
// After the join, these are matched with the users table, the users file and the calls the service
// received.
constexpr auto kRunTime = 3s;
constexpr int kChangers = 3;
// Three changers with three names each could add 9 users to the 14 steady ones. That makes 23
// against a limit of 20, so at most six of the nine names exist at once.
constexpr int kNamesPerChanger = 3;
constexpr int kBaseViewers = 12;  // with alice and keeper: 14, so the changers meet the limit
constexpr guint kMaxUsers = 20;
// The index is the level sent in a request; the value is the one expected at the service, in the
// table and in the file.
constexpr gint kInternalLevel[] = {WSSECURITY_UH_LEVEL_ADMIN, WSSECURITY_UH_LEVEL_OPERATOR,
                                   WSSECURITY_UH_LEVEL_VIEWER};  // by ONVIF level 0..2
constexpr char kAlicePassword[] = "alice-secret";
constexpr const char *kUrlPaths[] = {"http/onvif-cgi/jpg/image.cgi", "rtsp/onvif-media/media.amp"};

// Both policies admit the administrator to snapshots and the viewer to streams, and never
// the viewer to snapshots, so every authorization answer is known whichever is in force.
std::string policy(const char *snapshot, const char *stream) {
  // The third operation is the same in both policies; check_policy_file counts on exactly three
  // rules.
  return std::string("[http://www.onvif.org/ver10/media/wsdl]\nGetSnapshotUri=") + snapshot +
         "\nGetStreamUri=" + stream + "\nGetProfiles=f\n";
}
// The digits are hexadecimal level masks. The administrator's bit 8 is in all four; the viewer's
// bit 2 is in e and a but not in 8 or c. An operator's answer would depend on the policy in force,
// so authorize() does not ask for one.
const std::string kPolicies[] = {policy("8", "e"), policy("c", "a")};

std::string base64(const std::string &text) {
  GUniquePtr<gchar> encoded(g_base64_encode(reinterpret_cast<const guchar *>(text.data()), text.size()));
  return encoded.get();
}

wsd_wssecurity_userdata caller(guint32 levels) {
  wsd_wssecurity_userdata record{};
  record.levels = levels;
  record.qualifier2 = 1;
  return record;
}

// A change as the service records it: the method and the one user's members.
struct SentChange {
  // The user's name comes first in members, and the final check reads the changer's number from
  // it. A create or a set has six members, a removal two.
  std::string method;
  std::vector<std::string> members;
  bool operator==(const SentChange &other) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so a failed comparison of the lists shows
// methods and members instead of raw bytes.
void PrintTo(const SentChange &change, std::ostream *os) {
  *os << change.method << testing::PrintToString(change.members);
}

// The table frees its user records when this returns, so names and passwords are copied into the
// snapshot first. Serves both the reader thread and the final comparison.
UsersSnapshot parse_users_text(const gchar *text) {
  GUniquePtr<GHashTable> users(g_hash_table_new_full(
      g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(wssecurity_uh_free_user_info)));
  wssecurity_uh_parse_users(users.get(), text);
  UsersSnapshot snapshot;
  GHashTableIter iter;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, users.get());
  while (g_hash_table_iter_next(&iter, nullptr, &value)) {
    const auto *user = static_cast<const wssecurity_uh_user_info *>(value);
    snapshot[user->username] = {user->password, user->level};
  }
  return snapshot;
}

// A whole users file: the header, then only user lines, each of which loads, and the
// users that never change among them.
std::string check_users_file(const std::string &path) {
  GUniqueSecret text;
  if (!g_file_get_contents(path.c_str(), out(text), nullptr, nullptr)) return "users file unreadable";
  if (!g_str_has_prefix(text.get(), "#Version 1.0\n")) return "users file without its header";
  const std::string_view body(text.get() + strlen("#Version 1.0\n"));
  // A body without a final newline means the reader saw a partly written file. An empty body
  // passes here and fails below for want of alice and keeper.
  if (!body.empty() && body.back() != '\n') return "users file cut in a line";
  guint lines = 0;
  for (char c : body) lines += c == '\n';
  const UsersSnapshot users = parse_users_text(text.get());
  // The snapshot is keyed by name, so a repeated name makes it smaller than the line count, just
  // as a rejected line does. The header is parsed too but not counted, so it must not load as a
  // user.
  if (users.size() != lines) return "users file with a line that does not load";
  if (users.size() > kMaxUsers) return "users file with " + std::to_string(users.size()) + " users";
  if (users.count("alice") == 0 || users.count("keeper") == 0) return "users file without its steady users";
  return "";
}

std::string check_policy_file(const std::string &path) {
  GUniquePtr<GHashTable> loaded(wssecurity_uh_load_policy_file(path.c_str()));
  if (!loaded) return "policy file that does not load";
  const auto *rule =
      static_cast<const wssecurity_uh_access_rule *>(g_hash_table_lookup(loaded.get(), "trt:GetSnapshotUri"));
  // Either policy may be in force when the file is read, so both masks are right: "8" loads as 0x8
  // and "c" as 0xc.
  if (rule == nullptr || (rule->levels != 0x8 && rule->levels != 0xc)) return "policy file with a wrong rule";
  if (g_hash_table_size(loaded.get()) != 3) return "policy file without its three operations";
  return "";
}

std::string check_url_policy_file(const std::string &path) {
  GUniquePtr<GKeyFile> key_file(g_key_file_new());
  if (!g_key_file_load_from_file(key_file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr))
    return "URL policy file that does not load";
  // Only the presence of each list is checked, not the names in it, because users come and go
  // during the run.
  for (const char *group : kUrlPaths) {
    GUniqueStrv users(g_key_file_get_string_list(key_file.get(), group, "users", nullptr, nullptr));
    if (!users) return std::string("URL policy file without the users of ") + group;
  }
  return "";
}

// How many of each kind of operation the run held.
struct Counters {
  std::atomic<long> authorization{0};
  std::atomic<long> user_questions{0};
  std::atomic<long> user_changes{0};
  std::atomic<long> limit_refusals{0};
  std::atomic<long> persists{0};
  std::atomic<long> uploads{0};
  std::atomic<long> url_policies{0};
  std::atomic<long> file_reads{0};

  // Leaves out limit_refusals, which user_changes already includes. The sum is exact only once the
  // threads are joined, since each counter is loaded separately.
  long total() const {
    return authorization + user_questions + user_changes + persists + uploads + url_policies + file_reads;
  }
};

// Returns 1 for a match, the value ask_about_users() expects back from the validation. g_strcmp0
// accepts a null stored password and treats it as a mismatch here.
gint same_password(gpointer expected, const gchar *stored) {
  return g_strcmp0(static_cast<const gchar *>(expected), stored) == 0 ? 1 : -1;
}

struct Walk {
  wssecurity_uh_user_visitor visitor;
};

// Counts the callbacks, so that the caller can compare them with the number of users the library
// reports in count.
void count_user(const gchar *, wssecurity_uh_user_info *, wssecurity_uh_user_visitor *visitor) {
  ++visitor->visited;
}

class LibraryStress : public DeviceTest {
 protected:
  // The files and the root password parameter have to be in place before the library is
  // initialised. expected_ is built alongside the users text and must describe the same 14 users.
  void SetUp() override {
    std::string users = "#Version 1.0\nalice:" + std::string(kAlicePassword) + ":8\nkeeper:k:8\n";
    expected_ = {{"alice", {kAlicePassword, 8}}, {"keeper", {"k", 8}}};
    for (int i = 0; i < kBaseViewers; ++i) {
      const std::string name = "base" + std::to_string(i);
      users += name + ":b" + std::to_string(i) + ":2\n";
      expected_[name] = {"b" + std::to_string(i), 2};
    }
    DeviceTree::write(File::users_file, users);
    DeviceTree::write(File::default_policy, kPolicies[0]);
    DeviceTree::write(File::current_policy, kPolicies[0]);
    host_standin::set_parameter("root.System.RootPwdSet", "yes");
    wssecurity_uh_init();
    // The reader thread reports an absent URL policy file as a failure, so one is generated before
    // any thread starts.
    wssecurity_uh_init_url_policy();
  }

  // One changer: creates, changes and deletes users of its own names through the
  // service, and persists each accepted change as the host does.
  void change_users(int changer) {
    UsersSnapshot &mine = changed_[changer];
    // Counts the sets each existing name has had, which decides whether its next turn is a set or
    // a delete.
    std::map<std::string, int> sets;
    for (int i = 0; !stop_; ++i) {
      // Changer 1 at i = 4 works on t1n1 with password p1.4 and level 1. Names of different
      // changers never overlap, so no other thread can invalidate this one's model. The password
      // is new on every pass, so a lost set shows up at the end.
      const std::string name = "t" + std::to_string(changer) + "n" + std::to_string(i % kNamesPerChanger);
      const std::string password = "p" + std::to_string(changer) + "." + std::to_string(i);
      const gint onvif_level = i % 3;
      const gint level = kInternalLevel[onvif_level];
      wssecurity_uh_change change = WSSECURITY_UH_CHANGE_CREATE;
      SentChange sent;
      gint result = WSSECURITY_UH_OK;
      // Without refusals, t0n0 is created at i = 0, set at i = 3, deleted at i = 6 and created
      // again at i = 9. A name whose create was refused stays absent from mine and is tried again
      // three passes later.
      if (mine.count(name) == 0) {
        result = wssecurity_uh_create_users(new_request({{name.c_str(), password.c_str(), onvif_level}}));
        // The service is expected to get the digest of the password and the internal level, not
        // the plain password and ONVIF level of the request.
        sent = {"AddDistrUser", {name, password_digest(password), std::to_string(level), "", "", "WS"}};
      } else if (sets[name] == 0) {
        change = WSSECURITY_UH_CHANGE_SET;
        result = wssecurity_uh_set_users(new_request({{name.c_str(), password.c_str(), onvif_level}}));
        sent = {"ModifyDistrUser", {name, password_digest(password), std::to_string(level), "", "", "WS"}};
      } else {
        change = WSSECURITY_UH_CHANGE_DELETE;
        result = wssecurity_uh_delete_users(new_request({{name.c_str(), nullptr, WSSECURITY_UH_ONVIF_LEVEL_UNSET}}));
        sent = {"RemoveDistrUser", {name, "WS"}};
      }
      ++counters_.user_changes;
      // Only a create may meet the limit, as other changers can fill the table at any moment. The
      // same answer to a set or a delete is a failure. A refused change is not recorded, so if the
      // service had received it, the final comparison would fail.
      if (result == WSSECURITY_UH_ERROR_TOO_MANY_USERS && change == WSSECURITY_UH_CHANGE_CREATE) {
        ++counters_.limit_refusals;
        continue;
      }
      if (result != WSSECURITY_UH_OK) {
        failures_.add(sent.method + " of " + name + " answered " + std::to_string(result));
        continue;
      }
      accepted_[changer].push_back(sent);
      if (change == WSSECURITY_UH_CHANGE_DELETE) {
        mine.erase(name);
        // Forgetting the count makes a recreated name go through its set again before the next
        // delete.
        sets.erase(name);
      } else {
        mine[name] = {password, level};
        // Adds 0 after a create and 1 after a set, so one accepted set is enough to make the next
        // turn a delete.
        sets[name] += change == WSSECURITY_UH_CHANGE_SET;
      }
      // Persisting takes the internal level, unlike the requests above, which carry the ONVIF
      // level. A delete has no password.
      Request persisted = borrowed_request({{name.c_str(), change == WSSECURITY_UH_CHANGE_DELETE ? nullptr
                                                                                              : password.c_str(),
                                             level}});
      if (wssecurity_uh_write_users_to_files(change, persisted.get()) != WSSECURITY_UH_OK)
        failures_.add("persisting " + sent.method + " of " + name);
      ++counters_.persists;
    }
  }

  void authorize() {
    // Both records live outside the loop because the thread's user data is set by pointer and must
    // stay valid through the questions that follow.
    const wsd_wssecurity_userdata admin = caller(WSSECURITY_UH_LEVEL_ADMIN);
    const wsd_wssecurity_userdata viewer = caller(WSSECURITY_UH_LEVEL_VIEWER);
    while (!stop_) {
      host_standin::set_thread_userdata(&admin);
      if (!wssecurity_uh_allowed_access(nullptr, "trt:GetSnapshotUri", nullptr, nullptr))
        failures_.add("administrator refused a snapshot");
      host_standin::set_thread_userdata(&viewer);
      if (wssecurity_uh_allowed_access(nullptr, "trt:GetSnapshotUri", nullptr, nullptr))
        failures_.add("viewer admitted to a snapshot");
      if (!wssecurity_uh_allowed_access(nullptr, "trt:GetStreamUri", nullptr, nullptr))
        failures_.add("viewer refused a stream");
      // An upload may switch policies between any two questions, so both snapshot masks are
      // accepted.
      const guint64 snapshot = wssecurity_uh_get_operation_level("trt:GetSnapshotUri");
      if (snapshot != 0x8 && snapshot != 0xc) failures_.add("snapshot level " + std::to_string(snapshot));
      counters_.authorization += 4;
    }
  }

  void ask_about_users() {
    while (!stop_) {
      if (guint size = wssecurity_uh_get_users_size(); size > kMaxUsers)
        failures_.add("users table of " + std::to_string(size));
      // The walk is checked only against itself. Users may change between the size question and
      // the walk, so the two numbers need not agree.
      Walk walk{{count_user, 0, 0}};
      wssecurity_uh_get_users(&walk.visitor);
      if (walk.visitor.count > kMaxUsers || walk.visitor.visited != walk.visitor.count)
        failures_.add("walk over " + std::to_string(walk.visitor.visited) + " of " +
                      std::to_string(walk.visitor.count) + " users");
      // The cast only fits the untyped field; same_password reads the text and does not write it.
      // No thread changes alice, so her password must match on every pass.
      wssecurity_uh_password_check check{same_password, const_cast<gchar *>(kAlicePassword)};
      if (wssecurity_uh_validate_password(&check, "alice") != 1) failures_.add("alice's password");
      counters_.user_questions += 3;
    }
  }

  // The host persisting changes of its own: keeper's password, with nothing distributed.
  void persist_keeper() {
    for (int i = 0; !stop_; ++i) {
      const std::string password = "k" + std::to_string(i);
      Request request = borrowed_request({{"keeper", password.c_str(), WSSECURITY_UH_LEVEL_ADMIN}});
      if (wssecurity_uh_write_users_to_files(WSSECURITY_UH_CHANGE_SET, request.get()) != WSSECURITY_UH_OK)
        failures_.add("persisting keeper");
      // Written by this thread alone and read after the join, so it needs no lock. It ends as the
      // last password persisted.
      keeper_password_ = password;
      ++counters_.persists;
    }
  }

  void upload_policies() {
    // The run starts with kPolicies[0] in force, so uploading the other one first makes each
    // upload replace a different policy.
    const std::string uploads[] = {base64(kPolicies[1]), base64(kPolicies[0])};
    for (int i = 0; !stop_; ++i) {
      if (gint result = wssecurity_uh_set_access_policy(uploads[i % 2].c_str()); result != WSSECURITY_UH_OK)
        failures_.add("upload answered " + std::to_string(result));
      ++counters_.uploads;
    }
  }

  void generate_url_policies() {
    while (!stop_) {
      wssecurity_uh_init_url_policy();
      ++counters_.url_policies;
    }
  }

  void read_files() {
    const std::string users = DeviceTree::path(File::users_file);
    const std::string current = DeviceTree::path(File::current_policy);
    const std::string url = DeviceTree::path(File::url_policy);
    while (!stop_) {
      // The three files are read one after another while writers run, so each is judged alone and
      // nothing is compared between them.
      for (const std::string &problem :
           {check_users_file(users), check_policy_file(current), check_url_policy_file(url)})
        if (!problem.empty()) failures_.add(problem);
      counters_.file_reads += 3;
    }
  }

  // bus_ is declared before service_, which is built on it and, by reverse order of destruction,
  // goes away first.
  PrivateBus bus_;
  DistributionService service_{bus_};
  UsersSnapshot expected_;
  std::atomic<bool> stop_{false};
  Failures failures_;
  Counters counters_;
  // Each changer touches only the element with its own number, and the test reads the arrays after
  // the join, so they have no lock.
  UsersSnapshot changed_[kChangers];
  std::vector<SentChange> accepted_[kChangers];
  std::string keeper_password_ = "k";
};

TEST_F(LibraryStress, EveryRoadAtOnceKeepsFilesWholeAndLosesNoChange) {
  ASSERT_TRUE(service_.running());
  // Starts after SetUp, so only messages logged during the run and the checks count against the
  // test.
  LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  int threads_run = 0;
  {
    // The scope ends after the joins, so a deadlock that keeps a thread from finishing runs into
    // the 60 seconds instead of hanging the test.
    Watchdog watchdog(60s, "the library stress run");
    std::vector<std::thread> threads;
    // The number is captured by value; a reference would see the loop variable change or vanish
    // while the thread runs.
    for (int i = 0; i < kChangers; ++i) threads.emplace_back([this, i] { change_users(i); });
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { authorize(); });
    threads.emplace_back([this] { ask_about_users(); });
    threads.emplace_back([this] { persist_keeper(); });
    threads.emplace_back([this] { upload_policies(); });
    threads.emplace_back([this] { generate_url_policies(); });
    threads.emplace_back([this] { read_files(); });
    threads_run = static_cast<int>(threads.size());
    std::this_thread::sleep_for(kRunTime);
    // Threads look at the flag only between passes. A changer therefore still persists a change
    // the service has accepted, and its model, the table and the file can agree.
    stop_ = true;
    for (std::thread &thread : threads) thread.join();
  }
  // Taken after the joins, so the time covers the passes finished after the stop, which the
  // counters include too.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  EXPECT_EQ(failures_.count(), 0) << testing::PrintToString(failures_.list());
  EXPECT_TRUE(log.messages().empty()) << testing::PrintToString(log.messages());

  // Every change persisted last: the file is the table, and the table is what the
  // threads were told they changed.
  UsersSnapshot expected = expected_;
  expected["keeper"].password = keeper_password_;
  // insert keeps entries that already exist, which is harmless because the changers' t names
  // cannot equal alice, keeper or a base name.
  for (const UsersSnapshot &mine : changed_) expected.insert(mine.begin(), mine.end());
  const UsersSnapshot table = stored_users();
  EXPECT_EQ(table, expected);
  GUniqueSecret file(wssecurity_uh_read_users_file(DeviceTree::path(File::users_file).c_str()));
  EXPECT_EQ(parse_users_text(file.get()), table);

  // The service got every accepted change once, in each changer's order, and nothing else.
  std::vector<SentChange> received[kChangers];
  int unexpected = 0;
  for (const ServiceCall &call : service_.calls()) {
    // The digit after the t names the changer: "t1n2" gives 1. For keeper, 'e' - '0' is 53, out of
    // range, so a distributed keeper change would count as unexpected. A call with several users
    // or a name shorter than two characters gives -1.
    const int changer = call.users.size() == 1 && call.users[0][0].size() > 1 ? call.users[0][0][1] - '0' : -1;
    if (changer < 0 || changer >= kChangers) {
      ++unexpected;
      continue;
    }
    received[changer].push_back({call.method, call.users[0]});
  }
  EXPECT_EQ(unexpected, 0);
  long accepted = 0;
  for (int i = 0; i < kChangers; ++i) {
    // Comparing whole lists catches a lost, repeated, altered or reordered change. Order between
    // different changers is left open, since their calls interleave freely.
    EXPECT_EQ(received[i], accepted_[i]) << "changer " << i;
    accepted += static_cast<long>(accepted_[i].size());
  }
  // Without this, a run in which no change was accepted would pass on empty lists.
  EXPECT_GT(accepted, 0);

  const auto rate = [seconds](long count) { return static_cast<long>(static_cast<double>(count) / seconds); };
  RecordProperty("threads", threads_run);
  RecordProperty("operations_per_second", std::to_string(rate(counters_.total())));
  // The rate calls convert the atomic counters to long; limit_refusals goes straight to printf,
  // whose variable arguments cannot take an atomic, hence its load().
  std::printf(
      "%d threads for %.1f s: %ld operations per second: authorization %ld/s, user questions %ld/s, "
      "user changes through D-Bus %ld/s (%ld accepted, %ld refused at the limit), persists %ld/s, "
      "policy uploads %ld/s, URL policies %ld/s, file reads %ld/s\n",
      threads_run, seconds, rate(counters_.total()), rate(counters_.authorization), rate(counters_.user_questions),
      rate(counters_.user_changes), accepted, counters_.limit_refusals.load(), rate(counters_.persists),
      rate(counters_.uploads), rate(counters_.url_policies), rate(counters_.file_reads));
}

}  // namespace
}  // namespace wsuh::test
