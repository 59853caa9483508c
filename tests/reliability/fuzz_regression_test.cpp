// SPDX-License-Identifier: MIT
// Inputs the fuzz targets once failed on, kept in tests/data/regressions/<target>/, and
// the fixtures that seed them, run through the same properties in the normal suite (under
// ASan in `make check`).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/properties.h"
#include "tests/support/device_tree.h"
#include "tests/support/log_capture.h"

namespace wsuh::test {
namespace {

struct Target {
  const char *name;
  std::string (*property)(std::string_view);
  const char *fixtures;  // under tests/data, or nullptr
};

constexpr Target kTargets[] = {
    {"users_file", fuzz::users_file_round_trip, "users"},
    {"base64", fuzz::base64_round_trip, nullptr},
    {"account_mapping", fuzz::account_mapping, nullptr},
    {"policy_transfer", fuzz::policy_transfer, "policy"},
    {"policy_file", fuzz::policy_files_at_init, "policy"},
};

std::string contents(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The policy transfer's property works on the device tree.
class FuzzRegressions : public DeviceTest {};

TEST_F(FuzzRegressions, KeptInputsHoldTheirTargetsProperties) {
  ASSERT_NE(g_getenv("NSS_WRAPPER_PASSWD"), nullptr) << "run through ctest";
  const std::filesystem::path root = WSUH_REGRESSIONS_DIR;
  int inputs = 0;
  for (const Target &target : kTargets) {
    std::vector<std::filesystem::path> dirs = {root / target.name};
    if (target.fixtures != nullptr) dirs.push_back(std::filesystem::path(WSUH_TEST_DATA_DIR) / target.fixtures);
    for (const auto &dir : dirs) {
      if (!std::filesystem::is_directory(dir)) continue;
      for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        LogCapture quiet;
        EXPECT_EQ(target.property(contents(entry.path())), "") << entry.path();
        ++inputs;
      }
    }
  }
  EXPECT_GT(inputs, 0) << "no kept inputs under " << root;
}

}  // namespace
}  // namespace wsuh::test
