// SPDX-License-Identifier: MIT
// The wsuh command as a firmware engineer runs it: the built binary, a fresh device tree
// per test, the library's real files, a real private bus and userdist-sim.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>

#include <gio/gio.h>
#include <json-glib/json-glib.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include "common/device_paths.h"
#include "tests/sandbox/command_runner.h"
#include "tests/support/child_answer.h"
#include "tests/support/dbus_bus.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/user_namespace.h"
#include "tools/tree-lock/tree_lock.h"
#include "tools/wsuh/device_lock.h"

namespace wsuh::test {
namespace {

// Runs the wsuh binary through CommandRunner and judges it by exit status, output text and the
// files it leaves in the device tree. The Sandbox fixture lays out a fresh tree with init before
// each test, so its tests start from a device without users. Tests outside the fixture make their
// own runner, because they examine init itself, the default tree, an installed copy, the help or
// the demo. The lock tests hold the tree from this process or from a running host, and the
// read-only test works in a child with its own mounts.
constexpr int kOk = 0;
constexpr int kFailed = 1;
// The command line or a setting is wrong; this is kept apart from a command that was understood
// and then failed.
constexpr int kUsage = 2;
// The answer of a check that worked and found the caller not allowed, so a script can tell "no"
// from "could not find out".
constexpr int kRefused = 3;

// The namespace behind the trt prefix. Policy files use it as a section name, while the command's
// own output writes trt:Operation.
constexpr char kMedia[] = "http://www.onvif.org/ver10/media/wsdl";

::testing::AssertionResult contains(const std::string &text, const std::string &part) {
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << part << "\" is not in:\n" << text;
}

::testing::AssertionResult lacks(const std::string &text, const std::string &part) {
  if (text.find(part) == std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << part << "\" is in:\n" << text;
}

::testing::AssertionResult starts_with(const std::string &text, const std::string &start) {
  // With a start position of 0, rfind tries that one place only, so this is a prefix test that
  // does not search the rest of the text.
  if (text.rfind(start, 0) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "does not start with \"" << start << "\":\n" << text;
}

// Each test gets its own scratch directory through its own runner, so no test sees users or rules
// left by another. If init fails, the assertion in SetUp keeps the test body from running.
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(wsuh_.on_device({"init"}).status, kOk); }

  // Passes the password on standard input, with the newline that ends it. No bus is named, so the
  // command has to bring up the distribution service itself.
  CommandResult add_user(const std::string &name, const std::string &level,
                         const std::string &password) {
    return wsuh_.on_device({"user", "add", name, "--level", level, "--password-stdin"},
                           password + "\n");
  }

  // Where a command failed: its one line naming the result code.
  static void expect_status_line(const CommandResult &result, const std::string &code) {
    EXPECT_EQ(result.status, kFailed) << result.err;
    EXPECT_EQ(lines_with(result.err, code).size(), 1u) << result.err;
  }

  CommandRunner wsuh_;
};

// Reduces the users file to names and levels. "alice:alice-pw:8" is cut at its first and its last
// colon and becomes "alice:8 ", so a password drops out even if it holds colons. The version line
// has no colon and is not picked up.
std::string users_file_lines(const std::string &text) {
  std::string names;
  for (const auto &line : lines_with(text, ":"))
    names += line.substr(0, line.find(':')) + line.substr(line.rfind(':')) + " ";
  return names;
}

TEST_F(Sandbox, WholeRunFromInitThroughPolicyAndUrlPolicyToReinit) {
  EXPECT_TRUE(wsuh_.exists(kDefaultPolicyPath));
  EXPECT_TRUE(wsuh_.exists(kCurrentPolicyPath)) << "the first boot writes the current policy";
  EXPECT_TRUE(wsuh_.exists(kUrlPolicyPath));
  EXPECT_FALSE(wsuh_.exists(kUsersFilePath)) << "a fresh device has no users";

  ASSERT_EQ(add_user("alice", "Administrator", "alice-pw").status, kOk);
  ASSERT_EQ(add_user("bob", "Operator", "bob-pw").status, kOk);
  // The level is given in lower case on purpose; the listing below must show it as "User".
  ASSERT_EQ(add_user("carol", "user", "carol-pw").status, kOk);
  const auto users = wsuh_.on_device({"--json", "users"});
  EXPECT_EQ(users.out,
            "{\"ok\":true,\"users\":[{\"name\":\"alice\",\"level\":\"Administrator\"},"
            "{\"name\":\"bob\",\"level\":\"Operator\"},{\"name\":\"carol\",\"level\":\"User\"}],"
            "\"access_control\":true}\n");
  const std::string file = wsuh_.read(kUsersFilePath);
  EXPECT_TRUE(starts_with(file, "#Version 1.0\n"));
  // The number stored at the end of each line is the single bit of the user's level: 8, 4 or 2.
  for (const char *line : {"alice:alice-pw:8\n", "bob:bob-pw:4\n", "carol:carol-pw:2\n"})
    EXPECT_TRUE(contains(file, line));

  struct Check {
    const char *operation;
    // Either "--as LEVEL" or "--user NAME". The failure message below reads element 1, so there
    // have to be two words.
    std::vector<std::string> caller;
    int status;
  };
  // A caller is allowed when the level's bit is in the rule's mask. GetStreamUri is e (8 + 4 + 2),
  // so carol with 2 passes and Anonymous with 1 does not. These rows need the users added above,
  // since a device without users allows everybody.
  const Check checks[] = {
      {"tds:GetSystemDateAndTime", {"--as", "Anonymous"}, kOk},
      {"trt:GetStreamUri", {"--as", "Anonymous"}, kRefused},
      {"trt:GetStreamUri", {"--user", "carol"}, kOk},
      {"tptz:ContinuousMove", {"--user", "carol"}, kRefused},
      {"tptz:ContinuousMove", {"--user", "bob"}, kOk},
      {"tds:SystemReboot", {"--user", "bob"}, kRefused},
      {"tds:SystemReboot", {"--as", "Administrator"}, kOk},
      // ONVIF's classes where the sample device once departed from them.
      {"tds:GetRemoteUser", {"--user", "carol"}, kOk},
      {"tds:SetRelayOutputSettings", {"--user", "bob"}, kOk},
      {"trt:SetVideoSourceMode", {"--user", "bob"}, kRefused},
      {"tds:GetUserRoles", {"--user", "alice"}, kOk},
  };
  for (const auto &check : checks) {
    std::vector<std::string> args{"check", check.operation};
    args.insert(args.end(), check.caller.begin(), check.caller.end());
    const auto result = wsuh_.on_device(args);
    EXPECT_EQ(result.status, check.status)
        << check.operation << " " << check.caller[1] << ": " << result.out;
    EXPECT_TRUE(starts_with(result.out, check.status == kOk ? "allowed: " : "refused: "));
  }

  const std::string upload = wsuh_.scratch() + "/streams-for-admins";
  // The file names one rule only. The import changes GetStreamUri and leaves the others, which is
  // why the snapshot path below still has mask 14 and all three users.
  write_file(upload, std::string("[") + kMedia + "]\nGetStreamUri=8\n");
  const auto imported = wsuh_.on_device({"policy", "import", upload});
  ASSERT_EQ(imported.status, kOk) << imported.err;
  EXPECT_TRUE(contains(imported.out, "trt:GetStreamUri: e -> 8 (Administrator)"));
  // Carol's bit 2 is not in the new mask 8, so the caller allowed in the table above is now
  // refused. The operation is given without its prefix here and must still be found.
  EXPECT_EQ(wsuh_.on_device({"check", "GetStreamUri", "--user", "carol"}).status, kRefused);

  // The user lists follow from the masks: 14 takes in alice (8), bob (4) and carol (2), while 8
  // leaves alice alone.
  const auto url_policy = wsuh_.on_device({"--json", "url-policy"});
  ASSERT_EQ(url_policy.status, kOk);
  EXPECT_TRUE(contains(url_policy.out,
                       "{\"path\":\"http/onvif-cgi/jpg/image.cgi\",\"operation\":"
                       "\"trt:GetSnapshotUri\",\"mask\":14,\"everyone\":false,"
                       "\"users\":[\"alice\",\"bob\",\"carol\"]}"));
  EXPECT_TRUE(contains(url_policy.out,
                       "{\"path\":\"rtsp/onvif-media/media.amp\",\"operation\":"
                       "\"trt:GetStreamUri\",\"mask\":8,\"everyone\":false,"
                       "\"users\":[\"alice\"]}"));
  EXPECT_TRUE(contains(wsuh_.read(kUrlPolicyPath), "[rtsp/onvif-media/media.amp]\nusers=alice;\n"));

  ASSERT_EQ(wsuh_.on_device({"user", "delete", "bob"}).status, kOk);
  EXPECT_EQ(users_file_lines(wsuh_.read(kUsersFilePath)), "alice:8 carol:2 ");
  EXPECT_TRUE(lacks(wsuh_.on_device({"users"}).out, "bob"));

  const auto again = wsuh_.on_device({"init"});
  // Without --force an existing tree is an error and not a reset, so a repeated init cannot wipe
  // the users.
  EXPECT_EQ(again.status, kFailed);
  EXPECT_TRUE(contains(again.err, "a device tree is already there"));
  EXPECT_EQ(users_file_lines(wsuh_.read(kUsersFilePath)), "alice:8 carol:2 ")
      << "refused init changes nothing";

  ASSERT_EQ(wsuh_.on_device({"init", "--force"}).status, kOk);
  EXPECT_FALSE(wsuh_.exists(kUsersFilePath));
  EXPECT_TRUE(contains(wsuh_.on_device({"users"}).out, "No users"));
  // SystemReboot was refused even to an Operator earlier. It is allowed to Anonymous now because
  // the device has no users again, and not because its rule changed.
  EXPECT_EQ(wsuh_.on_device({"check", "tds:SystemReboot", "--as", "Anonymous"}).status, kOk)
      << "a fresh device runs with access control off";
  // The imported 8 is gone: a forced init puts the current policy back as well as dropping the
  // users.
  EXPECT_TRUE(contains(wsuh_.read(kCurrentPolicyPath), "GetStreamUri=e\n"));
}

TEST_F(Sandbox, UserSetChangesTheLevelAndKeepsThePasswordWhenAsked) {
  ASSERT_EQ(add_user("carol", "User", "carol-pw").status, kOk);
  const auto set =
      wsuh_.on_device({"user", "set", "carol", "--level", "Operator", "--keep-password"});
  ASSERT_EQ(set.status, kOk) << set.err;
  EXPECT_TRUE(contains(wsuh_.read(kUsersFilePath), "carol:carol-pw:4\n"));
  // Neither --level nor --keep-password is given, so only the password changes. The newline that
  // ends the input is not stored as part of it.
  ASSERT_EQ(wsuh_.on_device({"user", "set", "carol", "--password-stdin"}, "new-pw\n").status, kOk);
  EXPECT_TRUE(contains(wsuh_.read(kUsersFilePath), "carol:new-pw:4\n")) << "the level stays";
}

TEST_F(Sandbox, PolicySetChangesOneRuleAndTheUrlPolicyFollows) {
  // With a user present access control is on, so the Anonymous check at the end is decided by the
  // changed rule and not by an open device.
  ASSERT_EQ(add_user("alice", "Administrator", "alice-pw").status, kOk);
  const auto set = wsuh_.on_device({"policy", "set", "GetSnapshotUri", "everyone"});
  ASSERT_EQ(set.status, kOk) << set.err;
  // Adding Anonymous to e is 14 + 1 = 15, or f. A mask that includes Anonymous is written to the
  // URL policy as users=* and not as a list of names.
  EXPECT_EQ(set.out, "trt:GetSnapshotUri: e -> f (everyone). The URL policy is regenerated.\n");
  EXPECT_TRUE(contains(wsuh_.read(kUrlPolicyPath), "[http/onvif-cgi/jpg/image.cgi]\nusers=*;\n"));
  EXPECT_EQ(wsuh_.on_device({"check", "trt:GetSnapshotUri", "--as", "Anonymous"}).status, kOk);
}

// The sandbox's table of class masks and the class comments of the sample device's
// policy agree on every rule.
TEST_F(Sandbox, PolicyShowGivesEveryRuleOfTheSampleDeviceAClassWhoseMaskItHas) {
  const auto shown = wsuh_.on_device({"policy", "show"});
  ASSERT_EQ(shown.status, kOk) << shown.err;
  // The row has to end in a known class name. A rule whose mask fits no class, or one marked as
  // off its default, fails the match.
  const std::regex rule(
      "  [A-Za-z0-9]+ +[0-9a-f] +.* (PRE_AUTH|READ_SYSTEM|READ_MEDIA|READ_SYSTEM_SENSITIVE|"
      "ACTUATE|READ_SYSTEM_SECRET|WRITE_SYSTEM|UNRECOVERABLE)");
  std::size_t rules = 0;
  for (const auto &line : lines_with(shown.out, "  ")) {
    // lines_with finds two spaces anywhere in a line, so the service headers come along too. Rule
    // rows are those that begin with the two spaces, apart from the column titles.
    if (line.rfind("  ", 0) != 0 || line.rfind("  Operation ", 0) == 0) continue;
    ++rules;
    EXPECT_TRUE(std::regex_match(line, rule)) << line;
  }
  // Guards against an empty pass: if the table were missing, the loop would check nothing and
  // still succeed.
  EXPECT_GT(rules, 200u);
}

TEST_F(Sandbox, PolicyExportGivesThePlainPolicyThatImportTakesBack) {
  const std::string exported = wsuh_.scratch() + "/policy";
  ASSERT_EQ(wsuh_.on_device({"policy", "export", exported}).status, kOk);
  // The export is the same bytes as the current policy file, comments and order included, so
  // taking it back changes no rule.
  EXPECT_EQ(read_file(exported), wsuh_.read(kCurrentPolicyPath));
  const auto imported = wsuh_.on_device({"policy", "import", exported});
  EXPECT_EQ(imported.status, kOk) << imported.err;
  EXPECT_TRUE(contains(imported.out, "No rule changed."));
}

// The errors a user meets: one line naming the library's result code (or the command
// line's fault), a nonzero exit, and the device as it was.
struct ErrorCase {
  const char *name;
  // Sets up the device or a scratch file after init has run. It may be null, and the test checks
  // that before calling it.
  std::function<void(const CommandRunner &)> prepare;
  std::vector<std::string> args;
  std::string input;
  int status;
  const char *line;  // a part of the one failure line
};
// In `args`, "BROKEN" stands for the scratch file that `prepare` wrote.

void PrintTo(const ErrorCase &error, std::ostream *os) { *os << error.name; }

// Joins the Sandbox fixture with WithParamInterface and not with TestWithParam, which would bring
// in a second ::testing::Test base.
class SandboxErrors : public Sandbox, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(SandboxErrors, FailWithOneLineAndChangeNothing) {
  const ErrorCase &error = GetParam();
  // Has to run before the two files are read below; otherwise the case's own preparation would
  // count as a change made by the command.
  if (error.prepare) error.prepare(wsuh_);
  const std::string users_before = wsuh_.read(kUsersFilePath);
  const std::string policy_before = wsuh_.read(kCurrentPolicyPath);

  std::vector<std::string> args = error.args;
  for (auto &arg : args)
    if (arg == "BROKEN") arg = wsuh_.scratch() + "/broken";
  const auto result = wsuh_.on_device(args, error.input);
  EXPECT_EQ(result.status, error.status) << result.err;
  const auto lines = lines_with(result.err, error.line);
  // Exactly one: none would mean another error, and two would mean that the failure was reported
  // twice.
  EXPECT_EQ(lines.size(), 1u) << result.err;
  // Without --json a failure goes to standard error alone, so a script that reads the output gets
  // nothing to mistake for a result.
  EXPECT_TRUE(result.out.empty()) << result.out;
  EXPECT_EQ(wsuh_.read(kUsersFilePath), users_before);
  EXPECT_EQ(wsuh_.read(kCurrentPolicyPath), policy_before);
}

// Writes the file's own format directly, name:password:level with level 2 for User. With a count
// of 20 the device is full and the next add must fail.
std::string many_users(int count) {
  std::string file = "#Version 1.0\n";
  for (int i = 1; i <= count; ++i) file += "viewer" + std::to_string(i) + ":pw:2\n";
  return file;
}

// A valid rule stands before the bad one, so an import that applied rules as it read them would
// leave GetSnapshotUri=8 behind.
void write_broken_policy(const CommandRunner &wsuh) {
  write_file(wsuh.scratch() + "/broken",
             std::string("[") + kMedia + "]\nGetSnapshotUri=8\nGetStreamUri=Operator\n");
}

// Inputs with a NUL byte carry an explicit length, because a string built from the bare literal
// would end at the NUL: "erin-pw\0rest\n" is 7 + 1 + 4 + 1 = 13 bytes. The 65-byte password is one
// above the limit. Each expected text is a part of a line, so it must be specific enough to occur
// in one line only.
INSTANTIATE_TEST_SUITE_P(
    Cases, SandboxErrors,
    ::testing::Values(
        ErrorCase{"UnknownLevel",
                  nullptr,
                  {"user", "add", "dave", "--level", "Boss", "--password-stdin"},
                  "pw\n",
                  kUsage,
                  "wsuh: unknown level 'Boss': use Administrator, Operator or User"},
        ErrorCase{"UnknownCallerLevel",
                  nullptr,
                  {"check", "trt:GetStreamUri", "--as", "Guest"},
                  "",
                  kUsage,
                  "unknown level 'Guest'"},
        ErrorCase{"AnonymousUser",
                  nullptr,
                  {"user", "add", "dave", "--level", "Anonymous", "--password-stdin"},
                  "pw\n",
                  kFailed,
                  "user add dave: WSSECURITY_UH_ERROR_ANONYMOUS_NOT_ALLOWED (12)"},
        ErrorCase{"TooManyUsers",
                  [](const CommandRunner &wsuh) { wsuh.write(kUsersFilePath, many_users(20)); },
                  {"user", "add", "viewer21", "--level", "User", "--password-stdin"},
                  "pw\n",
                  kFailed,
                  "user add viewer21: WSSECURITY_UH_ERROR_TOO_MANY_USERS (9): the device holds at "
                  "most 20 users"},
        ErrorCase{"PasswordTooLong",
                  nullptr,
                  {"user", "add", "erin", "--level", "User", "--password-stdin"},
                  std::string(65, 'p') + "\n",
                  kFailed,
                  "user add erin: WSSECURITY_UH_ERROR_PASSWORD_TOO_LONG (7): passwords are 1 to 64 "
                  "bytes"},
        ErrorCase{"PasswordMissing",
                  nullptr,
                  {"user", "add", "erin", "--level", "User", "--password-stdin"},
                  "",
                  kFailed,
                  "WSSECURITY_UH_ERROR_PASSWORD_MISSING (8)"},
        // The library would store the bytes before the NUL as the whole password.
        ErrorCase{"PasswordWithNul",
                  nullptr,
                  {"user", "add", "erin", "--level", "User", "--password-stdin"},
                  std::string("erin-pw\0rest\n", 13),
                  kFailed,
                  "wsuh: password: the password holds a NUL byte, which no password can hold; "
                  "nothing changed"},
        ErrorCase{"NewPasswordWithNul",
                  [](const CommandRunner &wsuh) {
                    // The user has to exist beforehand, so that the set fails over its password
                    // and not over an unknown name.
                    wsuh.write(kUsersFilePath, "#Version 1.0\ncarol:carol-pw:2\n");
                  },
                  {"user", "set", "carol", "--password-stdin"},
                  std::string("\0new-pw\n", 8),
                  kFailed,
                  "wsuh: password: the password holds a NUL byte"},
        // Result code 3 says which part of the request was wrong.
        ErrorCase{"NameNotUtf8",
                  nullptr,
                  {"user", "add", "b\xff" "b", "--level", "User", "--password-stdin"},
                  "pw\n",
                  kFailed,
                  "WSSECURITY_UH_ERROR_INVALID_ARGUMENT (3): the name is not UTF-8, and the user "
                  "distribution service carries texts only"},
        ErrorCase{"PasswordNotUtf8",
                  nullptr,
                  {"user", "add", "erin", "--level", "User", "--password-stdin"},
                  "p\xe9\n",
                  kFailed,
                  "user add erin: WSSECURITY_UH_ERROR_INVALID_ARGUMENT (3): the password is not UTF-8"},
        ErrorCase{"NewPasswordNotUtf8",
                  [](const CommandRunner &wsuh) {
                    // The lone \xc3 in the input opens a two-byte UTF-8 sequence that nothing
                    // completes, which makes the password invalid text.
                    wsuh.write(kUsersFilePath, "#Version 1.0\ncarol:carol-pw:2\n");
                  },
                  {"user", "set", "carol", "--password-stdin"},
                  "\xc3\n",
                  kFailed,
                  "user set carol: WSSECURITY_UH_ERROR_INVALID_ARGUMENT (3): the password is not UTF-8"},
        ErrorCase{"NameOfEveryone",
                  nullptr,
                  {"user", "add", "*", "--level", "User", "--password-stdin"},
                  "pw\n",
                  kFailed,
                  "WSSECURITY_UH_ERROR_INVALID_ARGUMENT (3): '*' is no user's name"},
        ErrorCase{"DeleteOfANameNotUtf8",
                  [](const CommandRunner &wsuh) {
                    // The name is put into the file directly, because adding it through the
                    // command is refused. The literal is split because b is a hexadecimal digit
                    // and \xffb would be read as one escape.
                    wsuh.write(kUsersFilePath, "#Version 1.0\nb\xff" "b:pw:2\n");
                  },
                  {"user", "delete", "b\xff" "b"},
                  "",
                  kFailed,
                  "WSSECURITY_UH_ERROR_INVALID_ARGUMENT (3): the name is not UTF-8"},
        ErrorCase{"PasswordOnTheCommandLine",
                  nullptr,
                  {"user", "add", "erin", "--level", "User", "--password", "pw"},
                  "",
                  kUsage,
                  "unknown option --password"},
        ErrorCase{"UnknownUser",
                  nullptr,
                  {"user", "delete", "mallory"},
                  "",
                  kFailed,
                  "user delete mallory: WSSECURITY_UH_ERROR_USER_NOT_FOUND (4)"},
        ErrorCase{"PolicyFileBroken",
                  write_broken_policy,
                  {"policy", "import", "BROKEN"},
                  "",
                  kFailed,
                  "WSSECURITY_UH_ERROR_INVALID_POLICY (14): the policy is not valid"},
        ErrorCase{"PolicyFileEmpty",
                  [](const CommandRunner &wsuh) { write_file(wsuh.scratch() + "/broken", ""); },
                  {"policy", "import", "BROKEN"},
                  "",
                  kFailed,
                  "WSSECURITY_UH_ERROR_INVALID_POLICY (14)"},
        ErrorCase{"OperationTheDeviceLacks",
                  nullptr,
                  {"policy", "set", "tptz:GeoMove", "c"},
                  "",
                  kFailed,
                  "no operation tptz:GeoMove in the access policy"},
        ErrorCase{"UnknownService",
                  nullptr,
                  {"policy", "show", "recording"},
                  "",
                  kUsage,
                  "unknown service 'recording'"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Sandbox, BrokenPolicyFileIsRefusedWholeWithTheLibrarysReasons) {
  write_broken_policy(wsuh_);
  const std::string before = wsuh_.read(kCurrentPolicyPath);
  const auto result = wsuh_.on_device({"policy", "import", wsuh_.scratch() + "/broken"});
  expect_status_line(result, "WSSECURITY_UH_ERROR_INVALID_POLICY (14)");
  // Besides the result code, the library's own message must come through once, with the operation
  // and the value it rejected. Without it a user would know only that the file is invalid, not
  // where.
  EXPECT_EQ(lines_with(result.err,
                       "wsuh: library: Incorrect format of incoming access policy file: User level "
                       "value for GetStreamUri is invalid, was Operator")
                .size(),
            1u)
      << result.err;
  EXPECT_EQ(wsuh_.read(kCurrentPolicyPath), before)
      << "GetSnapshotUri=8 of the same file does not go through";
}

TEST_F(Sandbox, PasswordsOfSixtyFourBytesAreTakenSixtyFiveAreNot) {
  // The limit itself is allowed; 65 is the first length refused. The second add uses another name,
  // so its failure can come from the length alone.
  EXPECT_EQ(add_user("erin", "User", std::string(64, 'p')).status, kOk);
  expect_status_line(add_user("frank", "User", std::string(65, 'p')),
                     "WSSECURITY_UH_ERROR_PASSWORD_TOO_LONG (7)");
}

// Each command rewrites the users file from the table it read at its start: commands that
// overlapped would lose each other's users while every one of them reports success.
TEST_F(Sandbox, ConcurrentUserAddsOnOneTreeKeepEveryUser) {
  PrivateBus bus;
  ASSERT_TRUE(bus.running());
  // All the commands share one bus and one distribution service through --bus, so they compete for
  // the device tree and not over helpers of their own.
  DistributionService service(bus);
  ASSERT_TRUE(service.running());
  constexpr int kAdds = 8;
  std::vector<std::pair<std::vector<std::string>, std::string>> adds;
  for (int i = 0; i < kAdds; ++i)
    adds.push_back({{"--device", wsuh_.device(), "--bus", bus.address(), "user", "add", "u" + std::to_string(i),
                     "--level", "User", "--password-stdin"},
                    "pw-" + std::to_string(i) + "\n"});
  // run_together starts all eight before it waits for the first, which is what makes them overlap.
  // Run one after another they would pass without any lock.
  const std::vector<CommandResult> results = wsuh_.run_together(adds);
  for (int i = 0; i < kAdds; ++i) {
    EXPECT_EQ(results[i].status, kOk) << results[i].err;
    EXPECT_TRUE(starts_with(results[i].out, "Added u" + std::to_string(i) + " (User)"));
  }
  const std::string file = wsuh_.read(kUsersFilePath);
  for (int i = 0; i < kAdds; ++i)
    EXPECT_TRUE(contains(file, "u" + std::to_string(i) + ":pw-" + std::to_string(i) + ":2\n"));
  // Counts the user lines as well: the loop shows that each user is there, and this shows that
  // none was written twice.
  EXPECT_EQ(lines_with(file, ":").size(), std::size_t{kAdds});
}

TEST_F(Sandbox, ACommandWaitsForTheTreeThenNamesTheProcessThatHoldsIt) {
  const std::string lock_file = wsuh_.device() + "/" + wsuh::sandbox::kLockFileName;
  // Opened for writing as well as reading, because fcntl grants a write lock only on a descriptor
  // that is open for writing.
  const int fd = open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "init leaves the lock file in the tree";
  // Zero for start and length means the whole file from its first byte on.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // The lock belongs to this process and is not inherited by a child, so the command finds it
  // taken. It goes with the first close of any descriptor this process has on the file, so nothing
  // here may open and close the lock file while the lock is needed.
  ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);
  // One second keeps the test short and still takes the command through a real wait.
  wsuh_.set_environment("WSUH_LOCK_TIMEOUT", "1");
  const CommandResult users = wsuh_.on_device({"users"});
  close(fd);
  EXPECT_EQ(users.status, kFailed);
  EXPECT_TRUE(contains(users.err, "the device tree " + wsuh_.device() + " is in use by process " +
                                      std::to_string(getpid()) + " ("));
  // Its command line (under emulation, the emulator's, which holds the test's path).
  EXPECT_TRUE(contains(users.err, "wsuh_sandbox_tests"));
  EXPECT_TRUE(lacks(users.out, "user"));
  // Released: the next command goes ahead.
  EXPECT_EQ(wsuh_.on_device({"users"}).status, kOk);
}

// Another command holds the tree (this test process, as a change does): the command
// waits, says so once, and goes ahead as soon as the tree is free.
TEST_F(Sandbox, ASecondCommandWaitsSayingSoOnceAndGoesAheadOnceTheTreeIsFree) {
  // Held through a pointer so that the callback can release the lock in the middle of the run by
  // destroying the holder.
  auto holder = std::make_unique<tree_lock::TreeLock>();
  ASSERT_EQ(holder->take(wsuh_.device(), tree_lock::Access::change, 0), tree_lock::Outcome::taken);
  const std::string errors = wsuh_.scratch() + "/errors";
  const std::string waiting = "wsuh: waiting for process " + std::to_string(getpid()) + " (";
  bool said = false;
  // The error output goes to a file because it has to be read while the command is still waiting;
  // a pipe is read only after the callback returns.
  const CommandResult users = wsuh_.run_while({"--device", wsuh_.device(), "users"}, errors, [&] {
    said = eventually([&] { return contains(read_file(errors), waiting); });
    // Released whether or not the message came, so a missing message shows as the failed
    // expectation below and not as a command that waits out its timeout.
    holder.reset();
  });
  EXPECT_TRUE(said) << read_file(errors);
  EXPECT_EQ(users.status, kOk) << read_file(errors);
  EXPECT_TRUE(contains(users.out, "No users"));
  // Standard error is a file here: one line, not one per look at the lock.
  EXPECT_EQ(lines_with(read_file(errors), "waiting for").size(), 1u) << read_file(errors);
}

TEST_F(Sandbox, ALockTimeoutOfZeroDoesNotWait) {
  tree_lock::TreeLock holder;
  ASSERT_EQ(holder.take(wsuh_.device(), tree_lock::Access::change, 0), tree_lock::Outcome::taken);
  wsuh_.set_environment("WSUH_LOCK_TIMEOUT", "0");
  const CommandResult users = wsuh_.on_device({"users"});
  EXPECT_EQ(users.status, kFailed);
  EXPECT_TRUE(contains(users.err, "the device tree " + wsuh_.device() + " is in use by process " +
                                      std::to_string(getpid())));
  // The message names the setting, so a user can see that the command gave up at once because it
  // was told to and not because a wait ran out.
  EXPECT_TRUE(contains(users.err, "(WSUH_LOCK_TIMEOUT=0: no wait); try again once it has finished"));
  EXPECT_TRUE(lacks(users.err, "waiting for"));
}

// Only decimal seconds from 0 to 3600 (010 is ten): anything else is a wrong command line,
// refused before the command touches the tree.
TEST_F(Sandbox, AnInvalidLockTimeoutIsAWrongCommandLine) {
  const std::string users_before = wsuh_.read(kUsersFilePath);
  // The values are near misses: a unit, a sign, a fraction, another base, nothing at all, a
  // leading space, one above the limit of 3600, and a word.
  for (const char *timeout : {"1s", "-1", "1.5", "0x10", "", " 5", "3601", "ninety"}) {
    // A second runner whose device was never laid out. Its init would create the directory, so the
    // directory's absence afterwards shows that the setting was refused first.
    CommandRunner wsuh;
    wsuh.set_environment("WSUH_LOCK_TIMEOUT", timeout);
    // A command that reads, one that changes and one that creates: the setting is judged before
    // any of them starts on its work.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--device", wsuh_.device(), "users"},
          {"--device", wsuh_.device(), "user", "delete", "nobody"},
          {"--device", wsuh.device(), "init"}}) {
      const CommandResult result = wsuh.run(args);
      EXPECT_EQ(result.status, kUsage) << timeout << ": " << result.err;
      EXPECT_TRUE(contains(result.err, std::string("wsuh: WSUH_LOCK_TIMEOUT is '") + timeout +
                                           "': set it to how long a command waits"));
      EXPECT_TRUE(result.out.empty()) << result.out;
    }
    EXPECT_FALSE(std::filesystem::exists(wsuh.device())) << timeout << ": init made nothing";
    const CommandResult json = wsuh.run({"--json", "--device", wsuh_.device(), "users"});
    EXPECT_EQ(json.status, kUsage);
    // With --json the same refusal is a document on standard output, with "usage" as its step.
    EXPECT_TRUE(starts_with(json.out, "{\"ok\":false,\"error\":{\"step\":\"usage\",\"message\":\"WSUH_LOCK_TIMEOUT is"));
  }
  EXPECT_EQ(wsuh_.read(kUsersFilePath), users_before);
  // Read as octal this would be eight, and both would be accepted. The run shows that a leading
  // zero is no error.
  wsuh_.set_environment("WSUH_LOCK_TIMEOUT", "010");
  EXPECT_EQ(wsuh_.on_device({"users"}).status, kOk);
}

// A tree mounted read-only (a firmware image): the commands that only read run, with the
// lock file there or without it; a change fails and says why.
TEST_F(Sandbox, CommandsThatOnlyReadRunOnAReadOnlyTree) {
  ASSERT_EQ(add_user("alice", "Administrator", "alice-pw").status, kOk);
  const std::string exported = wsuh_.scratch() + "/exported";
  const std::vector<std::vector<std::string>> readers = {
      {"users"}, {"check", "tds:GetUsers", "--user", "alice"}, {"policy", "show", "media"},
      {"policy", "export", exported}};
  const std::string lock_file = wsuh_.device() + "/" + tree_lock::kLockFileName;
  // The order matters: the second pass removes the lock file, so the pass that needs it has to
  // come first.
  for (const bool with_lock_file : {true, false}) {
    if (!with_lock_file) {
      ASSERT_EQ(unlink(lock_file.c_str()), 0);
    }
    // Each command as "STATUS ERRORS", one record each, from a child whose mount namespace has the
    // tree read-only.
    const ChildAnswer child = child_answer([&] {
      std::string reason;
      if (!private_mount_namespace(reason)) return "S" + reason;
      const char *tree = wsuh_.device().c_str();
      // Takes two steps. The tree is first bound onto itself to become a mount of its own, and
      // only a remount of that bind can make it read-only; the read-only flag has no effect in the
      // first call.
      if (mount(tree, tree, nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
          mount(nullptr, tree, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return std::string("Scannot mount the tree read-only: ") + g_strerror(errno);
      end_mounting();
      std::string answer = "R";
      std::vector<std::vector<std::string>> commands = readers;
      // Added last, so the parent can read the readers' records in their order and then the one
      // record of the change.
      commands.push_back({"user", "delete", "alice"});
      for (const auto &command : commands) {
        std::vector<std::string> args = {WSUH_COMMAND, "--device", wsuh_.device()};
        args.insert(args.end(), command.begin(), command.end());
        std::vector<gchar *> argv;
        for (auto &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        gchar *err = nullptr;
        gint status = 0;
        // An empty environment: the commands get no PATH, no state directory and no bus address,
        // so the result rests on the arguments alone.
        const gchar *envp[] = {nullptr};
        if (!g_spawn_sync(nullptr, argv.data(), const_cast<gchar **>(envp), G_SPAWN_STDOUT_TO_DEV_NULL,
                          nullptr, nullptr, nullptr, &err, &status, nullptr))
          return std::string("Fcannot start wsuh");
        // Records end with the byte 0x1e because the error text may hold newlines of its own. A
        // command ended by a signal is recorded as -1, which matches neither expectation below.
        answer += std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " " + err + "\x1e";
        g_free(err);
      }
      return answer;
    });
    ASSERT_FALSE(child.answer.empty()) << child.failure;
    // A machine that does not allow the namespace or the mounts skips the test, as nothing was
    // learned about the command there.
    if (child.answer[0] == 'S') GTEST_SKIP() << child.answer.substr(1);
    ASSERT_EQ(child.answer[0], 'R') << child.answer;
    std::istringstream lines(child.answer.substr(1));
    std::string line;
    for (const auto &reader : readers) {
      ASSERT_TRUE(std::getline(lines, line, '\x1e'));
      EXPECT_TRUE(starts_with(line, "0 ")) << reader[0] << (with_lock_file ? " with" : " without")
                                          << " the lock file: " << line;
    }
    std::getline(lines, line, '\x1e');
    // The lock file cannot be opened for writing on the read-only tree when it is there, nor
    // created when it is not, so both passes expect the same message.
    EXPECT_TRUE(starts_with(line, "1 wsuh: device: cannot open the lock file " + lock_file +
                                      ": Read-only file system")) << line;
    EXPECT_TRUE(contains(wsuh_.read(kUsersFilePath), "alice:alice-pw:8\n"));
  }
  // The export goes to the scratch directory outside the read-only mount, so the command can write
  // its result although the tree itself is closed to it.
  EXPECT_TRUE(contains(read_file(exported), "[http://www.onvif.org/ver10/media/wsdl]"));
}

#ifdef WSUH_ONVIF_HOST
// The ONVIF host on the tree, started as a user starts it; stopped on destruction.
class RunningHost {
 public:
  // Returns once the host has printed its first line or ended its output, so a caller knows at
  // once whether it is listening.
  explicit RunningHost(const std::string &tree) {
    GSubprocessLauncher *launcher = g_subprocess_launcher_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
    g_subprocess_launcher_unsetenv(launcher, "DBUS_SYSTEM_BUS_ADDRESS");
    process_ = g_subprocess_launcher_spawn(launcher, nullptr, WSUH_ONVIF_HOST, "--device", tree.c_str(),
                                           "--port", "0", nullptr);
    g_object_unref(launcher);
    if (process_ == nullptr) return;
    GDataInputStream *out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
    // The pipe stays open for communicate() at the end.
    g_filter_input_stream_set_close_base_stream(G_FILTER_INPUT_STREAM(out), FALSE);
    // Blocks until a line comes or the stream ends. A host that gives up at its start closes the
    // pipe, which gives null here and leaves listening_ false.
    gchar *line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
    g_object_unref(out);
    listening_ = line != nullptr && g_str_has_prefix(line, "onvif-host listening on ");
    g_free(line);
    // Collects what the host wrote, so errors() is filled as soon as the constructor of a failed
    // host returns.
    if (!listening_) stop();
  }
  ~RunningHost() { stop(); }
  RunningHost(const RunningHost &) = delete;
  RunningHost &operator=(const RunningHost &) = delete;

  bool listening() const { return listening_; }
  // What the host wrote on standard error, once it has stopped.
  const std::string &errors() const { return errors_; }

  void stop() {
    // Makes a second call harmless: the constructor, a test and the destructor may each call
    // stop().
    if (process_ == nullptr) return;
    // Sent before communicate, which waits for the process to end and would otherwise wait on a
    // host that keeps serving.
    g_subprocess_send_signal(process_, SIGTERM);
    gchar *err = nullptr;
    g_subprocess_communicate_utf8(process_, nullptr, nullptr, nullptr, &err, nullptr);
    errors_ = err != nullptr ? err : "";
    g_free(err);
    g_object_unref(process_);
    process_ = nullptr;
  }

  pid_t started_pid() const {
    // GLib gives no identifier for a process that has ended, and this then returns 0.
    const gchar *id = process_ != nullptr ? g_subprocess_get_identifier(process_) : nullptr;
    return id != nullptr ? std::stoi(id) : 0;
  }

 private:
  GSubprocess *process_ = nullptr;
  bool listening_ = false;
  std::string errors_;
};

// The host is the tree's daemon: a change beside it would be lost at its next write, so it
// is refused at once (no wait, whatever the timeout), naming the host; readers still run,
// and once the host has stopped the change goes through.
TEST_F(Sandbox, ARunningHostHoldsItsTreeAgainstChangesNotAgainstReaders) {
  auto host = std::make_unique<RunningHost>(wsuh_.device());
  if (!host->listening()) {
    host->stop();
    GTEST_SKIP() << "the host cannot run on a device tree here: " << host->errors();
  }
  // Read while the host still runs, because the messages checked below have to name this process,
  // the later refusal of a second host included.
  const pid_t pid = host->started_pid();
  const std::string held = "wsuh: device: the device tree " + wsuh_.device() +
                           " is held by the daemon running on it, process " + std::to_string(pid) +
                           " (onvif-host --device " + wsuh_.device() + " --port 0), so a change now would be lost";
  // url-policy is among the changes because it regenerates a file in the tree. All three get the
  // same input; the two that read no password can leave it unread, because it waits in a file and
  // not in a pipe.
  for (const std::vector<std::string> &change :
       {std::vector<std::string>{"user", "add", "dave", "--level", "User", "--password-stdin"},
        {"policy", "set", "GetSnapshotUri", "everyone"}, {"url-policy"}}) {
    const CommandResult refused = wsuh_.on_device(change, "dave-pw\n");
    EXPECT_EQ(refused.status, kFailed) << change[0];
    EXPECT_EQ(lines_with(refused.err, held).size(), 1u) << refused.err;
    // A daemon may hold the tree for days, so waiting for it would be pointless. The refusal must
    // come without the waiting line that a short-lived command causes.
    EXPECT_TRUE(lacks(refused.err, "waiting for")) << refused.err;
  }
  EXPECT_FALSE(wsuh_.exists(kUsersFilePath));
  for (const std::vector<std::string> &reader :
       {std::vector<std::string>{"users"}, {"check", "tds:GetUsers", "--as", "Anonymous"}, {"policy", "show", "ptz"}}) {
    const CommandResult result = wsuh_.on_device(reader);
    EXPECT_EQ(result.status, kOk) << reader[0] << ": " << result.err;
  }
  // One daemon to a tree.
  RunningHost second(wsuh_.device());
  EXPECT_FALSE(second.listening());
  EXPECT_TRUE(contains(second.errors(), "cannot run on the device tree " + wsuh_.device() +
                                            ": another daemon runs on it, process " + std::to_string(pid)));
  // Destroying the host waits for its end, so the tree is free before the next command starts. The
  // same add that was refused above now works.
  host.reset();
  EXPECT_EQ(add_user("dave", "User", "dave-pw").status, kOk);
}
#endif

TEST_F(Sandbox, MissingDistributionServiceRefusesTheChangeAndSaysSo) {
  PrivateBus bus;  // a bus without the service
  ASSERT_TRUE(bus.running());
  // Two ways to be without the service: a bus that runs but has nobody offering it, and an address
  // where no bus listens. Both must end in the same refusal.
  for (const std::string &address :
       {bus.address(), "unix:path=" + wsuh_.scratch() + "/no-bus-here"}) {
    const auto result = wsuh_.on_device(
        {"--bus", address, "user", "add", "dave", "--level", "User", "--password-stdin"},
        "dave-pw\n");
    expect_status_line(
        result,
        "user add dave: WSSECURITY_UH_ERROR (1): the user distribution service did not answer");
    EXPECT_EQ(
        lines_with(result.err, "wsuh: library: syslog priority 0: Panic: User distribution failed")
            .size(),
        1u)
        << result.err;
    // The distribution comes before the write: when it fails no users file is made, so the device
    // and the service cannot disagree about dave.
    EXPECT_FALSE(wsuh_.exists(kUsersFilePath));
    // The password was part of the request that failed, so it must not turn up in the messages
    // about that failure.
    EXPECT_TRUE(lacks(result.err, "dave-pw"));
  }
}

TEST_F(Sandbox, FailuresUnderJsonAreOneDocumentWithTheResultCode) {
  // Fills the device to its limit of 20, so the add fails with a code that has a name and advice
  // to report.
  wsuh_.write(kUsersFilePath, many_users(20));
  const auto result = wsuh_.on_device(
      {"--json", "user", "add", "extra", "--level", "User", "--password-stdin"}, "pw\n");
  EXPECT_EQ(result.status, kFailed);
  EXPECT_TRUE(starts_with(result.out,
                          "{\"ok\":false,\"error\":{\"step\":\"user add extra\",\"code\":9,"
                          "\"name\":\"WSSECURITY_UH_ERROR_TOO_MANY_USERS\",\"advice\":"));
  // The document, nested objects included, stands on one line, so a script can read it as a single
  // record.
  EXPECT_EQ(lines_with(result.out, "{").size(), 1u);
}

// What a script reads: each command's one document, exactly, as the commands run one
// after another on one device.
TEST_F(Sandbox, EachCommandWritesItsDocumentOnOneLine) {
  const std::string device = wsuh_.device();
  // Ends with the closing brace and the newline because the user commands' documents end with this
  // member; the rows below append it as their tail.
  const std::string users_file = "\"users_file\":\"" + device + std::string(kUsersFilePath) + "\"}\n";
  const std::string upload = wsuh_.scratch() + "/upload";
  // One operation the device has and one it lacks: the first must be listed as changed, the second
  // as ignored and not as an error.
  write_file(upload, std::string("[") + kMedia + "]\nGetStreamUri=8\nNoSuchThing=8\n");
  const std::string other = wsuh_.scratch() + "/other";
  struct Document {
    std::vector<std::string> args;
    std::string input;
    std::string out;
    // Rows that expect success leave this out; only the check without a rule sets it.
    int status = kOk;
  };
  // The order is part of the test, as each row works on what the earlier ones left. The first
  // check is open because there are no users yet; after the adds the rule decides, and 14 contains
  // carol's 4. The second import of the same file changes nothing. At the end GetStreamUri has
  // mask 8, which leaves out carol as Operator, and deleting carol twice in one command reports
  // her once.
  const Document kDocuments[] = {
      {{"--json", "init", "--device", other},
       "",
       "{\"ok\":true,\"device\":\"" + other +
           "\",\"files\":[\"/usr/etc/defaultfiles/access_policy\",\"/etc/wsd/parameters.conf\","
           "\"/etc/ws/security/access_policy\",\"/var/run/wsd/url_policy\"]}\n"},
      {{"--device", device, "--json", "check", "trt:GetStreamUri", "--as", "Anonymous"},
       "",
       "{\"ok\":true,\"operation\":\"trt:GetStreamUri\",\"caller\":{\"level\":\"Anonymous\","
       "\"record_levels\":1,\"record_qualifier2\":0},\"allowed\":true,"
       "\"decided_by\":\"access_control_off\"}\n"},
      {{"--device", device, "--json", "user", "add", "alice", "--level", "administrator",
        "--password-stdin"},
       "alice-pw\n",
       "{\"ok\":true,\"change\":\"Added\",\"users\":[\"alice\"],\"level\":\"Administrator\"," +
           users_file},
      {{"--device", device, "--json", "user", "add", "carol", "--level", "User", "--password-stdin"},
       "carol-pw\n",
       "{\"ok\":true,\"change\":\"Added\",\"users\":[\"carol\"],\"level\":\"User\"," + users_file},
      {{"--device", device, "--json", "user", "set", "carol", "--level", "Operator",
        "--keep-password"},
       "",
       "{\"ok\":true,\"change\":\"Changed\",\"users\":[\"carol\"],\"level\":\"Operator\"," +
           users_file},
      {{"--device", device, "--json", "check", "GetStreamUri", "--user", "carol"},
       "",
       "{\"ok\":true,\"operation\":\"trt:GetStreamUri\",\"caller\":{\"user\":\"carol\","
       "\"level\":\"Operator\",\"record_levels\":4,\"record_qualifier2\":1},\"allowed\":true,"
       "\"decided_by\":\"rule\",\"rule\":{\"mask\":14,\"levels\":[\"Administrator\","
       "\"Operator\",\"User\"]}}\n"},
      {{"--device", device, "--json", "check", "trt:NoSuchOperation", "--as", "Administrator"},
       "",
       "{\"ok\":true,\"operation\":\"trt:NoSuchOperation\",\"caller\":{\"level\":\"Administrator\","
       "\"record_levels\":8,\"record_qualifier2\":1},\"allowed\":false,"
       "\"decided_by\":\"missing_rule\"}\n",
       kRefused},
      {{"--device", device, "--json", "policy", "set", "GetSnapshotUri", "everyone"},
       "",
       "{\"ok\":true,\"operation\":\"trt:GetSnapshotUri\",\"from\":14,\"to\":15,\"levels\":["
       "\"Administrator\",\"Operator\",\"User\",\"Anonymous\"]}\n"},
      {{"--device", device, "--json", "policy", "import", upload},
       "",
       "{\"ok\":true,\"file\":\"" + upload +
           "\",\"changed\":[{\"operation\":\"trt:GetStreamUri\",\"from\":14,\"to\":8,"
           "\"levels\":[\"Administrator\"]}],\"ignored\":[\"trt:NoSuchThing\"]}\n"},
      {{"--device", device, "--json", "policy", "import", upload},
       "",
       "{\"ok\":true,\"file\":\"" + upload + "\",\"changed\":[],\"ignored\":[\"trt:NoSuchThing\"]}\n"},
      {{"--device", device, "--json", "url-policy"},
       "",
       "{\"ok\":true,\"file\":\"" + device + std::string(kUrlPolicyPath) +
           "\",\"host_told\":true,\"paths\":[{\"path\":\"http/onvif-cgi/jpg/image.cgi\","
           "\"operation\":\"trt:GetSnapshotUri\",\"mask\":15,\"everyone\":true,\"users\":[]},"
           "{\"path\":\"rtsp/onvif-media/media.amp\",\"operation\":\"trt:GetStreamUri\",\"mask\":8,"
           "\"everyone\":false,\"users\":[\"alice\"]}]}\n"},
      {{"--device", device, "--json", "user", "delete", "carol", "alice", "carol"},
       "",
       "{\"ok\":true,\"change\":\"Deleted\",\"users\":[\"carol\",\"alice\"]," + users_file},
  };
  for (const auto &[args, input, out, status] : kDocuments) {
    // Uses run() and not on_device(), because the rows place --device themselves and the first one
    // names another tree.
    const CommandResult result = wsuh_.run(args, input);
    EXPECT_EQ(result.status, status) << testing::PrintToString(args) << ": " << result.err;
    EXPECT_EQ(result.out, out) << testing::PrintToString(args);
  }
  const std::string exported = wsuh_.scratch() + "/exported";
  const CommandResult export_result = wsuh_.on_device({"--json", "policy", "export", exported});
  // The number of rules is matched as a pattern, any count that does not start with zero, so the
  // test does not depend on how many operations the sample policy has.
  EXPECT_TRUE(std::regex_match(export_result.out,
                               std::regex("\\{\"ok\":true,\"file\":\"" + exported +
                                          "\",\"rules\":[1-9][0-9]*\\}\n")))
      << export_result.out;
}

// The policy's document gives every rule its own mask, the levels of that mask and its
// access class, in the order of the text table (which many rules repeat).
TEST_F(Sandbox, PolicyDocumentGivesEachRuleItsMaskItsLevelsAndItsClass) {
  // Gives one rule a mask that skips the higher levels, 2 + 1 = 3. The document must list just
  // those two and still name the operation's class, although the mask is no longer that of the
  // class.
  ASSERT_EQ(wsuh_.on_device({"policy", "set", "tptz:Stop", "User,Anonymous"}).status, kOk);
  const CommandResult json = wsuh_.on_device({"--json", "policy", "show"});
  ASSERT_EQ(json.status, kOk) << json.err;
  EXPECT_TRUE(starts_with(json.out,
                          "{\"ok\":true,\"access_control\":false,\"services\":[{\"prefix\":\"tds\","
                          "\"namespace\":\"http://www.onvif.org/ver10/device/wsdl\",\"operations\":"
                          "[{\"name\":\"AddIPAddressFilter\",\"key\":\"tds:AddIPAddressFilter\","
                          "\"mask\":8,\"levels\":[\"Administrator\"],\"class\":\"WRITE_SYSTEM\"},"));
  EXPECT_TRUE(contains(json.out, "{\"name\":\"Stop\",\"key\":\"tptz:Stop\",\"mask\":3,"
                                 "\"levels\":[\"User\",\"Anonymous\"],\"class\":\"ACTUATE\"}"));
  EXPECT_TRUE(json.out.ends_with("}]}],\"settings\":{\"NewOperations\":\"USE_DEFAULTS\"}}\n"));

  // Row by row, in order, against the table: the service's header line
  // ("tptz  http://..."), then rows ("  Stop  3  -  -  yes  yes  ACTUATE (its default: c)").
  const std::regex header("([a-z0-9]+)  http.*");
  // Seven groups: the name, the mask digit, a yes or - for each of the four levels, and the class.
  // What follows the class, such as the note on its default, is matched and ignored.
  const std::regex row("  ([A-Za-z0-9]+) +([0-9a-f]) +(yes|-) +(yes|-) +(yes|-) +(yes|-) +([A-Z_]*).*");
  const char *const kLevels[] = {"Administrator", "Operator", "User", "Anonymous"};
  std::string prefix;
  // Moves past each rule that is found, so the next one must come later in the document. This
  // checks the order and keeps one entry from serving two rows.
  std::size_t at = 0;
  std::size_t rules = 0;
  std::istringstream text(wsuh_.on_device({"policy", "show"}).out);
  for (std::string line; std::getline(text, line);) {
    std::smatch found;
    // A service header sets the prefix for the rows under it; the rows themselves hold bare
    // operation names.
    if (std::regex_match(line, found, header)) prefix = found[1];
    if (!std::regex_match(line, found, row) || found[1] == "Operation") continue;
    std::string levels;
    // Level columns start at group 3. The Stop row "3 - - yes yes" gives "User","Anonymous", in
    // the same order as the document's list.
    for (int level = 0; level < 4; ++level)
      if (found[3 + level] == "yes") levels += std::string(levels.empty() ? "\"" : ",\"") + kLevels[level] + "\"";
    // Builds the text the document must hold for this row. The table shows the mask in hexadecimal
    // and JSON in decimal, so e becomes 14.
    const std::string rule = "{\"name\":\"" + found[1].str() + "\",\"key\":\"" + prefix + ":" +
                             found[1].str() + "\",\"mask\":" +
                             std::to_string(std::stoi(found[2].str(), nullptr, 16)) + ",\"levels\":[" +
                             levels + "],\"class\":\"" + found[7].str() + "\"}";
    const std::size_t next = json.out.find(rule, at);
    ASSERT_NE(next, std::string::npos) << rule << " is not in the document after " << json.out.substr(at, 200);
    at = next + rule.size();
    ++rules;
  }
  // Without a lower limit, a table that matched no row would leave the loop with nothing to
  // compare and the test would pass.
  EXPECT_GT(rules, 200u);
}

// A users file written by hand may hold any bytes in a name (the library keeps a name that
// is not UTF-8): JSON stays valid, with the exact bytes beside, and text shows control
// bytes escaped, never raw.
TEST_F(Sandbox, NamesOfAnyBytesGiveValidJsonAndEscapedText) {
  // Beside the plain alice, four awkward names: a byte that is not UTF-8, an escape sequence that
  // would colour a terminal, a backslash, and the control byte 0x1f. They are written to the file
  // directly, so the test does not depend on what an add accepts.
  wsuh_.write(kUsersFilePath,
              "#Version 1.0\nalice:pw:8\nb\xff" "b:pw:2\n\x1b[31mred:pw:2\nx\\y:pw:2\nu\x1f" "s:pw:2\n");
  const CommandResult json = wsuh_.on_device({"--json", "users"});
  ASSERT_EQ(json.status, kOk) << json.err;
  // JSON holds no control character as it is, U+001F (which json-glib 1.6 leaves) included.
  for (std::size_t at = 0; at + 1 < json.out.size(); ++at)
    EXPECT_GE(static_cast<unsigned char>(json.out[at]), 0x20u) << "at " << at << ": " << json.out;
  EXPECT_TRUE(contains(json.out, "{\"name\":\"u\\u001fs\",\"level\":\"User\"}"));
  // Lets a real parser judge the whole text, since the searches for single parts would also
  // succeed in a broken document.
  JsonParser *parser = json_parser_new();
  GError *error = nullptr;
  const bool parsed = json_parser_load_from_data(parser, json.out.c_str(), -1, &error) != FALSE;
  EXPECT_TRUE(parsed) << (error != nullptr ? error->message : "") << "\n" << json.out;
  g_clear_error(&error);
  g_object_unref(parser);
  EXPECT_TRUE(lacks(json.out, "\x1b"));
  EXPECT_TRUE(contains(json.out, "{\"name\":\"\\u001b[31mred\",\"level\":\"User\"}"));
  // U+FFFD for the byte that is no UTF-8, and the name's bytes in base64 ("b\xffb").
  EXPECT_TRUE(contains(json.out, "{\"name\":\"b\xef\xbf\xbd" "b\",\"name_base64\":\"Yv9i\",\"level\":\"User\"}"));

  const CommandResult text = wsuh_.on_device({"users"});
  ASSERT_EQ(text.status, kOk) << text.err;
  // Column widths count the escaped form. \x1b[31mred is the longest with 11 characters and gets
  // two spaces; b\xffb has 6 and gets seven, so the levels line up.
  EXPECT_TRUE(contains(text.out, "  \\x1b[31mred  User\n"));
  EXPECT_TRUE(contains(text.out, "  b\\xff" "b       User\n"));
  EXPECT_TRUE(contains(text.out, "  x\\\\y         User\n"));
  EXPECT_TRUE(contains(text.out, "  u\\x1fs       User\n"));
  // The name comes from the command line this time, where an error message repeats it; it needs
  // the same escaping as a name from the file.
  const CommandResult failed = wsuh_.on_device({"check", "tds:GetUsers", "--user", "\x1b[2J"});
  EXPECT_EQ(failed.status, kFailed);
  EXPECT_TRUE(contains(failed.err, "no user \\x1b[2J on the device"));
  for (const CommandResult *result : {&text, &failed})
    for (const char raw : {'\x1b', '\xff'}) {
      // Searches both streams for the raw bytes, so an unescaped copy anywhere in the output
      // fails, not only in the lines checked above.
      EXPECT_EQ((result->out + result->err).find(raw), std::string::npos) << result->out << result->err;
    }
}

TEST_F(Sandbox, PasswordsAreNeverShown) {
  // Holds a colon and a hash, characters with a meaning in the users file. A listing that cut the
  // line at the wrong colon would show part of the password.
  const std::string password = "Tr1cky:pa55#word";
  ASSERT_EQ(add_user("alice", "Administrator", password).status, kOk);
  for (const auto &args :
       std::vector<std::vector<std::string>>{{"users"},
                                             {"--json", "users"},
                                             {"check", "tds:GetUsers", "--user", "alice"},
                                             {"url-policy"},
                                             {"user", "set", "alice", "--keep-password"},
                                             {"--json", "user", "delete", "alice"}}) {
    const auto result = wsuh_.on_device(args);
    EXPECT_EQ(result.status, kOk) << args[0] << ": " << result.err;
    // Looks for a fragment from the middle, so a password shown only in part is noticed as well.
    EXPECT_TRUE(lacks(result.out + result.err, "pa55")) << args[0];
  }
}

// A command whose results cannot be written has failed, whatever it did: a backup script
// must not take an empty export for the policy. /dev/full refuses every write.
TEST_F(Sandbox, AnUnwritableStandardOutputFailsTheCommandWithOneLine) {
  ASSERT_EQ(add_user("alice", "Administrator", "S3cure-pass").status, kOk);
  const std::vector<std::vector<std::string>> commands = {
      {"policy", "export", "-"},
      {"--json", "users"},
      {"users"},
      {"policy", "show"},
      {"url-policy"},
      {"check", "tds:SystemReboot", "--user", "alice"},
      {"--json", "user", "delete", "nobody"},  // the failure's own document
      {"--help"},
  };
  for (const auto &args : commands) {
    std::string line;
    for (const auto &arg : args) line += " " + arg;
    const auto result = wsuh_.on_device(args, "", "/dev/full");
    EXPECT_EQ(result.status, kFailed) << line << "\n" << result.err;
    // Exactly one line: the failed write is reported once, however many writes the command tried.
    EXPECT_EQ(lines_with(result.err, "wsuh: standard output: ").size(), 1u) << line;
    EXPECT_TRUE(contains(result.err, "wsuh: standard output: No space left on device\n")) << line;
  }
  // Needs no device at all, yet printing the version to a full device counts as a failure too.
  EXPECT_EQ(wsuh_.run({"--version"}, "", "/dev/full").status, kFailed);
}

TEST(SandboxDevice, DefaultTreeIsLaidOutInTheStateDirectoryOnFirstUse) {
  CommandRunner wsuh;
  const auto result = wsuh.run({"users"});
  EXPECT_EQ(result.status, kOk) << result.err;
  // The runner points XDG_STATE_HOME at its scratch directory, so the default tree lands there and
  // goes away with the runner.
  const std::string root = wsuh.state_home() + "/wsuh/device";
  EXPECT_EQ(
      lines_with(result.err, "wsuh: laid out the sample device in " + root + " (first use)").size(),
      1u);
  EXPECT_TRUE(std::filesystem::exists(root + std::string(kDefaultPolicyPath)));
  EXPECT_TRUE(wsuh.run({"users"}).err.find("first use") == std::string::npos)
      << "only the first time";
}

// A device has no users file until its first user: init reports it, once, and the
// commands after it, each starting the library again, do not repeat it.
TEST(SandboxDevice, TheMissingUsersFileIsReportedByInitAlone) {
  CommandRunner wsuh;
  const std::string warning = "wsuh: library: Failed to read from " + wsuh.path(kUsersFilePath) + ": ";
  // Here the warning is wanted: init is the one moment when the absence of users is news.
  EXPECT_EQ(lines_with(wsuh.on_device({"init"}).err, warning).size(), 1u);
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"users"}, {"check", "tds:GetUsers", "--as", "Anonymous"}, {"url-policy"}}) {
    const auto result = wsuh.on_device(args);
    EXPECT_EQ(result.status, kOk) << args[0] << ": " << result.err;
    EXPECT_TRUE(lines_with(result.err, warning).empty()) << args[0] << ":\n" << result.err;
  }
}

// Refused before anything is made there: no lock file is left in a directory that is not
// a device tree (say /etc, typed as root: here a directory of the test's own that looks
// like it).
TEST(SandboxDevice, InitRefusesADirectoryWithOtherThingsInItAndLeavesItAsItWas) {
  CommandRunner wsuh;
  std::filesystem::create_directories(wsuh.device() + "/ssh");
  // Ordinary files with plain names stand in for a directory that has another use and must not be
  // turned into a device.
  for (const char *name : {"passwd", "group", "hostname"}) write_file(wsuh.device() + "/" + name, "mine\n");
  const auto names = [&] {
    std::vector<std::string> found = names_in(wsuh.device());
    // Sorted because a directory gives its names in no fixed order, and the lists are compared
    // element by element.
    std::sort(found.begin(), found.end());
    return found;
  };
  const std::vector<std::string> before = names();
  for (const std::vector<std::string> &args : {std::vector<std::string>{"init"}, {"users"}, {"user", "delete", "bob"}}) {
    const auto result = wsuh.on_device(args);
    EXPECT_EQ(result.status, kFailed) << args[0];
    // The advice differs with the command. Telling someone to lay out a tree helps after `users`,
    // but not after the init that was just refused.
    EXPECT_TRUE(contains(result.err, args[0] == "init" ? "is not empty and holds no device tree"
                                                        : "holds no device tree: lay one out"));
    EXPECT_EQ(names(), before) << args[0];
  }
  // The default tree, laid out on first use, is refused alike.
  const std::string state = wsuh.state_home() + "/wsuh/device";
  std::filesystem::create_directories(state);
  write_file(state + "/notes.txt", "mine\n");
  const auto first_use = wsuh.run({"users"});
  EXPECT_EQ(first_use.status, kFailed);
  EXPECT_TRUE(contains(first_use.err, "is not empty and holds no device tree"));
  // The note is still the only entry, so not even a lock file was created before the refusal.
  EXPECT_EQ(names_in(state), std::vector<std::string>{"notes.txt"});
}

// An installed wsuh (a copy of the built one in a prefix of its own) starts the
// userdist-sim of its prefix, PREFIX/libexec/wsuh, or else one on PATH, and never the
// build's, though that one lies where the build put it.
TEST(SandboxInstalled, StartsTheHelperOfItsOwnPrefixOrOfPathNeverTheBuilds) {
  struct Case {
    const char *what;
    // Also decides whether the helper is copied at all, and in the null case the message must name
    // the prefix directory that was searched.
    const char *helper_dir;  // under the scratch directory; nullptr for none
    int status;
    const char *message;
  };
  const Case cases[] = {
      {"no helper", nullptr, kFailed,
       "userdist-sim, the distribution service wsuh starts, is neither in "},
      {"the prefix's helper", "prefix/libexec/wsuh", kOk, "Added alice (User)"},
      {"a helper on PATH", "path", kOk, "Added alice (User)"},
  };
  for (const Case &c : cases) {
    CommandRunner wsuh;
    const std::filesystem::path scratch = wsuh.scratch();
    std::filesystem::create_directories(scratch / "prefix/bin");
    std::filesystem::create_directories(scratch / "path");
    // copy_file carries over the permissions, so the copy can be executed. Running it from this
    // place is what makes it an installed command with a prefix of its own.
    std::filesystem::copy_file(WSUH_COMMAND, scratch / "prefix/bin/wsuh");
    // PATH has dbus-daemon and, in one case, the helper; nothing else of the machine's.
    gchar *daemon = g_find_program_in_path(WSUH_DBUS_DAEMON);
    ASSERT_NE(daemon, nullptr);
    std::filesystem::create_symlink(daemon, scratch / "path/dbus-daemon");
    g_free(daemon);
    if (c.helper_dir != nullptr) {
      std::filesystem::create_directories(scratch / c.helper_dir);
      std::filesystem::copy_file(WSUH_USERDIST_SIM, scratch / c.helper_dir / "userdist-sim");
    }
    wsuh.use_command(scratch / "prefix/bin/wsuh");
    // Replaces the inherited PATH as a whole. A helper installed on the machine could otherwise be
    // found and hide a failure in the case without one.
    wsuh.set_environment("PATH", scratch / "path");
    ASSERT_EQ(wsuh.on_device({"init"}).status, kOk) << c.what;
    const auto result = wsuh.on_device({"user", "add", "alice", "--level", "User", "--password-stdin"},
                                       "a-pass\n");
    EXPECT_EQ(result.status, c.status) << c.what << ": " << result.err;
    EXPECT_TRUE(contains(result.out + result.err, c.message)) << c.what;
    EXPECT_TRUE(lacks(result.err, "make ")) << c.what << ": a message for the source tree";
    if (c.helper_dir == nullptr) {
      EXPECT_TRUE(contains(result.err, (scratch / "prefix/libexec/wsuh").string())) << c.what;
    }
  }
}

TEST(SandboxHelp, GeneralAndPerCommandHelp) {
  CommandRunner wsuh;
  const auto version = wsuh.run({"--version"});
  EXPECT_EQ(version.status, kOk);
  EXPECT_EQ(version.out, "wsuh " WSUH_VERSION "\n");
  const auto general = wsuh.run({"--help"});
  EXPECT_EQ(general.status, kOk);
  // The two spaces in front match the indented entries of the command list, so a command word that
  // merely occurs in a sentence is less likely to satisfy the test.
  for (const char *command :
       {"init", "users", "user add", "policy show", "check", "url-policy", "demo"})
    EXPECT_TRUE(contains(general.out, std::string("  ") + command)) << command;
  EXPECT_TRUE(starts_with(wsuh.run({"user", "add", "--help"}).out,
                          "Usage: wsuh user add NAME --level LEVEL"));
  EXPECT_TRUE(
      starts_with(wsuh.run({"help", "check"}).out, "Usage: wsuh check OPERATION --as LEVEL"));
  const auto none = wsuh.run({});
  // No command is a wrong command line, unlike --help, which is a request that succeeds.
  EXPECT_EQ(none.status, kUsage);
  EXPECT_TRUE(contains(none.err, "no command given"));
}

// Options anywhere, in either form, "--" before words that look like options; every
// wrong line is exit status 2.
TEST_F(Sandbox, CommandLinesParseTheWayTheyAlwaysHave) {
  const std::string device = wsuh_.device();
  // The statuses separate how a line reads from what it asks. "--user=" is well formed with an
  // empty name and fails because there is no such user. "-x" after "--" is taken as an operation
  // and fails as an unknown one, while without "--" it is an unknown option. --level is a real
  // option, but not one of `users`.
  const std::pair<std::vector<std::string>, int> kLines[] = {
      {{"users", "--device=" + device}, kOk},
      {{"--json", "users", "--device", device}, kOk},
      {{"--device", device, "check", "--as", "User", "trt:GetStreamUri"}, kOk},
      {{"--device", device, "check", "--user=", "trt:GetStreamUri"}, kFailed},
      {{"--device", device, "check", "--as", "User", "--", "-x"}, kFailed},
      {{"--device", device, "policy", "export", "-"}, kOk},
      {{"-h"}, kOk},
      {{"--json=1", "--device", device, "users"}, kUsage},
      {{"--device", device, "users", "--device"}, kUsage},
      {{"--device", device, "users", "--nope"}, kUsage},
      {{"--device", device, "users", "-x"}, kUsage},
      {{"--device", device, "users", "--level", "User"}, kUsage},
      {{"--device", device, "users", "extra"}, kUsage},
  };
  for (const auto &[args, status] : kLines) {
    const CommandResult result = wsuh_.run(args);
    EXPECT_EQ(result.status, status) << testing::PrintToString(args) << ": " << result.err;
  }
  // These lines name no device: the option is rejected while the line is parsed, before a tree is
  // looked for.
  EXPECT_TRUE(contains(wsuh_.run({"--json=1", "users"}).err, "wsuh: --json takes no value"));
  EXPECT_TRUE(contains(wsuh_.run({"users", "--nope"}).err, "wsuh: unknown option --nope"));
  EXPECT_TRUE(contains(wsuh_.run({"--device", device, "check", "--as", "User", "--", "-x"}).err,
                       "no operation -x in the access policy"));
}

// A subcommand's help, asked either way, is its command's; a command with subcommands
// answers --help alone too.
TEST(SandboxHelp, EverySubcommandHasTheHelpOfItsCommand) {
  CommandRunner wsuh;
  // Subcommands share the usage text of their group, so asking about export or set gives the text
  // that starts with "policy show". FILE is no existing file: the request for help wins before the
  // import would open it.
  const std::pair<std::vector<std::string>, const char *> kAsked[] = {
      {{"help", "policy", "show"}, "Usage: wsuh policy show [SERVICE]"},
      {{"policy", "show", "--help"}, "Usage: wsuh policy show [SERVICE]"},
      {{"help", "policy", "export"}, "Usage: wsuh policy show [SERVICE]"},
      {{"policy", "import", "FILE", "-h"}, "Usage: wsuh policy show [SERVICE]"},
      {{"policy", "set", "--help"}, "Usage: wsuh policy show [SERVICE]"},
      {{"policy", "--help"}, "Usage: wsuh policy show [SERVICE]"},
      {{"help", "policy"}, "Usage: wsuh policy show [SERVICE]"},
      {{"help", "user", "delete"}, "Usage: wsuh user add NAME --level LEVEL"},
      {{"user", "set", "--help"}, "Usage: wsuh user add NAME --level LEVEL"},
      {{"user", "--help"}, "Usage: wsuh user add NAME --level LEVEL"},
      {{"url-policy", "--help"}, "Usage: wsuh url-policy"},
  };
  for (const auto &[args, usage] : kAsked) {
    const auto result = wsuh.run(args);
    EXPECT_EQ(result.status, kOk) << testing::PrintToString(args) << ": " << result.err;
    EXPECT_TRUE(starts_with(result.out, usage)) << testing::PrintToString(args);
  }
  // Asking for help does not excuse an unknown name, in either form of the request.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"help", "policy", "nope"}, {"policy", "nope", "--help"}, {"help", "nope"}}) {
    EXPECT_EQ(wsuh.run(args).status, kUsage) << testing::PrintToString(args);
  }
}

TEST(SandboxDemo, WalksThroughEveryStepAndStopsWhatItStarted) {
  CommandRunner wsuh;
  const auto demo = wsuh.run({"demo"});
  ASSERT_EQ(demo.status, kOk) << demo.out << demo.err;
  EXPECT_TRUE(contains(demo.out, "Demo done: every step went as expected."));
  // The demo marks a step that went wrong in its output, so the closing sentence alone is not
  // trusted.
  EXPECT_TRUE(lacks(demo.out, "!!"));
  std::smatch found;
  for (const char *program : {"dbus-daemon", "userdist-sim"}) {
    ASSERT_TRUE(std::regex_search(demo.out, found,
                                  std::regex(std::string(program) + " \\(pid ([0-9]+)\\)")))
        << program;
    const pid_t pid = std::stoi(found[1]);
    // Signal 0 sends nothing and only asks whether the process exists. ESRCH is the answer that
    // proves it gone; a process of another user would also give -1, but with EPERM.
    EXPECT_EQ(kill(pid, 0), -1) << program << " still runs";
    EXPECT_EQ(errno, ESRCH);
  }
  // The capture is the directory above "device", so the next check covers the demo's whole working
  // directory and not just the tree in it.
  ASSERT_TRUE(std::regex_search(demo.out, found, std::regex("init --device (/[^ \n]+)/device")));
  EXPECT_FALSE(std::filesystem::exists(found[1].str())) << "the demo's device tree is gone";
  // The demo prints lines of the users file, name and level in clear. The password's place holds
  // eight asterisks, which do not give its length away.
  for (const char *masked : {"alice:********:8", "carol:********:4"})
    EXPECT_TRUE(contains(demo.out, masked));
}

}  // namespace
}  // namespace wsuh::test
