// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/glib_owners.h"
#include "policy/policy_file.h"
#include "tests/policy/policy_support.h"
#include "tests/support/device_tree.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/watchdog.h"

namespace wsuh::test {
namespace {

// In the rejected cases of the ParsePolicy table this comes last, after the message that names the
// fault. The lower-case no_access case expects it alone.
const LoggedMessage kFailedToParse = warning("Failed to parse access policy");

// `key` is the bare name from the file ("A"), not the prefixed one of the parsed table ("trt:A"),
// and `value` is the text as written: a level of 16 is reported as "10", its hex spelling.
LoggedMessage bad_level(const std::string &key, const std::string &value) {
  return warning("Incorrect format of incoming access policy file: User level value for " + key +
                 " is invalid, was " + value);
}

LoggedMessage unknown_group(const std::string &name) {
  return warning("Incorrect format of incoming access policy file: Unknown group: '" + name + "'");
}

// An empty `entries` and nullopt differ: the first expects a table with nothing in it, the second
// a null policy. `messages` is the complete log in order, so an empty list also asserts that a
// valid file is accepted silently.
struct ParseCase {
  const char *label;
  std::string text;
  std::optional<Entries> entries;  // nullopt: the file is invalid
  std::vector<LoggedMessage> messages;
};

TEST(ParsePolicy, AcceptsValidFilesWholeAndRejectsEveryBadOneWithItsMessages) {
  const std::string media = std::string("[") + kMedia + "]\n";
  // Levels are read as hex with an optional 0x in either case and must fit 0 to 15: "0XC" gives
  // 12, shown as "c", while "10" is 16 and refused. Leading zeros do not count against a value,
  // and text after a blank is ignored, so "4 word" is 4. The 17-digit value is 2 to the 64th,
  // which would pass as level 0 if it wrapped. One bad group or level voids the whole file, even
  // after good entries.
  const ParseCase cases[] = {
      {"empty file", "", Entries{}, {}},
      {"only comments", "# a comment\n\n#another\n", Entries{}, {}},
      {"settings only",
       "[UpdateBehavior]\nNewOperations=USE_DEFAULTS\n",
       Entries{{"update:NewOperations", "USE_DEFAULTS"}},
       {}},
      {"NO_ACCESS", "[UpdateBehavior]\nNewOperations=NO_ACCESS\n", Entries{{"update:NewOperations", "NO_ACCESS"}}, {}},
      {"NO_ACCESS in lower case", "[UpdateBehavior]\nNewOperations=no_access\n", std::nullopt, {kFailedToParse}},
      {"other settings carried along",
       "[UpdateBehavior]\nVersion=2 or so\nNote=\\tescaped\n",
       Entries{{"update:Version", "2 or so"}, {"update:Note", "\\tescaped"}},
       {}},
      {"a rule", media + "GetSnapshotUri=e\n", Entries{{"trt:GetSnapshotUri", "e"}}, {}},
      {"levels in every accepted spelling",
       media + "A=0\nB=f\nC=F\nD=0xc\nE=0XC\nF=4 word\nG=00008\n",
       Entries{{"trt:A", "0"}, {"trt:B", "f"}, {"trt:C", "f"}, {"trt:D", "c"}, {"trt:E", "c"}, {"trt:F", "4"},
               {"trt:G", "8"}},
       {}},
      {"level 16", media + "A=10\n", std::nullopt, {bad_level("A", "10"), kFailedToParse}},
      {"empty level", media + "A=\n", std::nullopt, {bad_level("A", ""), kFailedToParse}},
      {"not a digit", media + "A=g\n", std::nullopt, {bad_level("A", "g"), kFailedToParse}},
      {"negative", media + "A=-1\n", std::nullopt, {bad_level("A", "-1"), kFailedToParse}},
      {"too large for 64 bits",
       media + "A=10000000000000000\n",
       std::nullopt,
       {bad_level("A", "10000000000000000"), kFailedToParse}},
      {"group without keys", media + "[" + kDevice + "]\n", Entries{}, {}},
      {"several services and settings",
       media + "GetStreamUri=6\n[" + kDevice + "]\nGetUsers=8\n[" + kNotification +
           "]\nSubscribe=e\n[UpdateBehavior]\nNewOperations=NO_ACCESS\n",
       Entries{{"trt:GetStreamUri", "6"}, {"tds:GetUsers", "8"}, {"wsnt:Subscribe", "e"},
               {"update:NewOperations", "NO_ACCESS"}},
       {}},
      {"valid group, then an unknown one",
       media + "GetStreamUri=6\n[http://www.example.org/unknown]\nX=1\n",
       std::nullopt,
       {unknown_group("http://www.example.org/unknown"), kFailedToParse}},
      {"settings group in the wrong case", "[updatebehavior]\n", std::nullopt,
       {unknown_group("updatebehavior"), kFailedToParse}},
      {"bad level after good ones",
       media + "A=8\nB=8\n[" + kDevice + "]\nC=zz\n",
       std::nullopt,
       {bad_level("C", "zz"), kFailedToParse}},
      {"operation name holding a colon", media + "Get:Uri=8\n", Entries{{"trt:Get:Uri", "8"}}, {}},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh capture for each case, set up before the parse, keeps one case's messages out of the
    // next one's comparison.
    LogCapture log;
    auto policy = parse_text(c.text);
    EXPECT_EQ(log.messages(), c.messages);
    for (const auto &message : log.messages()) EXPECT_EQ(message.initialize_calls, 1);
    // An ASSERT, because the comparison below reads the table and must not be reached with a null
    // one. A mismatch therefore ends the test and the later cases do not run.
    ASSERT_EQ(policy != nullptr, c.entries.has_value());
    if (c.entries) {
      EXPECT_EQ(entries(policy.get()), *c.entries);
    }
  }
}

TEST(ParsePolicy, RulesHoldTheMaskAndQualifier2Only) {
  auto policy = parse_text(group(kMedia, {{"GetSnapshotUri", "e"}}));
  const wssecurity_uh_access_rule *rule = find_rule(policy.get(), "trt:GetSnapshotUri");
  ASSERT_NE(rule, nullptr);
  // 14 is the mask for "e" (8 + 4 + 2). memcmp looks at the whole struct, so a stray value in a
  // field the parser should leave at zero fails the test as surely as a wrong mask.
  const wssecurity_uh_access_rule expected{14, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(rule, &expected, sizeof expected), 0);
}

// Values of a key file set in code are not trimmed as a parsed file's are.
TEST(ParsePolicy, LeadingBlanksBeforeALevelAreAccepted) {
  GUniquePtr<GKeyFile> key_file(g_key_file_new());
  g_key_file_set_value(key_file.get(), kMedia, "A", "  8");
  // The blanks and the tab are skipped before the 0x prefix is looked for, so this value gives 12,
  // shown as "c".
  g_key_file_set_value(key_file.get(), kMedia, "B", "\t 0xC");
  GUniquePtr<GHashTable> policy(wssecurity_uh_parse_policy(key_file.get(), nullptr, nullptr));
  ASSERT_TRUE(policy);
  EXPECT_EQ(entries(policy.get()), (Entries{{"trt:A", "8"}, {"trt:B", "c"}}));
}

TEST(ParsePolicy, ReportsTheNumberOfGroupsBeforeAnyCheck) {
  // Starts at a number that none of the three files has, so a parser that never wrote the count
  // would be noticed.
  gsize groups = 99;
  EXPECT_TRUE(parse_text(group(kMedia, {}) + group(kDevice, {}) + group("UpdateBehavior", {}), &groups));
  EXPECT_EQ(groups, 3u);
  LogCapture log;
  // The unknown group comes first and the parse fails, yet the count is 2: it covers the whole
  // file, not the groups handled before the failure.
  EXPECT_FALSE(parse_text(group("bogus", {}) + group(kDevice, {}), &groups));
  EXPECT_EQ(groups, 2u);
  // The count must be set to 0 here, not left at the 2 of the call before.
  EXPECT_TRUE(parse_text("", &groups));
  EXPECT_EQ(groups, 0u);
}

class LoadPolicyTest : public DeviceTest {
 protected:
  // What the key-file library says about loading the file.
  static std::string load_error(const std::string &path) {
    // The expected text comes from GLib at run time, so the tests do not depend on its wording or
    // on the language of system errors. A file that does load gives an empty string.
    GUniquePtr<GKeyFile> key_file(g_key_file_new());
    GUniquePtr<GError> error;
    if (g_key_file_load_from_file(key_file.get(), path.c_str(), G_KEY_FILE_NONE, out(error))) return "";
    return error->message;
  }
};

// Each block captures its own log, so the exact comparisons see the messages of a single load. A
// missing file and one that is no key file share one form of message, the path followed by GLib's
// reason.
TEST_F(LoadPolicyTest, LoadsAFileAndLogsWhyOneDoesNotLoad) {
  const std::string path = DeviceTree::path(DevicePath::current_policy);
  {
    DeviceTree::write(DevicePath::current_policy, "# kept out\n" + group(kMedia, {{"GetStreamUri", "6"}}));
    LogCapture log;
    GUniquePtr<GHashTable> policy(wssecurity_uh_load_current_policy());
    EXPECT_EQ(entries(policy.get()), (Entries{{"trt:GetStreamUri", "6"}}));
    EXPECT_TRUE(log.messages().empty());
  }
  {
    DeviceTree::remove(DevicePath::current_policy);
    LogCapture log;
    EXPECT_EQ(wssecurity_uh_load_policy_file(path.c_str()), nullptr);
    EXPECT_EQ(log.messages(), std::vector{warning("Failed to load file " + path + ": " + load_error(path))});
  }
  {
    DeviceTree::write(DevicePath::current_policy, "not a key file\n");
    LogCapture log;
    EXPECT_EQ(wssecurity_uh_load_policy_file(path.c_str()), nullptr);
    EXPECT_EQ(log.messages(), std::vector{warning("Failed to load file " + path + ": " + load_error(path))});
  }
  // One file is nothing but NUL bytes, the other a valid policy with a single NUL behind it. The
  // second shows that a good beginning does not save a file. The expected offset is taken from the
  // data: 0 for the first, the length of the policy text for the second.
  for (const std::string &torn : {std::string(64, '\0'), group(kMedia, {{"A", "8"}}) + '\0'}) {
    DeviceTree::write(DevicePath::current_policy, torn);
    LogCapture log;
    EXPECT_EQ(wssecurity_uh_load_policy_file(path.c_str()), nullptr);
    const std::string offset = std::to_string(torn.find('\0'));
    EXPECT_EQ(log.messages(),
              std::vector{warning("Failed to load file " + path + ": Key file contains a NUL byte at offset " + offset)});
  }
  {
    // The file is a sound key file but no valid policy. The parser has already logged the reason,
    // so the loader's own message comes last and names just the path.
    DeviceTree::write(DevicePath::current_policy, group(kMedia, {{"A", "8"}}) + group("bogus", {}));
    LogCapture log;
    EXPECT_EQ(wssecurity_uh_load_policy_file(path.c_str()), nullptr);
    EXPECT_EQ(log.messages(),
              (std::vector{unknown_group("bogus"), kFailedToParse, warning("Failed to load file " + path)}));
  }
}

// A policy padded with comment lines to `size` bytes in all.
std::string policy_of_size(std::size_t size) {
  // Full comment lines are 80 bytes ("# ", 77 dashes, newline) and are added while more than 80
  // bytes are missing. The last line fills the rest exactly: with a policy of 60 bytes and a size
  // of 300, two full lines leave 80, made of "#", 78 dashes and a newline. That rest must be at
  // least 2, for the "#" and the newline. The policy stands at the end, so a load that stopped
  // early would lose the rule.
  const std::string policy = group(kMedia, {{"GetStreamUri", "6"}});
  std::string text;
  while (text.size() + policy.size() + 80 < size) text += "# " + std::string(77, '-') + "\n";
  text += "#" + std::string(size - text.size() - policy.size() - 2, '-') + "\n";
  return text + policy;
}

// `lay_out` is a plain function pointer, so the lambdas given for it cannot capture and get the
// path as an argument. `why` is the part of the expected warning after the path.
struct NoPolicyCase {
  const char *label;
  void (*lay_out)(const std::string &path);
  const char *why;
};

// GoogleTest finds this by argument-dependent lookup and shows the label where it would otherwise
// dump the struct's bytes.
void PrintTo(const NoPolicyCase &row, std::ostream *os) { *os << row.label; }

class PathsWithoutAPolicy : public LoadPolicyTest, public ::testing::WithParamInterface<NoPolicyCase> {};

// What no policy file can be is invalid with its message, read no further than the bound
// and waited on never.
TEST_P(PathsWithoutAPolicy, AreInvalidWithTheirMessage) {
  const NoPolicyCase &row = GetParam();
  const std::string path = DeviceTree::path(DevicePath::current_policy);
  row.lay_out(path);
  // Must be running before the load: a plain open of a FIFO for reading blocks until a writer
  // comes, and the FIFO case has none.
  const Watchdog watchdog(std::chrono::seconds(60), row.label);
  LogCapture log;
  EXPECT_EQ(wssecurity_uh_load_policy_file(path.c_str()), nullptr);
  EXPECT_EQ(log.messages(), std::vector{warning("Failed to load file " + path + ": " + row.why)});
}

// The labels become the ends of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Policy, PathsWithoutAPolicy,
    ::testing::Values(
        NoPolicyCase{"ASparseFileOfATerabyte",
                     [](const std::string &path) {
                       write_file(path, "");
                       // truncate64 needs an existing file, hence the empty write first. Growing
                       // the file to 2 to the 40th bytes leaves a hole that takes up next to no
                       // disk space. The off64_t operand makes the shift a 64-bit one.
                       ASSERT_EQ(truncate64(path.c_str(), off64_t{1} << 40), 0) << g_strerror(errno);
                     },
                     "Larger than 1048576 bytes"},
        NoPolicyCase{"APolicyOneByteOverTheBound",
                     [](const std::string &path) { write_file(path, policy_of_size(kPolicyFileLimit + 1)); },
                     "Larger than 1048576 bytes"},
        NoPolicyCase{"AFifo", [](const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); },
                     "Not a regular file"},
        NoPolicyCase{"ADirectory", [](const std::string &path) { std::filesystem::create_directory(path); },
                     "Is a directory"}),
    [](const auto &info) { return std::string(info.param.label); });

// Together with the case one byte over, this pins the bound as inclusive.
TEST_F(LoadPolicyTest, APolicyOfExactlyTheBoundLoads) {
  DeviceTree::write(DevicePath::current_policy, policy_of_size(kPolicyFileLimit));
  // Checks the padding helper: a file that came out too short would load as well and prove nothing
  // about the bound.
  ASSERT_EQ(std::filesystem::file_size(DeviceTree::path(DevicePath::current_policy)), kPolicyFileLimit);
  GUniquePtr<GHashTable> policy(wssecurity_uh_load_current_policy());
  EXPECT_EQ(entries(policy.get()), (Entries{{"trt:GetStreamUri", "6"}}));
}

// Builds a policy without the parser, so the writer can be given what no valid file yields, such
// as an unknown prefix. Rules and settings share one table but hold different kinds of value, a
// rule struct or a string; settings are the keys that begin with "update:".
GUniquePtr<GHashTable> table(std::initializer_list<std::pair<const char *, guint32>> rules,
                             std::initializer_list<std::pair<const char *, const char *>> settings = {}) {
  GUniquePtr<GHashTable> policy(wssecurity_uh_new_policy_table());
  for (const auto &[key, levels] : rules)
    g_hash_table_insert(policy.get(), g_strdup(key), wssecurity_uh_new_access_rule(levels));
  for (const auto &[key, text] : settings) g_hash_table_insert(policy.get(), g_strdup(key), g_strdup(text));
  return policy;
}

class SavePolicyTest : public DeviceTest {
 protected:
  const std::string path_ = DeviceTree::path(DevicePath::current_policy);
};

TEST_F(SavePolicyTest, WritesOneGroupPerServiceWithLowercaseMasks) {
  // Covers both ends of the level range and a prefix that belongs to no service. "nope:D" is left
  // out without a message and without failing the save, which is why three groups are expected
  // below.
  auto policy = table({{"trt:A", 0}, {"trt:B", 10}, {"tds:C", 15}, {"nope:D", 8}},
                      {{"update:NewOperations", "NO_ACCESS"}, {"update:Free", "any \\s text"}});
  LogCapture log;
  ASSERT_TRUE(wssecurity_uh_save_policy(policy.get(), path_.c_str(), nullptr));
  EXPECT_TRUE(log.messages().empty());

  // Read back with GLib instead of the library's own loader, so a mistake shared by writer and
  // loader cannot cancel itself out.
  GUniquePtr<GKeyFile> written(g_key_file_new());
  ASSERT_TRUE(g_key_file_load_from_file(written.get(), path_.c_str(), G_KEY_FILE_NONE, nullptr));
  gsize count = 0;
  GUniqueStrv groups(g_key_file_get_groups(written.get(), &count));
  EXPECT_EQ(count, 3u);
  auto value = [&](const char *group_name, const char *key) {
    // Fetches the raw value. g_key_file_get_string would turn the "\s" of the Free setting into a
    // space and hide whether the writer had altered it.
    GUniquePtr<gchar> text(g_key_file_get_value(written.get(), group_name, key, nullptr));
    return std::string(text ? text.get() : "<none>");
  };
  // Level 0 is a rule of its own and is written out, not treated as a missing entry.
  EXPECT_EQ(value(kMedia, "A"), "0");
  EXPECT_EQ(value(kMedia, "B"), "a");
  EXPECT_EQ(value(kDevice, "C"), "f");
  EXPECT_EQ(value("UpdateBehavior", "NewOperations"), "NO_ACCESS");
  EXPECT_EQ(value("UpdateBehavior", "Free"), "any \\s text");
}

TEST_F(SavePolicyTest, FileTextIsTheKeyFileSerialization) {
  ASSERT_TRUE(wssecurity_uh_save_policy(table({{"trt:GetSnapshotUri", 14}}).get(), path_.c_str(), nullptr));
  EXPECT_EQ(DeviceTree::read(DevicePath::current_policy), std::string("[") + kMedia + "]\nGetSnapshotUri=e\n");
  // An empty table still counts as a successful save, and it replaces the earlier content with an
  // empty file.
  ASSERT_TRUE(wssecurity_uh_save_policy(table({}).get(), path_.c_str(), nullptr));
  EXPECT_EQ(DeviceTree::read(DevicePath::current_policy), "");
}

TEST_F(SavePolicyTest, WriteThenLoadGivesTheSameEntries) {
  // Two keys have a second colon: the split is at the first one, so "trt:Get:Uri" has to come back
  // with the operation name "Get:Uri" intact.
  auto policy = table({{"trt:GetSnapshotUri", 14}, {"trt:Get:Uri", 2}, {"tac:GetDoors", 0}, {"zrec:Start", 9}},
                      {{"update:NewOperations", "USE_DEFAULTS"}, {"update:a:b", "c;d"}});
  ASSERT_TRUE(wssecurity_uh_save_policy(policy.get(), path_.c_str(), nullptr));
  EXPECT_EQ(file_entries(path_), entries(policy.get()));
}

TEST_F(SavePolicyTest, RewritesLevelsPlainlyAndDropsComments) {
  // The table holds levels as numbers, so the spelling is lost on the way: "0x0C" is 12 and
  // written as "c", "00F" is 15 and written as "f". Comments never enter the table and so cannot
  // be written back.
  DeviceTree::write(DevicePath::current_policy, "# comment\n" + group(kMedia, {{"A", "0x0C"}, {"B", "00F"}}));
  GUniquePtr<GHashTable> policy(wssecurity_uh_load_current_policy());
  ASSERT_TRUE(wssecurity_uh_save_policy(policy.get(), path_.c_str(), nullptr));
  const std::string text = DeviceTree::read(DevicePath::current_policy);
  EXPECT_EQ(text.find('#'), std::string::npos);
  EXPECT_NE(text.find("A=c\n"), std::string::npos) << text;
  EXPECT_NE(text.find("B=f\n"), std::string::npos) << text;
}

// The writer sets no mode of its own: every write gives the file what the umask leaves of
// 0666, whatever mode the file had before.
TEST_F(SavePolicyTest, TheFileHasTheModeTheUmaskLeavesOf0666) {
  // The expected mode is 0666 without the mask's bits: 0022 leaves 0644, 0077 leaves 0600 and 0
  // leaves 0666.
  for (const auto &[mask, expected] : {std::pair{0022u, 0644u}, {0077u, 0600u}, {0u, 0666u}}) {
    const mode_t previous = umask(mask);
    const gboolean saved = wssecurity_uh_save_policy(table({{"trt:A", 8}}).get(), path_.c_str(), nullptr);
    // The umask belongs to the whole process, so it is put back before the assertion below can
    // leave the test.
    umask(previous);
    ASSERT_TRUE(saved);
    EXPECT_EQ(DeviceTree::mode(DevicePath::current_policy), expected) << "umask " << mask;
    // 0640 is a mode none of the rows expects, so a writer that kept the old file's mode would
    // fail in the next round.
    chmod(path_.c_str(), 0640);
  }
}

// The writer does not create missing directories. Unlike the loader, it logs nothing here and
// leaves the report to its caller through the GError.
TEST_F(SavePolicyTest, MissingDirectoryGivesFalseAndTheFileError) {
  const std::string path = tree_.root() + "/no/such/dir/access_policy";
  GUniquePtr<GError> error;
  LogCapture log;
  EXPECT_FALSE(wssecurity_uh_save_policy(table({{"trt:A", 8}}).get(), path.c_str(), out(error)));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, G_FILE_ERROR);
  EXPECT_EQ(error->code, G_FILE_ERROR_NOENT);
  EXPECT_TRUE(log.messages().empty());
}

}  // namespace
}  // namespace wsuh::test
