// SPDX-License-Identifier: MIT
// The request fuzzer's property on its seeds (the envelopes the end-to-end tests send) and
// on the inputs it once failed on: the normal suite runs them all, under ASan in make check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/fuzz/onvif_request.h"
#include "tests/support/device_tree.h"

namespace wsuh::onvif {
namespace {

using RequestInputs = test::DeviceTest;

TEST_F(RequestInputs, HoldTheRequestPathsProperty) {
  fuzz::prepare_onvif_request_device();
  const std::filesystem::path data = WSUH_TEST_DATA_DIR;
  int inputs = 0;
  for (const auto &dir : {data / "onvif_requests", data / "regressions" / "onvif_request"}) {
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      EXPECT_EQ(fuzz::onvif_request(input), "") << entry.path();
      ++inputs;
    }
  }
  EXPECT_GE(inputs, 20);
}

}  // namespace
}  // namespace wsuh::onvif
