// SPDX-License-Identifier: MIT
// The READMEs' sessions as a reader types them: every console block of README.md that
// works on the device /tmp/cam, and the development package's README session (lines
// "  $ COMMAND", its output indented below), command by command in one fresh tree, with
// the built wsuh on the path and the example daemon built against a staged install of
// this build (the development package's examples directory a copy of examples/). What
// each command prints must be what the README shows under it ("..." stands for any
// lines); the library's own messages on standard error are left out, as both say.
#include <gtest/gtest.h>

#include <glib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace wsuh::test {
namespace {

constexpr char kDevice[] = "/tmp/cam";
constexpr char kInstalledExamples[] = "/usr/share/doc/libwssecurity-uh-dev/examples";

struct Command {
  std::string text;                 // after "$ "
  std::vector<std::string> output;  // the lines the README shows under it
};

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The commands of the console blocks that name the device, in the README's order.
std::vector<Command> readme_commands(const std::string &readme) {
  std::vector<Command> commands;
  std::vector<std::string> block;
  bool in_console = false;
  std::ifstream in(readme);
  for (std::string line; std::getline(in, line);) {
    if (!in_console) {
      in_console = line == "```console";
      block.clear();
      continue;
    }
    if (line.rfind("```", 0) != 0) {
      block.push_back(line);
      continue;
    }
    in_console = false;
    bool on_device = false;
    for (const std::string &entry : block) on_device = on_device || entry.find(kDevice) != std::string::npos;
    if (!on_device) continue;
    for (const std::string &entry : block) {
      if (entry.rfind("$ ", 0) == 0)
        commands.push_back({entry.substr(2), {}});
      else if (!commands.empty())
        commands.back().output.push_back(entry);
    }
  }
  return commands;
}

// The development package's README session: its indented lines from the first "  $ ".
std::vector<Command> dev_readme_commands(const std::string &readme) {
  std::vector<Command> commands;
  std::ifstream in(readme);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("  $ ", 0) == 0)
      commands.push_back({line.substr(4), {}});
    else if (!commands.empty() && line.rfind("  ", 0) == 0 && commands.back().output.size() < 64)
      commands.back().output.push_back(line.substr(2));
    else if (!commands.empty() && !line.empty() && line.rfind("  ", 0) != 0)
      break;
  }
  return commands;
}

// Does `actual` read as `expected`, where a line "..." stands for any lines?
bool matches(const std::vector<std::string> &expected, std::size_t e, const std::vector<std::string> &actual,
             std::size_t a) {
  if (e == expected.size()) return a == actual.size();
  if (expected[e] == "...") {
    for (std::size_t skip = a; skip <= actual.size(); ++skip)
      if (matches(expected, e + 1, actual, skip)) return true;
    return false;
  }
  return a < actual.size() && expected[e] == actual[a] && matches(expected, e + 1, actual, a + 1);
}

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines) text += "  " + line + "\n";
  return text;
}

class Readme : public testing::Test {
 protected:
  Readme() {
    gchar *dir = g_dir_make_tmp("wsuh-readme-XXXXXX", nullptr);
    work_ = dir != nullptr ? dir : "";
    g_free(dir);
  }
  ~Readme() override {
    std::error_code ignored;
    if (!work_.empty()) std::filesystem::remove_all(work_, ignored);
  }

  // Runs `command` with sh in the work directory, the reader's environment around it.
  int run(const std::string &command, std::string &out, std::string &err) const {
    const std::string kit = work_ + "/kit/" WSUH_LIBDIR;
    gchar **environment = g_get_environ();
    const gchar *path = g_environ_getenv(environment, "PATH");
    environment = g_environ_setenv(environment, "PATH",
                                   (std::string(WSUH_COMMAND_DIR) + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(),
                                   TRUE);
    environment = g_environ_setenv(environment, "PKG_CONFIG_PATH", (kit + "/pkgconfig").c_str(), TRUE);
    environment = g_environ_setenv(environment, "LD_LIBRARY_PATH", kit.c_str(), TRUE);
    environment = g_environ_setenv(environment, "CMAKE_PREFIX_PATH", (work_ + "/kit").c_str(), TRUE);
    environment = g_environ_setenv(environment, "XDG_STATE_HOME", (work_ + "/state").c_str(), TRUE);
    const gchar *argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    gchar *out_text = nullptr;
    gchar *err_text = nullptr;
    gint status = -1;
    GError *error = nullptr;
    const gboolean spawned = g_spawn_sync(work_.c_str(), const_cast<gchar **>(argv), environment,
                                          G_SPAWN_DEFAULT, nullptr, nullptr, &out_text, &err_text, &status, &error);
    g_strfreev(environment);
    if (!spawned) {
      err = error->message;
      g_error_free(error);
      return -1;
    }
    out = out_text;
    err = err_text;
    g_free(out_text);
    g_free(err_text);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Runs the commands one after the other, each held to the lines shown under it; `paths`
  // maps a path the session names to where it lies here.
  void expect_session(const std::vector<Command> &commands,
                      const std::vector<std::pair<std::string, std::string>> &paths) {
    std::string out, err;
    ASSERT_EQ(run("'" WSUH_CMAKE "' --install '" WSUH_BUILD_DIR "' --prefix '" + work_ + "/kit'", out, err), 0)
        << out << err;
    // GLib's own form of a message: "(process:42): WARNING **: ..." or "** (process:42): ...".
    const std::regex glib_message(R"(^(\*\* )?\([^)]*:[0-9]+\): .*)");
    for (const Command &command : commands) {
      std::string text = command.text;
      for (const auto &[shown, here] : paths) text = replaced(text, shown, here);
      const int status = run(text, out, err);
      if (status == 77 && command.text.find("on-device.sh") != std::string::npos)
        GTEST_SKIP() << "examples/on-device.sh found no private mount namespace: " << err;
      for (const auto &[shown, here] : paths) {
        out = replaced(out, here, shown);
        err = replaced(err, here, shown);
      }
      std::vector<std::string> shown = lines_of(out);
      for (const std::string &line : lines_of(err)) {
        if (line.empty() || line.rfind("wsuh: library: ", 0) == 0 || std::regex_match(line, glib_message)) continue;
        shown.push_back(line);
      }
      EXPECT_TRUE(matches(command.output, 0, shown, 0))
          << "$ " << command.text << "\n(exit status " << status << ")\nThe README shows:\n"
          << joined(command.output) << "It printed:\n" << joined(shown);
    }
  }

  std::string work_;
};

TEST_F(Readme, TheSessionsOnTheDeviceGiveTheOutputShown) {
  ASSERT_FALSE(work_.empty());
  const std::vector<Command> commands = readme_commands(WSUH_SOURCE_DIR "/README.md");
  ASSERT_GE(commands.size(), 10u) << "the README's sessions on " << kDevice << " are gone";
  std::filesystem::create_symlink(WSUH_SOURCE_DIR "/examples", work_ + "/examples");
  expect_session(commands, {{kDevice, work_ + "/cam"}});
}

// The development package's README, as a reader of the installed package follows it.
TEST_F(Readme, TheDevelopmentPackagesSessionGivesTheOutputShown) {
  ASSERT_FALSE(work_.empty());
  const std::vector<Command> commands = dev_readme_commands(WSUH_SOURCE_DIR "/docs/dev-package/README");
  ASSERT_GE(commands.size(), 4u) << "the development package's README session is gone";
  // Its examples directory, as the package installs it (debian/libwssecurity-uh-dev.examples).
  const std::string examples = work_ + "/doc-examples";
  std::filesystem::create_directory(examples);
  for (const char *file : {"daemon.c", "CMakeLists.txt", "on-device.sh"})
    std::filesystem::copy_file(std::string(WSUH_SOURCE_DIR "/examples/") + file, examples + "/" + file);
  expect_session(commands, {{kInstalledExamples, examples}, {kDevice, work_ + "/cam"}});
}

}  // namespace
}  // namespace wsuh::test
