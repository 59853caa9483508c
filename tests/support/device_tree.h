/* SPDX-License-Identifier: MIT */
// A temporary device tree for one test: the library's device paths point into it, the
// host stand-in starts fresh, and both are put back at the end.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/device_paths.h"

namespace wsuh::test {

class DeviceTree {
 public:
  DeviceTree();
  ~DeviceTree();
  DeviceTree(const DeviceTree &) = delete;
  DeviceTree &operator=(const DeviceTree &) = delete;

  const std::string &root() const { return root_; }
  // The full path of a device file inside the tree.
  static std::string path(DevicePath file) { return device_path(file); }

  static void write(DevicePath file, const std::string &contents);
  static std::string read(DevicePath file);
  static bool exists(DevicePath file);
  static void remove(DevicePath file);
  // The file's permission bits.
  static unsigned mode(DevicePath file);

 private:
  std::string root_;
};

// Every test of a fixture derived from this runs on a fresh device tree with the
// library cleaned up afterwards.
class DeviceTest : public ::testing::Test {
 protected:
  void TearDown() override;
  DeviceTree tree_;
};

}  // namespace wsuh::test
