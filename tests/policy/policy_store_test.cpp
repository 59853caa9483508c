// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <wssecurity_uh.h>

#include "policy/policy_store.h"
#include "tests/policy/policy_support.h"
#include "tests/support/device_tree.h"
#include "tests/support/log_capture.h"
#include "tools/host-standin/host_standin.h"

namespace wsuh::test {
namespace {

using File = DevicePath;
// With this parameter at "yes" access control stays on, as does having a user in the users file.
// With neither, lookups answer level 1 whatever the policy says, as the access control test below
// checks.
constexpr char kRootParameter[] = "root.System.RootPwdSet";

// Builds a policy table in memory, without going through the file parser. Levels are read as hex,
// so "f" becomes 15, and text that does not start with a hex number makes std::stoul throw. Keys
// and setting texts go in as g_strdup copies, because the strings of the maps do not outlive the
// call for certain.
GUniquePtr<GHashTable> table(const Entries &rules, const Entries &settings = {}) {
  GUniquePtr<GHashTable> policy(wssecurity_uh_new_policy_table());
  for (const auto &[key, levels] : rules)
    g_hash_table_insert(policy.get(), g_strdup(key.c_str()),
                        wssecurity_uh_new_access_rule(static_cast<guint32>(std::stoul(levels, nullptr, 16))));
  // Settings share the table with the rules but hold plain text instead of a rule struct. Their
  // keys need the "update:" prefix, since entries() picks the value's type by the key.
  for (const auto &[key, text] : settings) g_hash_table_insert(policy.get(), g_strdup(key.c_str()), g_strdup(text.c_str()));
  return policy;
}

// The reference decides which keys remain and the target decides the values of shared keys. Here
// trt:Both keeps the target's 2 rather than 8, trt:RefOnly arrives with f, and trt:TargetOnly and
// update:Gone disappear.
TEST(MergePolicy, CompletesTheTargetToExactlyTheReferenceKeys) {
  auto reference = table({{"trt:Both", "8"}, {"trt:RefOnly", "f"}}, {{"update:NewOperations", "USE_DEFAULTS"},
                                                                     {"update:a:b", "x"}});
  auto target = table({{"trt:Both", "2"}, {"trt:TargetOnly", "4"}}, {{"update:Gone", "y"}});
  // TRUE as the third argument copies the reference's own rule for a key the target lacks. The
  // result tells whether the target changed.
  EXPECT_TRUE(wssecurity_uh_merge_policy(target.get(), reference.get(), TRUE, 0));
  EXPECT_EQ(entries(target.get()), (Entries{{"trt:Both", "2"},
                                            {"trt:RefOnly", "f"},
                                            {"update:NewOperations", "USE_DEFAULTS"},
                                            {"update:a:b", "x"}}));
  EXPECT_EQ(entries(reference.get()).size(), 4u);  // only read
}

TEST(MergePolicy, CopiesEveryFieldOrMakesRulesWithTheNewLevels) {
  auto reference = table({});
  // Allocated with GLib and handed over to the table by the insert below, so the test does not
  // free it. The qualifiers run from 1 to 9, so a copy that skips or swaps one shows up in the
  // text "6/1,2,3,4,5,6,7,8,9".
  auto *odd = g_new0(wssecurity_uh_access_rule, 1);
  *odd = {6, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  g_hash_table_insert(reference.get(), g_strdup("tptz:Move"), odd);

  auto copied = table({});
  EXPECT_TRUE(wssecurity_uh_merge_policy(copied.get(), reference.get(), TRUE, 0));
  EXPECT_EQ(entries(copied.get()), (Entries{{"tptz:Move", "6/1,2,3,4,5,6,7,8,9"}}));

  auto fresh = table({});
  // With FALSE a new rule is made from the level argument instead of copying the reference's. Only
  // the low 32 bits count: 0x100000005 gives 5. The expected "5" has no qualifier list, so the odd
  // qualifiers 1 to 9 must not have come along.
  EXPECT_TRUE(wssecurity_uh_merge_policy(fresh.get(), reference.get(), FALSE, G_GUINT64_CONSTANT(0x100000005)));
  EXPECT_EQ(entries(fresh.get()), (Entries{{"tptz:Move", "5"}}));
}

// The return value depends on the keys alone. Both tables hold the same two keys, so the merge
// reports no change although f differs from 0 and USE_DEFAULTS from NO_ACCESS.
TEST(MergePolicy, SameKeysChangeNothingWhateverTheValues) {
  auto reference = table({{"trt:A", "f"}}, {{"update:NewOperations", "USE_DEFAULTS"}});
  auto target = table({{"trt:A", "0"}}, {{"update:NewOperations", "NO_ACCESS"}});
  EXPECT_FALSE(wssecurity_uh_merge_policy(target.get(), reference.get(), TRUE, 0));
  EXPECT_EQ(entries(target.get()), (Entries{{"trt:A", "0"}, {"update:NewOperations", "NO_ACCESS"}}));
  auto empty_reference = table({});
  // An empty reference is a valid one: it removes both keys of the target, and that counts as a
  // change.
  EXPECT_TRUE(wssecurity_uh_merge_policy(target.get(), empty_reference.get(), TRUE, 0));
  EXPECT_TRUE(entries(target.get()).empty());
}

class PolicyStoreTest : public DeviceTest {
 protected:
  // One user and a set root password keep access control on, so the tests see the levels of the
  // policy itself. Init is left to each test, because the policy files have to be in place before
  // it runs.
  void SetUp() override {
    host_standin::set_parameter(kRootParameter, "yes");
    DeviceTree::write(File::users_file, "alice:a:8\n");
  }
  // Shows a missing table and an empty one alike, as an empty map. A test that must tell them
  // apart has to check current_policy() itself.
  static Entries current() { return entries(current_policy()); }
};

// The files of the initialisation matrix.
const std::string kDefaultFile = group(kMedia, {{"GetSnapshotUri", "f"}, {"GetStreamUri", "e"}, {"GetProfiles", "e"}}) +
                                 group("UpdateBehavior", {{"NewOperations", "USE_DEFAULTS"}});
// What kDefaultFile must parse to: the media namespace becomes the prefix "trt:" and the
// UpdateBehavior group the prefix "update:".
const Entries kDefaults = {{"trt:GetSnapshotUri", "f"},
                           {"trt:GetStreamUri", "e"},
                           {"trt:GetProfiles", "e"},
                           {"update:NewOperations", "USE_DEFAULTS"}};
// Differs from the defaults in each way the merge handles: other levels, one of them written as
// 0xC, an operation the defaults lack (Retired) and one missing here (GetProfiles). The comment
// line lets a test see whether the file was rewritten.
const std::string kCurrentFile =
    "# tuned\n" + group(kMedia, {{"GetSnapshotUri", "8"}, {"GetStreamUri", "0xC"}, {"Retired", "8"}});
// The current file taken alone, as it is used when no valid default policy exists. 0xC is read as
// c, and Retired stays because nothing says it is obsolete.
const Entries kCurrent = {{"trt:GetSnapshotUri", "8"}, {"trt:GetStreamUri", "c"}, {"trt:Retired", "8"}};
// kCurrent completed from kDefaults: the tuned 8 and c survive, Retired goes, and GetProfiles
// comes in with e, as does the NewOperations setting.
const Entries kCompleted = {{"trt:GetSnapshotUri", "8"},
                            {"trt:GetStreamUri", "c"},
                            {"trt:GetProfiles", "e"},
                            {"update:NewOperations", "USE_DEFAULTS"}};
// A level must be a hex number, so "x" makes the whole file invalid, not just this one key.
const std::string kInvalidFile = group(kMedia, {{"GetSnapshotUri", "x"}});
// What a power cut can leave of a file written without syncs: its size, and zero bytes.
const std::string kZeroedFile(kDefaultFile.size(), '\0');

// One row of the matrix: the two files before init, then the table and the current file expected
// after it.
struct InitCase {
  const char *label;
  std::optional<std::string> default_file;  // nullopt: absent
  // An empty string is a file without content, which is not the same as nullopt. It loads as a
  // policy with no entries, while an absent file gives no table at all.
  std::optional<std::string> current_file;
  std::optional<Entries> table;              // nullopt: no current table
  std::optional<Entries> rewritten;          // nullopt: the current file is left as it was
};

// A valid default policy always yields a table with exactly its keys, and the current file is
// rewritten if that changed anything. An unusable default leaves the current file untouched, and
// then the table is whatever that file holds, or NULL if it does not load.
TEST_F(PolicyStoreTest, InitialisationCompletesTheCurrentPolicyFromTheDefaults) {
  const InitCase cases[] = {
      {"both present", kDefaultFile, kCurrentFile, kCompleted, kCompleted},
      {"current missing", kDefaultFile, std::nullopt, kDefaults, kDefaults},
      {"current invalid", kDefaultFile, kInvalidFile, kDefaults, kDefaults},
      {"current empty", kDefaultFile, "", kDefaults, kDefaults},
      {"current already complete", kDefaultFile,
       group(kMedia, {{"GetSnapshotUri", "2"}, {"GetStreamUri", "2"}, {"GetProfiles", "2"}}) +
           group("UpdateBehavior", {{"NewOperations", "NO_ACCESS"}}),
       Entries{{"trt:GetSnapshotUri", "2"}, {"trt:GetStreamUri", "2"}, {"trt:GetProfiles", "2"},
               {"update:NewOperations", "NO_ACCESS"}},
       std::nullopt},
      {"default missing, current present", std::nullopt, kCurrentFile, kCurrent, std::nullopt},
      {"default missing, current missing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"default missing, current invalid", std::nullopt, kInvalidFile, std::nullopt, std::nullopt},
      {"default missing, current empty", std::nullopt, "", Entries{}, std::nullopt},
      {"default invalid, current present", kInvalidFile, kCurrentFile, kCurrent, std::nullopt},
      {"default invalid, current missing", kInvalidFile, std::nullopt, std::nullopt, std::nullopt},
      {"default invalid, current invalid", kInvalidFile, kInvalidFile, std::nullopt, std::nullopt},
      {"default invalid, current empty", kInvalidFile, "", Entries{}, std::nullopt},
      {"default without groups", "# nothing\n", kCurrentFile, Entries{}, Entries{}},
      {"default zeroed, current present", kZeroedFile, kCurrentFile, kCurrent, std::nullopt},
      {"default present, current zeroed", kDefaultFile, kZeroedFile, kDefaults, kDefaults},
      {"default with a NUL byte inside", kDefaultFile + '\0' + "# rest\n", kCurrentFile, kCurrent, std::nullopt},
  };
  for (const InitCase &c : cases) {
    SCOPED_TRACE(c.label);
    // Has to come before the init of each round: a second init without a cleanup loads nothing, so
    // the round would be judged on the previous table.
    wssecurity_uh_cleanup();
    DeviceTree::remove(File::default_policy);
    DeviceTree::remove(File::current_policy);
    // Tests whether the optional has a value, not whether the text is empty, so "" still creates a
    // file.
    if (c.default_file) DeviceTree::write(File::default_policy, *c.default_file);
    if (c.current_file) DeviceTree::write(File::current_policy, *c.current_file);

    wssecurity_uh_init();
    // The only check that separates no table from an empty one, since current() returns an empty
    // map for both. The rows with Entries{} and those with nullopt depend on it.
    ASSERT_EQ(current_policy() != nullptr, c.table.has_value());
    if (c.table) {
      EXPECT_EQ(current(), *c.table);
    }
    if (c.rewritten) {
      // Read back through the loader, so the layout chosen by the writer does not matter, only the
      // entries.
      EXPECT_EQ(file_entries(DeviceTree::path(File::current_policy)), *c.rewritten);
      // kCurrentFile starts with "# tuned". A file without any # is therefore one the writer
      // produced, not the old one with lines changed.
      EXPECT_EQ(DeviceTree::read(File::current_policy).find('#'), std::string::npos);
    } else if (c.current_file) {
      // Compared byte for byte, so comments and spellings such as 0xC must also survive when
      // nothing is rewritten.
      EXPECT_EQ(DeviceTree::read(File::current_policy), *c.current_file);
    } else {
      // Without a usable default there is nothing to write, and init must not create a current
      // file of its own.
      EXPECT_FALSE(DeviceTree::exists(File::current_policy));
    }
  }
}

// An empty default file is valid and has no keys, so completing the current policy to those keys
// drops every entry. The saved file then has no bytes at all, not even a group header.
TEST_F(PolicyStoreTest, AValidDefaultWithoutGroupsEmptiesTheCurrentFile) {
  DeviceTree::write(File::default_policy, "");
  DeviceTree::write(File::current_policy, kCurrentFile);
  wssecurity_uh_init();
  EXPECT_TRUE(current().empty());
  EXPECT_EQ(DeviceTree::read(File::current_policy), "");
}

// The settings go into the UpdateBehavior group of the current file; the table is expected both in
// memory and on disk.
struct NewOperationsCase {
  const char *label;
  Entries settings;
  Entries table;
};

// GetStreamUri is only in the defaults, with level f. NO_ACCESS brings it in as 0, USE_DEFAULTS as
// f. GetSnapshotUri is in both files and keeps its 8 in each case, never the default e.
TEST_F(PolicyStoreTest, NewOperationsDecidesTheLevelsOfOperationsOnlyTheDefaultsHave) {
  const NewOperationsCase cases[] = {
      {"NO_ACCESS",
       {{"NewOperations", "NO_ACCESS"}},
       {{"trt:GetSnapshotUri", "8"}, {"trt:GetStreamUri", "0"}, {"update:NewOperations", "NO_ACCESS"}}},
      {"USE_DEFAULTS",
       {{"NewOperations", "USE_DEFAULTS"}},
       {{"trt:GetSnapshotUri", "8"}, {"trt:GetStreamUri", "f"}, {"update:NewOperations", "USE_DEFAULTS"}}},
      {"no setting",
       {},
       {{"trt:GetSnapshotUri", "8"}, {"trt:GetStreamUri", "f"}, {"update:NewOperations", "USE_DEFAULTS"}}},
  };
  for (const NewOperationsCase &c : cases) {
    SCOPED_TRACE(c.label);
    wssecurity_uh_cleanup();
    DeviceTree::write(File::default_policy, group(kMedia, {{"GetSnapshotUri", "e"}, {"GetStreamUri", "f"}}) +
                                                group("UpdateBehavior", {{"NewOperations", "USE_DEFAULTS"}}));
    std::string current_file = group(kMedia, {{"GetSnapshotUri", "8"}});
    // With no settings the whole group is left out, not written empty. This is the case where the
    // setting itself is taken from the defaults.
    if (!c.settings.empty()) current_file += group("UpdateBehavior", c.settings);
    DeviceTree::write(File::current_policy, current_file);
    // Created after the cleanup and before init, so it holds the messages of this init alone.
    // Completing a policy is normal work and must log nothing.
    LogCapture log;
    wssecurity_uh_init();
    EXPECT_EQ(current(), c.table);
    EXPECT_EQ(file_entries(DeviceTree::path(File::current_policy)), c.table);
    EXPECT_TRUE(log.messages().empty());
  }
}

// A setting is kept only if the defaults have it too. NewOperations stands in the current file
// alone here, so it is dropped like an operation the defaults do not know.
TEST_F(PolicyStoreTest, SettingsFollowTheDefaults) {
  DeviceTree::write(File::default_policy, group(kMedia, {{"GetStreamUri", "f"}}));
  DeviceTree::write(File::current_policy, group(kMedia, {{"GetStreamUri", "2"}}) +
                                              group("UpdateBehavior", {{"NewOperations", "NO_ACCESS"}}));
  wssecurity_uh_init();
  EXPECT_EQ(current(), (Entries{{"trt:GetStreamUri", "2"}}));
}

// Both files are replaced after the first init, so any reload would show GetUsers. The old table
// has to stay until the cleanup frees the way, and then the new files give GetUsers level 2, from
// the current file.
TEST_F(PolicyStoreTest, SecondInitReloadsNothingUntilACleanup) {
  DeviceTree::write(File::default_policy, kDefaultFile);
  DeviceTree::write(File::current_policy, kCurrentFile);
  wssecurity_uh_init();
  DeviceTree::write(File::default_policy, group(kDevice, {{"GetUsers", "8"}}));
  DeviceTree::write(File::current_policy, group(kDevice, {{"GetUsers", "2"}}));
  wssecurity_uh_init();
  EXPECT_EQ(current(), kCompleted);
  wssecurity_uh_cleanup();
  EXPECT_EQ(current_policy(), nullptr);
  wssecurity_uh_init();
  EXPECT_EQ(current(), (Entries{{"tds:GetUsers", "2"}}));
}

// The lookup loads the current file by itself, without the defaults. Init finds a table already
// there and does not complete it, so Retired remains and GetProfiles is still missing.
TEST_F(PolicyStoreTest, ALevelLookupBeforeInitLoadsTheCurrentFileWhichInitThenKeeps) {
  DeviceTree::write(File::default_policy, kDefaultFile);
  DeviceTree::write(File::current_policy, kCurrentFile);
  EXPECT_EQ(wssecurity_uh_get_operation_level("trt:GetSnapshotUri"), 8u);
  wssecurity_uh_init();
  EXPECT_EQ(current(), kCurrent);
  EXPECT_EQ(DeviceTree::read(File::current_policy), kCurrentFile);
  // The defaults were loaded all the same: after a cleanup they complete the file again.
  wssecurity_uh_cleanup();
  wssecurity_uh_init();
  EXPECT_EQ(current(), kCompleted);
}

// A policy for the authorization questions: rules with the masks the examples use.
class AuthorizationTest : public PolicyStoreTest {
 protected:
  // The base class must set up the user and root password first, as init is called here. No
  // default policy is written, so the table holds exactly these rules and the setting.
  void SetUp() override {
    PolicyStoreTest::SetUp();
    DeviceTree::write(File::current_policy,
                      group(kMedia, {{"R1", "1"}, {"R8", "8"}, {"R12", "c"}, {"R14", "e"}, {"R15", "f"}}) +
                          group("UpdateBehavior", {{"NewOperations", "NO_ACCESS"}}));
    wssecurity_uh_init();
  }
  static gboolean allowed(const wsd_wssecurity_userdata &record, const char *operation) {
    host_standin::set_userdata(&record);
    return wssecurity_uh_allowed_access(nullptr, operation, nullptr, nullptr);
  }
};

// The expected warning. Access checks log the whole key, such as trt:GetSnapshotUri, whereas level
// lookups log only the part after the colon, so callers pass the name in the form they expect.
const LoggedMessage missing(const std::string &name) {
  return warning("Operation \"" + name + "\" missing from access policy file");
}

// The record is what the host reports for the caller; the operation names one of the rules set up
// by the fixture.
struct AccessCase {
  const char *label;
  wsd_wssecurity_userdata record;
  const char *operation;
  bool allowed;
};

// Access needs a level bit in both masks, and matching qualifiers unless the record has the
// anonymous bit 1. For example, {9, 1, 1} differs in qualifier1 from rule R8, but bit 1 excuses
// that and 9 & 8 is 8, so it is admitted. {8, 1, 1} shares the same bit 8 and is refused for lack
// of bit 1.
TEST_F(AuthorizationTest, RecordsAreComparedWithRules) {
  const AccessCase cases[] = {
      {"admin, matching, shared level", record({8, 0, 1}), "trt:R12", true},
      {"admin, matching, no shared level", record({8, 0, 1}), "trt:R1", false},
      {"anonymous mismatch admitted by anonymous rule", record({1, 0, 0}), "trt:R15", true},
      {"anonymous mismatch, rule without anonymous", record({1, 0, 0}), "trt:R14", false},
      {"mismatch in q1 let in by the anonymous bit", record({9, 1, 1}), "trt:R8", true},
      {"mismatch in q1 without the anonymous bit", record({8, 1, 1}), "trt:R8", false},
      {"qualifier3 takes no part", record({8, 0, 1, 77}), "trt:R8", true},
      {"mismatch in q4", record({8, 0, 1, 0, 1}), "trt:R15", false},
      {"mismatch in q5", record({8, 0, 1, 0, 0, 1}), "trt:R15", false},
      {"mismatch in q6", record({8, 0, 1, 0, 0, 0, 1}), "trt:R15", false},
      {"mismatch in q7", record({8, 0, 1, 0, 0, 0, 0, 1}), "trt:R15", false},
      {"mismatch in q8", record({8, 0, 1, 0, 0, 0, 0, 0, 1}), "trt:R15", false},
      {"mismatch in q9", record({8, 0, 1, 0, 0, 0, 0, 0, 0, 1}), "trt:R15", false},
      {"viewer on an admin rule", record({2, 0, 1}), "trt:R8", false},
  };
  for (const AccessCase &c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    EXPECT_EQ(allowed(c.record, c.operation), c.allowed);
    // These operations all have a rule, so a refusal is an ordinary answer and not worth a
    // message.
    EXPECT_TRUE(log.messages().empty());
  }
}

// With bit 1 unset and qualifier2 at 0 no rule is consulted. The second call proves it:
// trt:NotThere has no rule, and a lookup would have logged it as missing.
TEST_F(AuthorizationTest, RecordWithoutAnonymousBitOrQualifier2IsRefusedWithoutALookup) {
  LogCapture log;
  EXPECT_FALSE(allowed(record({8, 0, 0}), "trt:R15"));
  EXPECT_FALSE(allowed(record({8, 0, 0}), "trt:NotThere"));
  EXPECT_TRUE(log.messages().empty());
}

// A setting is in the table but is no rule, so update:NewOperations is refused as missing even for
// a record with all four level bits. A key without a colon gets the same treatment.
TEST_F(AuthorizationTest, MissingOperationsAndSettingsAreRefusedWithTheWholeKey) {
  LogCapture log;
  EXPECT_FALSE(allowed(record({8, 0, 1}), "trt:GetSnapshotUri"));
  EXPECT_FALSE(allowed(record({15, 0, 1}), "update:NewOperations"));
  EXPECT_FALSE(allowed(record({15, 0, 1}), "NoColon"));
  EXPECT_EQ(log.messages(), (std::vector{missing("trt:GetSnapshotUri"), missing("update:NewOperations"),
                                         missing("NoColon")}));
  for (const auto &message : log.messages()) EXPECT_EQ(message.initialize_calls, 1);
}

// Neither a NULL operation nor a missing record is reported as a missing operation.
TEST_F(AuthorizationTest, NoKeyOrNoRecordIsRefusedSilently) {
  LogCapture log;
  EXPECT_FALSE(allowed(record({15, 0, 1}), nullptr));
  host_standin::set_userdata(nullptr);
  EXPECT_FALSE(wssecurity_uh_allowed_access(nullptr, "trt:R15", nullptr, nullptr));
  EXPECT_TRUE(log.messages().empty());
  // Two checks, two questions to the host: the record is fetched even when the operation is NULL.
  EXPECT_EQ(host_standin::userdata_calls(), 2);
}

// Unlike an access check, a lookup never asks for a record: it returns the mask of the rule, or 0
// after a warning.
TEST_F(AuthorizationTest, OperationLevelIsTheRuleMaskOrZeroWithTheOperationName) {
  EXPECT_EQ(wssecurity_uh_get_operation_level("trt:R8"), 8u);
  EXPECT_EQ(wssecurity_uh_get_operation_level("trt:R15"), 15u);
  LogCapture log;
  EXPECT_EQ(wssecurity_uh_get_operation_level("trt:GetSnapshotUri"), 0u);
  EXPECT_EQ(wssecurity_uh_get_operation_level("update:NewOperations"), 0u);
  EXPECT_EQ(wssecurity_uh_get_operation_level("NoColon"), 0u);
  EXPECT_EQ(wssecurity_uh_get_operation_level(nullptr), 0u);
  // Only the text after the colon is logged, or the whole key if it has none. A NULL operation
  // appears as "(null)".
  EXPECT_EQ(log.messages(), (std::vector{missing("GetSnapshotUri"), missing("NewOperations"), missing("NoColon"),
                                         missing("(null)")}));
}

TEST_F(PolicyStoreTest, WithoutAnyPolicyEveryOperationIsMissing) {
  LogCapture log;
  wssecurity_uh_init();
  // Drops whatever init logged, so that the next comparison sees the access check alone.
  log.clear();
  const wsd_wssecurity_userdata admin = record({15, 0, 1});
  host_standin::set_userdata(&admin);
  // An access check does not try to load a policy file: it logs the missing operation and nothing
  // else, even with no table.
  EXPECT_FALSE(wssecurity_uh_allowed_access(nullptr, "trt:GetStreamUri", nullptr, nullptr));
  EXPECT_EQ(log.messages(), std::vector{missing("trt:GetStreamUri")});
  log.clear();
  EXPECT_EQ(wssecurity_uh_get_operation_level("trt:GetStreamUri"), 0u);
  const std::string path = DeviceTree::path(File::current_policy);
  // The level lookup does try to load the current file, hence two messages: the failed load first,
  // then the missing operation. This is an ASSERT because the lines below index into the list.
  ASSERT_EQ(log.messages().size(), 2u);
  // rfind with position 0 can match only at the start, which makes this a prefix test. The reason
  // that follows the path is left open.
  EXPECT_EQ(log.messages()[0].text.rfind("Failed to load file " + path + ": ", 0), 0u);
  EXPECT_EQ(log.messages()[1], missing("GetStreamUri"));
}

struct AccessControlCase {
  const char *label;
  const char *users_file;
  const char *root_password_set;  // nullptr: the parameter cannot be read
  bool off;
};

// Any doubt keeps access control on: an unreadable parameter counts as a set root password. "Yes"
// counts like the "yes" used elsewhere, and a single user is enough as well.
TEST_F(PolicyStoreTest, AccessControlIsOffOnlyWithoutUsersAndRootPassword) {
  DeviceTree::write(File::current_policy, group(kMedia, {{"GetStreamUri", "8"}}));
  const AccessControlCase cases[] = {
      {"no users, no root password", "", "no", true},
      {"no users, root password", "", "Yes", false},
      {"no users, parameter unreadable", "", nullptr, false},
      {"users, no root password", "bob:b:2\n", "no", false},
  };
  // Level 2 shares no bit with the rule's 8, so this record is refused whenever the policy
  // applies. It can be admitted only with access control off, which is why the result must equal
  // the off flag.
  const wsd_wssecurity_userdata viewer = record({2, 0, 1});
  for (const AccessControlCase &c : cases) {
    SCOPED_TRACE(c.label);
    wssecurity_uh_cleanup();
    host_standin::reset();
    DeviceTree::write(File::users_file, c.users_file);
    if (c.root_password_set) host_standin::set_parameter(kRootParameter, c.root_password_set);
    wssecurity_uh_init();
    host_standin::set_userdata(&viewer);
    LogCapture log;
    EXPECT_EQ(wssecurity_uh_allowed_access(nullptr, "trt:GetStreamUri", nullptr, nullptr), c.off);
    // With access control off the lookup answers 1, the anonymous level, instead of the rule's 8.
    EXPECT_EQ(wssecurity_uh_get_operation_level("trt:GetStreamUri"), c.off ? 1u : 8u);
    if (c.off) {
      // While access control is off the policy is not consulted, so unknown and NULL operations
      // also get level 1, with no warning.
      EXPECT_EQ(wssecurity_uh_get_operation_level("trt:NotInThePolicy"), 1u);
      EXPECT_EQ(wssecurity_uh_get_operation_level(nullptr), 1u);
      EXPECT_TRUE(wssecurity_uh_allowed_access(nullptr, nullptr, nullptr, nullptr));
      host_standin::set_userdata(nullptr);
      EXPECT_TRUE(wssecurity_uh_allowed_access(nullptr, "trt:NotInThePolicy", nullptr, nullptr));
      EXPECT_TRUE(log.messages().empty());
      // The host is asked first, whatever follows.
      EXPECT_EQ(host_standin::userdata_calls(), 3);
    }
  }
}

}  // namespace
}  // namespace wsuh::test
