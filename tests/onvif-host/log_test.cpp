// SPDX-License-Identifier: MIT
// What the host's log costs and shows: a client's text cut short and escaped to printable
// ASCII, lines written as they are, and refusals summarised.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/onvif-host/host_client.h"
#include "tests/onvif-host/soap_requests.h"
#include "tests/onvif-host/users_file_text.h"
#include "tests/support/device_tree.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tools/onvif-host/log_text.h"
#include "tools/onvif-host/log_writer.h"
#include "tools/onvif-host/refusal_log.h"

namespace wsuh::onvif {
namespace {

TEST(Printable, ShowsPrintableAsciiAndEscapesEveryOtherByteOfTheFirst64) {
  struct Case {
    std::string text, logged;
  };
  const Case cases[] = {
      {"alice", "alice"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"back\\slash", "back\\\\slash"},
      {"\x7f", "\\x7f"},
      // Non-ASCII, so no charset conversion has any work, and no character can turn the
      // line around or end it.
      {"p\xC3\xA4ss", "p\\xc3\\xa4ss"},
      {"\xE2\x80\xAE evil", "\\xe2\\x80\\xae evil"},
      {"\xE2\x80\xA8 line separator", "\\xe2\\x80\\xa8 line separator"},
      {"\xFF\xFE not UTF-8", "\\xff\\xfe not UTF-8"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::string(64, 'a') + "...(65 bytes)"},
      {std::string(32000, '\xe9'), [] {
         // Each byte 0xE9 becomes four characters, so the 64 bytes shown give 256 characters
         // before the note of the full length.
         std::string escaped;
         for (int i = 0; i < 64; ++i) escaped += "\\xe9";
         return escaped + "...(32000 bytes)";
       }()},
  };
  for (const Case &c : cases) EXPECT_EQ(printable(c.text), c.logged) << c.logged;
}

TEST(LogLine, NamesItsSourceAndLevelAndKeepsItsBytesButNotItsControls) {
  struct Case {
    GLogLevelFlags level;
    const char *domain;
    std::string text, ends;
  };
  const Case cases[] = {
      {G_LOG_LEVEL_MESSAGE, "onvif-host", "GetUsers as admin: 200",
       " onvif-host message: GetUsers as admin: 200\n"},
      {G_LOG_LEVEL_WARNING, nullptr, "Failed to read \xE2\x80\x9C/etc\xE2\x80\x9D",
       " library warning: Failed to read \xE2\x80\x9C/etc\xE2\x80\x9D\n"},
      {G_LOG_LEVEL_MESSAGE, "onvif-host", "one\nforged\x1b[0m line",
       " onvif-host message: one\\x0aforged\\x1b[0m line\n"},
  };
  // What stands before the expected end of a line is not checked, only that there is room for it.
  // A newline inside the text comes out as \x0a, so the one real newline is the last character and
  // a text cannot start a line of its own.
  for (const Case &c : cases) {
    const std::string line = log_line(c.level, c.domain, c.text);
    ASSERT_GE(line.size(), c.ends.size());
    EXPECT_EQ(line.substr(line.size() - c.ends.size()), c.ends);
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

// Each test gets a fresh log and capture. The capture is declared first, so it exists before the
// log and outlives it.
class RefusalLogTest : public testing::Test {
 protected:
  // The time is an offset in microseconds from kStart, and the text is built from kind and peer so
  // that a test can foretell each line.
  void refuse(const char *peer, const char *kind, gint64 at) {
    log_.refused(peer, kind, std::string(kind) + " from " + peer, kStart + at);
  }
  static constexpr gint64 kStart = 1000 * G_TIME_SPAN_SECOND;
  static constexpr gint64 kMs = G_TIME_SPAN_MILLISECOND;
  test::LogCapture lines_{"onvif-host"};
  RefusalLog log_;
};

TEST_F(RefusalLogTest, LogsAFewOfAKindFromAPeerEachSecondAndThenTheirCount) {
  // The refusals come 500 microseconds apart, the last at 499.5 ms, so all 1000 fall in one
  // second. Five are logged and 995 counted, so the 995 expected below goes with a kLinesPerSecond
  // of 5.
  for (int i = 0; i < 1000; ++i) refuse("10.0.0.1", "wrong password", i * kMs / 2);  // in 0.5 s
  refuse("10.0.0.2", "wrong password", 600 * kMs);
  refuse("10.0.0.1", "no whole request", 700 * kMs);
  log_.flush(kStart + 900 * kMs);
  // The two extra lines are the other peer and the other kind, each counted apart from the flood.
  // At 900 ms the second is not yet over.
  EXPECT_EQ(lines_.texts().size(), RefusalLog::kLinesPerSecond + 2) << "nothing summed up early";
  // A full second after the first refusal the count is due, and the refusal at 1500 ms is then
  // logged in full again.
  log_.flush(kStart + 1000 * kMs);
  refuse("10.0.0.1", "wrong password", 1500 * kMs);
  log_.flush(kStart + 3000 * kMs);
  EXPECT_EQ(log_.tracked(), 0u) << "quiet peers are forgotten";

  std::vector<std::string> expected(RefusalLog::kLinesPerSecond, "wrong password from 10.0.0.1");
  expected.push_back("wrong password from 10.0.0.2");
  expected.push_back("no whole request from 10.0.0.1");
  expected.push_back("10.0.0.1: 995 more in the last second: wrong password");
  expected.push_back("wrong password from 10.0.0.1");
  EXPECT_EQ(lines_.texts(), expected);
}


// The host as it runs, on a device tree, with what it writes to its log.
class HostProcessLog : public test::DeviceTest {
 protected:
  void SetUp() override {
    test::DeviceTree::write(DevicePath::users_file, users_file_text({{"admin", "Adm1n-pass", 8}}));
    const char policy[] = "[http://www.onvif.org/ver10/device/wsdl]\nGetSystemDateAndTime=f\n";
    test::DeviceTree::write(DevicePath::default_policy, policy);
    test::DeviceTree::write(DevicePath::current_policy, policy);
  }

  // Starts the host; its port, or 0.
  guint start() {
    const std::string root = tree_.root();
    const char *argv[] = {WSUH_ONVIF_HOST, "--device", root.c_str(), "--port", "0", "--threads", "4", nullptr};
    int out = -1;
    GError *error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                  nullptr, nullptr, &pid_, nullptr, &out, &log_, &error)) {
      ADD_FAILURE() << error->message;
      g_clear_error(&error);
      return 0;
    }
    std::string line;
    for (char c; read(out, &c, 1) == 1 && c != '\n';) line += c;
    close(out);
    // The log is read as it comes: a host whose log is not read waits for it.
    reader_ = std::thread([this] {
      char chunk[65536];
      for (ssize_t got; (got = read(log_, chunk, sizeof chunk)) > 0;) {
        std::lock_guard<std::mutex> hold(text_lock_);
        text_.append(chunk, static_cast<std::size_t>(got));
      }
    });
    const std::size_t colon = line.rfind(':');
    return colon == std::string::npos ? 0 : static_cast<guint>(std::stoul(line.substr(colon + 1)));
  }

  // Stops the host and returns its log's lines.
  std::vector<std::string> stop() {
    kill(pid_, SIGTERM);
    reader_.join();
    close(log_);
    const std::string &text = text_;
    int status = 0;
    waitpid(pid_, &status, 0);
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    return lines;
  }

  // The lines of the log so far that hold `text`.
  std::size_t lines_with(const std::string &text) {
    std::lock_guard<std::mutex> hold(text_lock_);
    std::size_t count = 0;
    for (std::size_t at = 0, end; (end = text_.find('\n', at)) != std::string::npos; at = end + 1)
      count += std::string_view(text_).substr(at, end - at).find(text) != std::string_view::npos;
    return count;
  }

  GPid pid_ = 0;
  int log_ = -1;
  std::thread reader_;
  std::mutex text_lock_;
  std::string text_;
};

// The line of every request answered: many go out in one write, but all of them, each
// whole, while the host runs and nothing else happens.
TEST_F(HostProcessLog, EveryAnsweredRequestsLineComesWholeWhileTheHostRuns) {
  if (!private_mount_namespaces()) GTEST_SKIP() << "the host cannot run on a device tree here";
  const guint port = start();
  ASSERT_NE(port, 0u);
  std::string request = soap_post("/onvif/device_service",
                                  soap_envelope("", "<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"));
  request.erase(request.find("Connection: close\r\n"), 19);
  constexpr int kClients = 4, kEach = 250;
  std::atomic<int> answered = 0;
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client)
    clients.emplace_back([&] {
      Connection connection(port);
      for (int i = 0; i < kEach; ++i) {
        connection.send(request);
        answered += connection.receive().status == 200;
      }
    });
  for (std::thread &client : clients) client.join();
  EXPECT_EQ(answered, kClients * kEach);
  const std::string line = " onvif-host message: /onvif/device_service tds:GetSystemDateAndTime as anonymous from 127.0.0.1: 200";
  EXPECT_TRUE(test::eventually([&] { return lines_with(line) == kClients * kEach; }))
      << lines_with(line) << " of " << kClients * kEach;
  const std::vector<std::string> lines = stop();
  std::size_t whole = 0;
  for (const std::string &text : lines) whole += text.size() == 12 + line.size() && text.ends_with(line);
  EXPECT_EQ(whole, static_cast<std::size_t>(kClients * kEach)) << "each line whole, once";
}

// The library's messages of a second that is over are counted in one line, written from
// inside the log's writer as the next message comes: second after second, the host serves
// on (a line logged from inside the writer would recurse into it and end the host).
TEST_F(HostProcessLog, TheLibrarysMessagesOfEachSecondOverAreCountedAndTheHostServesOn) {
  if (!private_mount_namespaces()) GTEST_SKIP() << "the host cannot run on a device tree here";
  const guint port = start();
  ASSERT_NE(port, 0u);
  const std::string unknown = soap_post(
      "/onvif/device_service", soap_envelope("", "<NoSuchOp xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"));
  const std::string counted = ": the library's messages";
  const gint64 until = g_get_monotonic_time() + 20 * G_TIME_SPAN_SECOND;
  bool answered = true;
  while (answered && lines_with(counted) < 3 && g_get_monotonic_time() < until) {
    Connection connection(port);
    connection.send(unknown);
    answered = connection.receive().status != 0;
  }
  const std::size_t counts = lines_with(counted);
  stop();
  EXPECT_TRUE(answered) << "the host ended after " << counts << " counts";
  EXPECT_GE(counts, 3u);
}

TEST_F(HostProcessLog, OperationsTheHostDoesNotServeAddAFewShortLinesWhateverTheirCount) {
  if (!private_mount_namespaces()) GTEST_SKIP() << "the host cannot run on a device tree here";
  const guint port = start();
  ASSERT_NE(port, 0u);
  const auto request = [](const std::string &name) {
    std::string post = soap_post("/onvif/device_service",
                                 soap_envelope("", "<" + name + " xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"));
    post.erase(post.find("Connection: close\r\n"), 19);
    return post;
  };
  const std::string unknown = request("NoSuchOp"), long_name = request(std::string(40000, 'A'));
  const gint64 started = g_get_monotonic_time();
  std::atomic<int> answered = 0;
  std::vector<std::thread> clients;
  for (int client = 0; client < 4; ++client)
    clients.emplace_back([&] {
      Connection connection(port);
      for (int i = 0; i < 325; ++i) {
        connection.send(i % 13 < 3 ? long_name : unknown);
        answered += connection.receive().status != 0;
      }
    });
  for (std::thread &client : clients) client.join();
  const double seconds = static_cast<double>(g_get_monotonic_time() - started) / G_TIME_SPAN_SECOND;
  const std::vector<std::string> lines = stop();
  EXPECT_EQ(answered, 1300);
  // A few lines a second for each kind of refusal, and one with the count: the host's own
  // for each answer, the library's.
  const double most = (seconds + 2) * 3 * (RefusalLog::kLinesPerSecond + 1) + 10;
  EXPECT_LE(static_cast<double>(lines.size()), most) << lines.size() << " lines in " << seconds << " s";
  std::size_t longest = 0;
  for (const std::string &line : lines) longest = std::max(longest, line.size());
  EXPECT_LE(longest, 300u) << "no line carries a name whole";
}

}  // namespace
}  // namespace wsuh::onvif
