// SPDX-License-Identifier: MIT
// The host's command line: what it takes, what it refuses, and the caps it derives from
// the descriptor limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <wsuh_sample_host.h>

#include "tools/onvif-host/settings.h"

namespace wsuh::onvif {
namespace {

// Parses `arguments` after the program's name; the error's message, or "" for none.
std::string parse(std::vector<std::string> arguments, Settings &settings) {
  // The vector is taken by value, so the program's name can go in front without touching the
  // caller's list. The options then start at index 1, as in the argv that main receives.
  arguments.insert(arguments.begin(), "onvif-host");
  std::vector<char *> argv;
  // Each pointer leads into a string's own buffer, so the vector must not grow or change once this
  // loop has run. The closing null pointer is left out of the count passed on: two arguments make
  // four entries and a count of 3.
  for (std::string &argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  GError *error = nullptr;
  const gboolean parsed = parse_settings(static_cast<int>(argv.size() - 1), argv.data(), settings, &error);
  const std::string message = error != nullptr ? error->message : "";
  g_clear_error(&error);
  // An empty result has to mean success and nothing else, so a refusal that left no message comes
  // back as "refused".
  return parsed ? "" : message.empty() ? "refused" : message;
}

TEST(Settings, TakeTheAlgorithmsTimeoutsAndCapsThatMakeSense) {
  // One connection past what the descriptor limit leaves once the reserve is taken off, worked out
  // at run time because the limit belongs to the process. Were the limit 1024 and the reserve 24,
  // this would be 1001.
  const std::string too_many = std::to_string(descriptor_limit() - kReservedDescriptors + 1);
  struct Case {
    std::vector<std::string> arguments;
    bool taken;
  };
  // Bounds come in pairs, the last value taken and the first refused: 20 and 21 seconds for both
  // timeouts, 67108864 and 67108865 for the nonce cache. Zero is taken for the connection caps,
  // the threads and the nonce cache, but refused for the timeouts and the request count. One
  // repeated or unknown algorithm is enough to refuse the whole list.
  const Case cases[] = {
      {{}, true},
      {{"--digest-algorithms", "MD5"}, true},
      {{"--digest-algorithms", "md5, sha-256"}, true},
      {{"--digest-algorithms", "MD5,MD5"}, false},
      {{"--digest-algorithms", "SHA-512-256"}, false},
      {{"--digest-algorithms", ""}, false},
      {{"--head-timeout", "20"}, true},
      {{"--head-timeout", "21"}, false},
      {{"--head-timeout", "0"}, false},
      {{"--max-connections", "8", "--max-peer-connections", "2"}, true},
      {{"--max-connections", too_many}, false},
      {{"--max-connections", "0", "--max-peer-connections", "0"}, true},
      {{"--threads", "0"}, true},
      {{"--threads", "4"}, true},
      {{"--threads", "-1"}, false},
      {{"--idle-timeout", "20"}, true},
      {{"--idle-timeout", "21"}, false},
      {{"--idle-timeout", "0"}, false},
      {{"--nonce-cache", "0"}, true},
      {{"--nonce-cache", "67108864"}, true},
      {{"--nonce-cache", "67108865"}, false},
      {{"--max-requests", "1"}, true},
      {{"--max-requests", "0"}, false},
      {{"--address", "10.0.0.1"}, false},
  };
  for (const Case &c : cases) {
    std::string line;
    for (const std::string &argument : c.arguments) line += argument + " ";
    SCOPED_TRACE(line);
    // Fresh for each case, so that nothing an earlier command line set can decide a later one.
    Settings settings;
    EXPECT_EQ(parse(c.arguments, settings).empty(), c.taken);
  }
  // Being taken is not enough: the list must also come out in one spelling. "md5, sha-256" loses
  // its space and gains capitals, in the order given, while the parameters file keeps its default
  // because no option names it.
  Settings settings;
  ASSERT_EQ(parse({"--digest-algorithms", "md5, sha-256", "--device", "/cam"}, settings), "");
  EXPECT_EQ(settings.digest_algorithms, (std::vector<std::string>{"MD5", "SHA-256"}));
  EXPECT_EQ(settings.parameters, WSUH_SAMPLE_HOST_PARAMETERS_FILE) << "the tree's, in its namespace";
}

TEST(Settings, CapTheConnectionsUnderTheDescriptorLimit) {
  Settings settings;
  const guint limit = descriptor_limit();
  const guint total = max_connections(settings);
  EXPECT_EQ(total, std::clamp(limit - kReservedDescriptors, 1u, kMostConnections));
  // One address gets a quarter of the total, rounded down but never below one: a total of 10 gives
  // 2, and a total of 3 gives 1 rather than 0, which would shut every client out.
  EXPECT_EQ(max_peer_connections(settings), std::max(1u, total / 4));
  settings.max_connections = 8;
  settings.max_peer_connections = 100;
  EXPECT_EQ(max_peer_connections(settings), 8u) << "no more for one address than for all";
}

TEST(Settings, ZeroMeansTheDefaultCapsAndThreads) {
  Settings settings;
  // Set by hand rather than left to the initial values, since a zero can also come from the
  // command line, where it is accepted.
  settings.max_connections = settings.max_peer_connections = settings.threads = 0;
  EXPECT_EQ(max_connections(settings), std::clamp(descriptor_limit() - kReservedDescriptors, 1u, kMostConnections));
  EXPECT_EQ(worker_threads(settings), std::max(1u, g_get_num_processors()));
}

// A user's share of the replay cache holds the whole window at what every worker can
// serve, up to the bound; a share the command line gives is kept.
TEST(Settings, TheDefaultNonceShareHoldsTheWindowAtEveryWorkersRate) {
  struct Case {
    guint threads;
    gint64 window, ahead;
    guint given, share;
  };
  // The share is 50000 uses a second for each thread, over the window and the time allowed ahead
  // together. One thread over 300 + 30 s needs 16,500,000 and four need 66,000,000, both kept as
  // they are; five would need 82,500,000 and get the bound. In the last row the given 1000 wins
  // over anything computed.
  const Case cases[] = {
      {1, 300, 30, 0, 50000u * 330},
      {2, 300, 30, 0, 2 * 50000u * 330},
      {4, 300, 30, 0, 4 * 50000u * 330},
      {5, 300, 30, 0, kMostNonceCacheSize},
      {1, 60, 0, 0, 50000u * 60},
      {4, 300, 30, 1000, 1000},
  };
  for (const Case &c : cases) {
    Settings settings;
    settings.threads = c.threads;
    settings.created_window_seconds = c.window;
    settings.created_ahead_seconds = c.ahead;
    settings.nonce_cache_size = c.given;
    EXPECT_EQ(nonce_share(settings), c.share) << c.threads << " threads, " << c.window << " s";
  }
}

// The long option names in a text: "--name" where an option is introduced.
std::set<std::string> option_names(const std::string &text, const std::regex &introduced) {
  // A set, so that order and repeats don't matter when the manual page is compared with the help.
  // At most one name is taken from a line, the first that the expression introduces.
  std::set<std::string> names;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    // The match refers into the line, so the name is copied into the set before the next line is
    // read. Group 1 holds the long name alone, without the short option before it.
    if (std::regex_search(line, match, introduced)) names.insert(match[1]);
  }
  return names;
}

TEST(Settings, TheManualPageNamesEveryOptionOfTheHelpAndNoOther) {
  std::ifstream page(WSUH_MAN_PAGE);
  std::stringstream text;
  text << page.rdbuf();
  // "*-d*, *--device*=_DIR_" or "*--parameters*=_FILE_" at the start of a line.
  const auto documented = option_names(text.str(), std::regex(R"(^(?:\*-[a-z]\*, )?\*(--[a-z-]+)\*)"));
  // "  -d, --device=DIR" or "  --parameters=FILE" in --help.
  const auto offered = option_names(settings_help(), std::regex(R"(^  (?:-[a-z], )?(--[a-z-]+))"));
  // Two empty sets would compare equal, so the help must yield some names first. A page that can't
  // be read then fails the comparison below, as it documents nothing.
  EXPECT_FALSE(offered.empty());
  EXPECT_EQ(documented, offered);
}

}  // namespace
}  // namespace wsuh::onvif
