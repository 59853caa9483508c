// SPDX-License-Identifier: MIT
// wsuh demo: a guided walk through the library on a fresh sample device, every step
// with the command a user would type and its outcome.
#include <filesystem>
#include <map>
#include <sstream>

#include <wssecurity_uh.h>

#include "common/glib_owners.h"
#include "tools/host-standin/host_standin.h"
#include "tools/wsuh/commands.h"
#include "tools/wsuh/device.h"
#include "tools/wsuh/levels.h"
#include "tools/wsuh/log_sink.h"
#include "tools/wsuh/policy_view.h"

namespace wsuh::sandbox {
namespace {

constexpr std::string_view kMask = "********";

// The bound of g_random_int_range is exclusive and sizeof counts the literal's closing NUL, so
// sizeof minus 1 reaches the last '9' and never picks the NUL. The alphabet leaves out l, I, O, 0
// and 1, which are easily misread.
std::string random_password() {
  static constexpr char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string password;
  for (int i = 0; i < 16; ++i) password += kAlphabet[g_random_int_range(0, sizeof kAlphabet - 1)];
  return password;
}

// A file that cannot be read gives the same empty string as an empty file, so callers notice a
// failure only by what they then miss in the text. The length, not a NUL, ends the copy.
std::string read_text(const std::string &path) {
  GUniquePtr<gchar> text;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), out(text), &length, nullptr)) return "";
  return std::string(text.get(), length);
}

bool write_text(const std::string &path, const std::string &text) {
  return g_file_set_contents(path.c_str(), text.c_str(), static_cast<gssize>(text.size()), nullptr);
}

// A users-file line with its password field masked.
std::string masked_users_line(const std::string &line) {
  // Everything between the first and the last colon is hidden, so a password field that itself
  // holds colons does not show in part: "name:a:b:3" becomes "name:********:3". Comments and lines
  // with fewer than two colons have no such field and come back as they are.
  const auto first = line.find(':');
  const auto last = line.rfind(':');
  if (line.empty() || line[0] == '#' || first == std::string::npos || first == last) return line;
  return line.substr(0, first + 1) + std::string(kMask) + line.substr(last);
}

// The walk's narrator and its record: step() sets the current number, and both expect() forms
// store that number with each mismatch. A mismatch does not stop the walk; it only makes the final
// result a failure.
class Walk {
 public:
  explicit Walk(const Output &out) : out_(out) {}

  // The number goes up before it is printed, so steps count from 1 and a surprise recorded
  // afterwards names the step the reader last saw.
  void step(const std::string &title, const std::string &why) {
    printf_stdout("\n== Step %d. %s\n", ++step_, title.c_str());
    if (!why.empty()) printf_stdout("%s\n", why.c_str());
  }
  void command(const std::string &line) {
    printf_stdout("\n$ wsuh %s\n", line.c_str());
  }
  void note(const std::string &text) {
    printf_stdout("%s\n", text.c_str());
  }
  // Records whether a command ended as the walk expects.
  void expect(int got, int wanted, const std::string &what) {
    if (got == wanted) return;
    printf_stdout("!! %s: exit status %d, the walk expected %d\n", what.c_str(), got, wanted);
    surprises_.push_back("step " + std::to_string(step_) + ": " + what);
  }
  // The form for a condition rather than an exit status; the number of arguments tells the two
  // apart.
  void expect(bool held, const std::string &what) {
    if (held) return;
    printf_stdout("!! %s did not hold\n", what.c_str());
    surprises_.push_back("step " + std::to_string(step_) + ": " + what);
  }
  const std::vector<std::string> &surprises() const { return surprises_; }
  const Output &out() const { return out_; }

 private:
  // Held by reference, so the Output must outlive the walk; run_demo declares it first for that.
  const Output &out_;
  int step_ = 0;
  std::vector<std::string> surprises_;
};

// The name and level are printed in the commands shown, while the password stays a Secret and
// appears there only as the mask.
struct DemoUser {
  std::string name;
  std::string level;
  Secret password;
};

// Set users_file for the users file: only then does each line pass through masked_users_line. A
// file that cannot be read shows as its title alone.
void show_file(Walk &walk, const std::string &title, const std::string &path, bool users_file) {
  walk.note("\n--- " + title + " (" + path + ")");
  std::istringstream lines(read_text(path));
  for (std::string line; std::getline(lines, line);)
    walk.note(users_file ? masked_users_line(line) : line);
}

// The policy file is long: its settings, and the rules that differ from the device's
// default policy, with the count of the rest.
void show_policy_summary(Walk &walk, const std::string &path, const std::string &default_path) {
  walk.note("\n--- current access policy (" + path + "), in short");
  PolicyView current;
  PolicyView defaults;
  // Both files must parse before anything is compared. A failure of either one counts as a
  // surprise and ends the summary, but the walk still returns its result.
  if (!parse_policy_text(read_text(path), current) ||
      !parse_policy_text(read_text(default_path), defaults)) {
    walk.expect(false, "the policy files parse");
    return;
  }
  for (const auto &[name, value] : current.settings)
    walk.note("[UpdateBehavior] " + name + "=" + value);
  // The loop goes over the current rules, so a rule that only the default policy has is neither
  // printed nor counted.
  int same = 0;
  for (const auto &rule : current.rules) {
    // Null when the default policy has no rule with this key; such a rule is printed without a
    // default beside it. With a mask of 8 now and e in the default, both masks are printed; with
    // equal masks the rule only adds to the count.
    const Rule *shipped = defaults.find(rule.key);
    if (shipped != nullptr && shipped->mask == rule.mask) {
      ++same;
      continue;
    }
    walk.note(
        "[" + service_namespace(rule.prefix) + "] " + rule.name + "=" + mask_text(rule.mask) +
        (shipped != nullptr ? "    (the device's default: " + mask_text(shipped->mask) + ")" : ""));
  }
  walk.note("... and " + std::to_string(same) +
            " rules as the device's default policy has them"
            " (wsuh demo --keep leaves the files in place)");
}

// Runs the steps in a fixed order, each building on the users and rules the earlier ones left. It
// returns early only when the bus or the library does not start; other mismatches are collected
// and decide the exit status at the end. The environment is local, so the library and the bus are
// shut down before run_demo removes the tree.
int walk_through(Walk &walk, const std::string &root, const std::string &scratch) {
  const Output &out = walk.out();

  walk.step(
      "Lay out the sample device and boot it",
      "The device tree stands for the camera's file system. The library's first start writes\n"
      "the current access policy from the device's default policy.");
  walk.command("init --device " + root);
  // This has to come before the Environment is put to use, since start_library reads the parameter
  // store from the tree laid out here. No force is needed, as the directory does not exist yet.
  walk.expect(run_init(out, root, false), kExitOk, "init");

  // Without a bus address ensure_bus starts a private bus, so the demo's user changes do not go to
  // a bus the caller already runs.
  Environment env(out, root, std::nullopt);
  walk.step("Start a private D-Bus, the user distribution service, and the library",
            "Every user change goes to the user distribution service before it is applied.\n"
            "The library starts as in the daemon: it loads the users file and the access policy.\n"
            "A new device has no users file until its first user is added (the library warned\n"
            "of it once, at the first start).");
  // The bus comes first, so the library's system bus already points at the private one when the
  // library starts. Either call prints its own failure.
  if (!env.ensure_bus() || !env.start_library()) return kExitFailed;
  walk.note("dbus-daemon (pid " + std::to_string(env.bus().bus_pid()) + ") listens at " +
            env.bus().address());
  walk.note("userdist-sim (pid " + std::to_string(env.bus().service_pid()) +
            ") owns com.zarn.UserDistribution on it");

  walk.step("A fresh device: no users, no root password",
            "The library then runs with access control off: every caller may run anything.");
  walk.command("check tds:SystemReboot --as Anonymous");
  // This has to run before the first user is added: it is allowed only because access control is
  // still off.
  walk.expect(run_check(env, "tds:SystemReboot", "Anonymous", std::nullopt), kExitOk,
              "check before users");

  // One user for each of the three levels that later steps check by name: alice, bob and carol
  // must keep these levels until the step that changes carol and deletes bob.
  std::vector<DemoUser> users;
  users.push_back({"alice", "Administrator", Secret(random_password())});
  users.push_back({"bob", "Operator", Secret(random_password())});
  users.push_back({"carol", "User", Secret(random_password())});
  walk.step(
      "Add one user of each level",
      "The library checks the request, hands it to the service, applies it; the daemon then\n"
      "persists it with wssecurity_uh_write_users_to_files. (The demo makes up the passwords.)");
  for (const auto &user : users) {
    // The log sink gets the password before the command that uses it, because the library's log
    // goes to the same standard output as the walk.
    add_log_secret(user.password.text());
    walk.command("user add " + user.name + " --level " + user.level + "    # password " +
                 std::string(kMask));
    walk.expect(run_user_add(env, user.name, user.level, user.password), kExitOk,
                "user add " + user.name);
  }
  walk.command("users");
  walk.expect(run_users(env), kExitOk, "users");

  walk.step("With users the access policy applies",
            "Each check sets the request's security record in the host stand-in and asks\n"
            "wssecurity_uh_allowed_access, as the daemon does for every request.");
  // Exactly one of `as` and `user` is set in a row, as run_check takes either a level or a user,
  // not both.
  struct Check {
    const char *operation;
    const char *as;
    const char *user;
    int expected;
  };
  // The rows come in pairs around a limit: ContinuousMove is refused to carol (User) and allowed
  // to bob (Operator), SystemReboot is refused to bob and allowed to alice (Administrator). A
  // refusal is the expected status there, so it is no surprise.
  const Check checks[] = {
      {"tds:GetSystemDateAndTime", "Anonymous", nullptr, kExitOk},
      {"trt:GetStreamUri", "Anonymous", nullptr, kExitRefused},
      {"trt:GetStreamUri", nullptr, "carol", kExitOk},
      {"tptz:ContinuousMove", nullptr, "carol", kExitRefused},
      {"tptz:ContinuousMove", nullptr, "bob", kExitOk},
      {"tds:SystemReboot", nullptr, "bob", kExitRefused},
      {"tds:SystemReboot", nullptr, "alice", kExitOk},
  };
  for (const auto &check : checks) {
    const std::string who =
        check.as != nullptr ? std::string("--as ") + check.as : std::string("--user ") + check.user;
    walk.command(std::string("check ") + check.operation + " " + who);
    // Both start empty and only the one the row names is filled. A null pointer must not reach
    // either of them, since they would build their text from it.
    std::optional<std::string_view> level;
    std::optional<std::string> user;
    if (check.as != nullptr) level = check.as;
    if (check.user != nullptr) user = check.user;
    walk.expect(run_check(env, check.operation, level, user), check.expected,
                std::string("check ") + check.operation);
  }

  walk.step("The URL policy",
            "Who may fetch the snapshot and stream URIs follows the rules of GetSnapshotUri\n"
            "and GetStreamUri.");
  walk.command("url-policy");
  walk.expect(run_url_policy(env), kExitOk, "url-policy");
  walk.command("policy show media    # the two rows behind it");
  // The two keys limit the output to the rules that the URL policy follows, out of the whole media
  // group.
  walk.expect(run_policy_show(env, "media", {"trt:GetSnapshotUri", "trt:GetStreamUri"}), kExitOk,
              "policy show");

  walk.step("Open snapshots to everyone with one uploaded rule", "");
  walk.command("policy set trt:GetSnapshotUri everyone");
  // This rule stays for the rest of the walk: the export holds it, the import brings it back, and
  // the check after the broken import relies on it.
  walk.expect(run_policy_set(env, "trt:GetSnapshotUri", "everyone"), kExitOk, "policy set");
  walk.command("check trt:GetSnapshotUri --as Anonymous");
  walk.expect(run_check(env, "trt:GetSnapshotUri", "Anonymous", std::nullopt), kExitOk,
              "anonymous snapshot");
  walk.command("url-policy");
  walk.expect(run_url_policy(env), kExitOk, "url-policy");

  const std::string exported = scratch + "/policy.txt";
  walk.step("Export the whole policy, edit it, import it",
            "The edit keeps streams to administrators, and names a newer PTZ operation (GeoMove)\n"
            "that this device's firmware does not have.");
  walk.command("policy export " + exported);
  walk.expect(run_policy_export(env, exported), kExitOk, "policy export");
  std::string text = read_text(exported);
  // The leading newline ties the match to the start of a line, so a longer key that ends in
  // GetStreamUri does not match. The search stops at the first such line.
  const auto at = text.find("\nGetStreamUri=e");
  walk.expect(at != std::string::npos, "the export holds GetStreamUri=e");
  // 15 is the length of the text searched for: the newline, the 12 letters of GetStreamUri, the
  // equals sign and the digit. Change the search text and this count together. Without a match the
  // text stays as exported, and the surprise is already recorded.
  if (at != std::string::npos) text.replace(at, 15, "\nGetStreamUri=8");
  // The newline in front puts the group header on a line of its own even if the export does not
  // end with one. The import is expected to succeed although the device does not have GeoMove.
  text += "\n[http://www.onvif.org/ver10/ptz/wsdl]\nGeoMove=c\n";
  write_text(exported, text);
  walk.note("(edited: GetStreamUri=8 in the media group, GeoMove=c in the PTZ group)");
  walk.command("policy import " + exported);
  walk.expect(run_policy_import(env, exported), kExitOk, "policy import");
  walk.command("url-policy");
  walk.expect(run_url_policy(env), kExitOk, "url-policy");

  const std::string broken = scratch + "/broken.txt";
  // The valid rule stands before the broken one on purpose: if the import applied rules one by
  // one, GetSnapshotUri=8 would already have shut anonymous callers out, and the check below would
  // be refused.
  write_text(broken,
             "[http://www.onvif.org/ver10/media/wsdl]\nGetSnapshotUri=8\nGetStreamUri=Operator\n");
  walk.step("A broken policy is refused whole",
            "GetStreamUri=Operator is a level name, no mask; GetSnapshotUri=8 in the same file\n"
            "does not go through either. (Beware: the library reads the leading hex digits, so\n"
            "\"everyone\" or \"all\" would pass, as e and a.)");
  walk.command("policy import " + broken);
  walk.expect(run_policy_import(env, broken), kExitFailed, "broken import");
  walk.command("check trt:GetSnapshotUri --as Anonymous    # still open");
  walk.expect(run_check(env, "trt:GetSnapshotUri", "Anonymous", std::nullopt), kExitOk,
              "policy unchanged");

  walk.step("The errors users meet", "Each is the library's result code, and nothing changes.");
  // The same password serves for the attempt to add alice again. Both requests are expected to
  // fail, so it is stored for no user.
  const Secret dave(random_password());
  add_log_secret(dave.text());
  walk.command("user add dave --level Anonymous");
  walk.expect(run_user_add(env, "dave", "Anonymous", dave), kExitFailed, "anonymous user");
  const Secret long_password(std::string(65, 'x'));
  add_log_secret(long_password.text());
  walk.command("user add erin --level Operator    # a password of 65 bytes");
  walk.expect(run_user_add(env, "erin", "Operator", long_password), kExitFailed, "long password");
  walk.command("user add alice --level User");
  // This fails only because alice was added earlier. Her level must stay Administrator, not the
  // User asked for here.
  walk.expect(run_user_add(env, "alice", "User", dave), kExitFailed, "name clash");
  walk.command("user delete mallory");
  walk.expect(run_user_delete(env, {"mallory"}), kExitFailed, "unknown user");

  walk.step("Change a level, delete a user", "");
  walk.command("user set carol --level Operator --keep-password");
  // The null password keeps the stored one. Only the level changes, which turns carol's earlier
  // refusal of ContinuousMove into the permission checked below.
  walk.expect(run_user_set(env, "carol", "Operator", nullptr), kExitOk, "user set");
  walk.command("user delete bob");
  walk.expect(run_user_delete(env, {"bob"}), kExitOk, "user delete");
  walk.command("users");
  walk.expect(run_users(env), kExitOk, "users");
  walk.command("check tptz:ContinuousMove --user carol    # now an operator");
  walk.expect(run_check(env, "tptz:ContinuousMove", std::nullopt, std::string("carol")), kExitOk,
              "carol moves");
  walk.command("url-policy");
  walk.expect(run_url_policy(env), kExitOk, "url-policy");

  walk.step("What the host and the service were told", "");
  // Joined with a comma before each action but the first; with no calls recorded the text stays
  // empty and the note ends after its colon.
  std::string actions;
  for (const auto &call : host_standin::digest_calls())
    actions += (actions.empty() ? "" : ", ") + call.action;
  walk.note("wsd_digest, once per persisted change: " + actions);
  walk.note("wsd_rtsp_read_config, once per URL policy written: " +
            std::to_string(host_standin::rtsp_read_config_calls()) + " times");
  walk.note("userdist-sim received:");
  // Read while the environment still lives, as its destructor stops the service.
  std::istringstream service_lines(env.bus().service_log());
  for (std::string line; std::getline(service_lines, line);) walk.note("  " + line);

  walk.step("The device files now", "");
  show_file(walk, "users file, passwords masked", env.path(DevicePath::users_file), true);
  show_file(walk, "URL policy", env.path(DevicePath::url_policy), false);
  show_file(walk, "parameter store", env.parameters_path(), false);
  show_policy_summary(walk, env.path(DevicePath::current_policy),
                      env.path(DevicePath::default_policy));
  // The walk succeeds only if no step recorded a surprise, so one wrong status anywhere fails the
  // whole demo.
  return walk.surprises().empty() ? kExitOk : kExitFailed;
}

}  // namespace

int run_demo(const Output &, const DemoOptions &options) {
  // Failures are part of the walk: they go to standard output with the rest.
  const Output out(false, stdout);
  // Set before the library starts, so its messages appear between the steps that cause them,
  // marked by the prefix.
  redirect_log(stdout, "wsuh: library: ");
  GUniquePtr<gchar> scratch(g_dir_make_tmp("wsuh-demo-XXXXXX", nullptr));
  if (!scratch) return out.failure("demo", "cannot make a temporary directory");
  // The tree gets a subdirectory that does not exist yet, and the exported and broken policy files
  // lie beside it. In the tree itself they would mix with the device's files.
  const std::string root = std::string(scratch.get()) + "/device";

  printf_stdout("wsuh demo: the WS-Security user handler on a fresh sample device.\n");
  printf_stdout("Every step shows the wsuh command that does it and what it printed.\n");
  Walk walk(out);
  const int result = walk_through(walk, root, scratch.get());
  // The passwords must stay known to the log until walk_through has returned, because the
  // library's cleanup runs as it returns and may still log.
  forget_log_secrets();

  printf_stdout("\n");
  if (options.keep) {
    printf_stdout("The demo's device tree stays in %s (wsuh --device %s users).\n", root.c_str(),
                root.c_str());
  } else {
    std::error_code ignored;
    // The error_code form does not throw, and a directory that cannot be removed does not change
    // the demo's result.
    std::filesystem::remove_all(scratch.get(), ignored);
  }
  if (result == kExitOk) {
    printf_stdout(
        "Demo done: every step went as expected. The private bus and service are stopped.\n");
    return kExitOk;
  }
  printf_stdout("Demo done, but not every step went as expected:\n");
  for (const auto &surprise : walk.surprises()) printf_stdout("  %s\n", surprise.c_str());
  return kExitFailed;
}

}  // namespace wsuh::sandbox
