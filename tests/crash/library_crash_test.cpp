// SPDX-License-Identifier: MIT
// The library's own writes under the crash explorer, on the quick bound (none, all and
// all but one of the changes no sync covers, at every crash point) and at most
// kMaxStates states per operation; make crash-check explores the whole bound.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "tests/crash/explorer.h"
#include "tests/crash/operations.h"
#include "tests/support/log_capture.h"

namespace wsuh::crash {
namespace {

constexpr std::size_t kMaxStates = 64;

}  // namespace

void PrintTo(const Operation &operation, std::ostream *os) { *os << operation.name; }

namespace {

class LibraryOperations : public ::testing::TestWithParam<Operation> {};

TEST_P(LibraryOperations, LeaveEveryStateWholeAndKeepWhatTheyAnswered) {
  test::LogCapture quiet;  // the library's own messages (no users file yet, ...)
  ExploreOptions options;
  options.bounds.quick = true;
  options.max_states = kMaxStates;
  const Report report = explore(GetParam(), options);
  ASSERT_EQ(report.error, "");
  EXPECT_TRUE(report.answered_success);
  EXPECT_GT(report.crash_states, 1u);
  EXPECT_EQ(report.broken_states + report.broken_instants, 0u) << format_findings(report);
}

// "user create, first user" -> "UserCreateFirstUser"
std::string test_name(const std::string &operation) {
  std::string name;
  bool word_start = true;
  for (const char c : operation) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      word_start = true;
      continue;
    }
    name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    word_start = false;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Crash, LibraryOperations, ::testing::ValuesIn(library_operations()),
                         [](const auto &info) { return test_name(info.param.name); });

}  // namespace
}  // namespace wsuh::crash
