// SPDX-License-Identifier: MIT
// What the host's log costs and shows: a client's text cut short and escaped to printable
// ASCII, lines written as they are, and refusals summarised.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace wsuh::onvif
