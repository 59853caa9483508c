// SPDX-License-Identifier: MIT
// wsuh: the device sandbox. Plays the web-services daemon on a device tree.
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <glib.h>

#include "common/glib_owners.h"
#include "tools/wsuh/commands.h"
#include "tools/wsuh/device.h"
#include "tools/wsuh/device_lock.h"
#include "tools/wsuh/help.h"
#include "tools/wsuh/log_sink.h"

namespace wsuh::sandbox {
namespace {

struct Option {
  const char *name;  // without its dashes
  char short_name;
  bool takes_value;
};

constexpr Option kOptions[] = {
    {"device", 0, true},          {"bus", 0, true},    {"json", 0, false},
    {"help", 'h', false},         {"force", 0, false}, {"level", 0, true},
    {"password-stdin", 0, false}, {"keep-password", 0, false}, {"as", 0, true},
    {"user", 0, true},            {"keep", 0, false},  {"version", 0, false},
};

// Accepted with every command name in the table. --version is left out, so together with a command
// it is refused as an option the command does not take.
const std::set<std::string_view> kEveryCommand = {"--device", "--bus", "--json", "--help"};

struct CommandLine {
  std::vector<std::string> words;  // the command, its subcommand and its arguments
  std::map<std::string, std::string> options;
  bool has(const std::string &name) const { return options.count(name) != 0; }
  std::optional<std::string> value(const std::string &name) const {
    const auto found = options.find(name);
    if (found == options.end()) return std::nullopt;
    return found->second;
  }
};

// Every option through one callback, under its long name: the last of a repeated one counts.
gboolean record_option(const gchar *name, const gchar *value, gpointer data, GError **) {
  auto &line = *static_cast<CommandLine *>(data);
  std::string key = name;
  if (key.size() == 2)
    for (const auto &option : kOptions)
      if (option.short_name == key[1]) key = std::string("--") + option.name;
  line.options[key] = value != nullptr ? value : "";
  return TRUE;
}

// GOption takes "--json=1" for --json; a flag given a value is a wrong command line.
bool flags_take_no_value(int argc, char **argv, std::string &error) {
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    const std::string_view arg = argv[i];
    const auto equals = arg.find('=');
    if (!arg.starts_with("--") || equals == std::string_view::npos) continue;
    for (const auto &option : kOptions)
      if (!option.takes_value && arg.substr(2, equals - 2) == option.name) {
        error = std::string(arg.substr(0, equals)) + " takes no value";
        return false;
      }
  }
  return true;
}

// Options anywhere among the words, "--name value" or "--name=value", "--" ending them;
// values and words as the bytes they are (names and paths need not be UTF-8).
bool parse(int argc, char **argv, CommandLine &line, std::string &error) {
  if (!flags_take_no_value(argc, argv, error)) return false;
  std::vector<GOptionEntry> entries;
  for (const auto &option : kOptions)
    entries.push_back({option.name, option.short_name,
                       option.takes_value ? G_OPTION_FLAG_FILENAME : G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK,
                       reinterpret_cast<gpointer>(record_option), nullptr, nullptr});
  gchar **words = nullptr;
  entries.push_back({G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &words, nullptr, nullptr});
  entries.push_back({});
  GUniquePtr<GOptionContext> context(g_option_context_new(nullptr));
  g_option_context_set_help_enabled(context.get(), FALSE);
  GOptionGroup *group = g_option_group_new("wsuh", "", "", &line, nullptr);
  g_option_group_add_entries(group, entries.data());
  g_option_context_set_main_group(context.get(), group);
  // GOption moves the words about in its argv: an array of its own, over main's texts.
  std::vector<gchar *> arguments(argv, argv + argc);
  arguments.push_back(nullptr);
  gchar **parsed = arguments.data();
  int count = argc;
  GUniquePtr<GError> failure;
  const bool ok = g_option_context_parse(context.get(), &count, &parsed, out(failure)) != FALSE;
  for (gchar **word = words; word != nullptr && *word != nullptr; ++word) line.words.emplace_back(*word);
  g_strfreev(words);
  if (ok) return true;
  // GLib's wording, as the command's other messages begin: in lower case.
  error = failure->message;
  if (!error.empty()) error[0] = g_ascii_tolower(error[0]);
  return false;
}

// The command's name ("user add") and how many words it takes.
std::string command_name(const CommandLine &line) {
  if (line.words.empty()) return "";
  const std::string &first = line.words[0];
  // Only user and policy have subcommands. Alone, either one comes back as a single word, which
  // matches no table entry and leads to the "needs a subcommand" message.
  if ((first == "user" || first == "policy") && line.words.size() > 1)
    return first + " " + line.words[1];
  return first;
}

struct CommandSpec {
  std::string_view name;
  std::size_t min_args;
  std::size_t max_args;  // SIZE_MAX: any number
  std::set<std::string_view> options;
};

// Each name here needs a matching branch in run. The options are those the command takes beyond
// kEveryCommand.
const std::vector<CommandSpec> &commands() {
  static const std::vector<CommandSpec> specs = {
      {"init", 0, 0, {"--force"}},
      {"users", 0, 0, {}},
      {"user add", 1, 1, {"--level", "--password-stdin"}},
      {"user set", 1, 1, {"--level", "--password-stdin", "--keep-password"}},
      {"user delete", 1, SIZE_MAX, {}},
      {"policy show", 0, 1, {}},
      {"policy export", 1, 1, {}},
      {"policy import", 1, 1, {}},
      {"policy set", 2, 2, {}},
      {"check", 1, 1, {"--as", "--user"}},
      {"url-policy", 0, 0, {}},
      {"demo", 0, 0, {"--keep"}},
      {"help", 0, 2, {}},
  };
  return specs;
}

// Commands that only read the tree run beside each other and beside a daemon on it.
tree_lock::Access tree_access(std::string_view command) {
  for (const std::string_view reader : {"users", "policy show", "policy export", "check"})
    if (command == reader) return tree_lock::Access::read;
  return tree_lock::Access::change;
}

int print_help(std::string_view text) {
  print_stdout(text);
  return kExitOk;
}

// Whether `root` holds the device tree the command runs on; the default one (not named
// with --device) is laid out on first use.
bool device_ready(const Output &out, const std::string &root, bool named) {
  if (holds_device_tree(root)) return true;
  // A tree named by the user is not created here, so a mistyped path ends in an error instead of a
  // new sample device.
  if (named) {
    (void)out.failure("device",
                      root + " holds no device tree: lay one out with wsuh init --device " + root);
    return false;
  }
  const Layout layout = lay_out_device(root, false);
  if (!layout.ok) {
    (void)out.failure("device", layout.error);
    return false;
  }
  (void)std::fprintf(stderr, "wsuh: laid out the sample device in %s (first use)\n", root.c_str());
  return true;
}

// Sets exit_code only when it returns false; the caller then returns that code unchanged, since
// the failure has been reported already.
bool get_password(const Output &out, const CommandLine &line, const std::string &name,
                  Secret &password, int &exit_code) {
  std::string error;
  const bool read = line.has("--password-stdin")
                        ? read_password_stdin(password, error)
                        : prompt_password("Password for " + name + ": ", true, password, error);
  if (!read) exit_code = out.failure("password", error);
  return read;
}

int run(const Output &out, const CommandLine &line, const CommandSpec &spec) {
  const std::vector<std::string> args(
      line.words.begin() + (spec.name.find(' ') != std::string_view::npos ? 2 : 1),
      line.words.end());
  if (spec.name == "help") {
    if (args.empty()) return print_help(general_help());
    std::string topic = args[0];
    if (args.size() > 1) topic += " " + args[1];
    const auto text = command_help(topic);
    if (text.empty()) return out.usage_failure("no help on '" + topic + "'");
    return print_help(text);
  }
  if (spec.name == "demo") return run_demo(out, DemoOptions{line.has("--keep")});
  int refused = kExitOk;
  const auto wait_seconds = lock_wait_seconds(out, refused);
  if (!wait_seconds) return refused;
  // Held until the command ends, its library cleanup included.
  DeviceLock lock;
  // Named once, so that the lock is always the one of the tree the command works on.
  const bool named = line.has("--device");
  const std::string root = line.value("--device").value_or(default_device_root());
  const bool lays_out = spec.name == "init" || !named;
  // A directory the command will not lay out gets no lock file either.
  if (lays_out && (spec.name == "init" || !holds_device_tree(root))) {
    const std::string refusal = layout_refusal(root, spec.name == "init" && line.has("--force"));
    if (!refusal.empty()) return out.failure(spec.name == "init" ? "init" : "device", refusal);
  }
  if (!lock.take(out, root, tree_access(spec.name), lays_out, *wait_seconds)) return kExitFailed;
  if (spec.name == "init") return run_init(out, root, line.has("--force"));

  if (!device_ready(out, root, named)) return kExitFailed;
  Environment env(out, root, line.value("--bus"));

  if (spec.name == "users") return run_users(env);
  if (spec.name == "user add") {
    const auto level = line.value("--level");
    if (!level)
      return out.usage_failure("user add needs --level Administrator|Operator|User", "user");
    Secret password;
    int exit_code = kExitOk;
    if (!get_password(out, line, args[0], password, exit_code)) return exit_code;
    return run_user_add(env, args[0], *level, password);
  }
  if (spec.name == "user set") {
    if (line.has("--keep-password") && line.has("--password-stdin"))
      return out.usage_failure("--keep-password and --password-stdin exclude each other", "user");
    const auto level = line.value("--level");
    std::optional<std::string_view> level_view;
    if (level) level_view = *level;
    if (line.has("--keep-password")) return run_user_set(env, args[0], level_view, nullptr);
    Secret password;
    int exit_code = kExitOk;
    if (!get_password(out, line, args[0], password, exit_code)) return exit_code;
    return run_user_set(env, args[0], level_view, &password);
  }
  if (spec.name == "user delete") return run_user_delete(env, args);
  if (spec.name == "policy show") {
    std::optional<std::string_view> service;
    if (!args.empty()) service = args[0];
    return run_policy_show(env, service);
  }
  if (spec.name == "policy export") return run_policy_export(env, args[0]);
  if (spec.name == "policy import") return run_policy_import(env, args[0]);
  if (spec.name == "policy set") return run_policy_set(env, args[0], args[1]);
  if (spec.name == "check") {
    const auto level = line.value("--as");
    const auto user = line.value("--user");
    if (level.has_value() == user.has_value())
      return out.usage_failure("check needs either --as LEVEL or --user NAME", "check");
    std::optional<std::string_view> level_view;
    if (level) level_view = *level;
    return run_check(env, args[0], level_view, user);
  }
  return run_url_policy(env);
}

int main_with(int argc, char **argv) {
  install_log_sink();
  CommandLine line;
  std::string error;
  const bool parsed = parse(argc, argv, line, error);
  const Output out(line.has("--json"));
  if (!parsed) return out.usage_failure(error);

  const std::string name = command_name(line);
  if (line.has("--version") && name.empty()) {
    print_stdout("wsuh " WSUH_VERSION "\n");
    return kExitOk;
  }
  if (name.empty()) {
    if (line.has("--help")) return print_help(general_help());
    return out.usage_failure("no command given");
  }
  // Every command and subcommand answers --help with its help, whatever else the line holds.
  if (line.has("--help"))
    if (const auto text = command_help(name); !text.empty()) return print_help(text);
  const CommandSpec *spec = nullptr;
  for (const auto &candidate : commands())
    if (candidate.name == name) spec = &candidate;
  if (spec == nullptr) {
    const std::string &first = line.words[0];
    if (name == "user" || name == "policy")
      return out.usage_failure(name + " needs a subcommand", name);
    if (first == "user" || first == "policy")
      return out.usage_failure(first + " has no subcommand '" + line.words[1] + "'", first);
    return out.usage_failure("unknown command '" + line.words[0] + "'");
  }
  if (line.has("--help")) return print_help(general_help());
  for (const auto &[option, value] : line.options)
    if (kEveryCommand.count(option) == 0 && spec->options.count(option) == 0)
      return out.usage_failure(std::string(spec->name) + " takes no option " + option, spec->name);
  const std::size_t words = spec->name.find(' ') != std::string_view::npos ? 2 : 1;
  const std::size_t count = line.words.size() - words;
  if (count < spec->min_args || count > spec->max_args)
    return out.usage_failure("wrong number of arguments for " + std::string(spec->name),
                             spec->name);
  if (spec->name == "demo" && out.json())
    return out.usage_failure("demo is a walk for people and has no --json form");
  return run(out, line, *spec);
}

}  // namespace
}  // namespace wsuh::sandbox

int main(int argc, char **argv) {
  const int status = wsuh::sandbox::main_with(argc, argv);
  wsuh::sandbox::forget_log_secrets();
  // Has to be last: it closes standard output, and only then is it known whether everything
  // written got there.
  return wsuh::sandbox::finish_stdout(status);
}
