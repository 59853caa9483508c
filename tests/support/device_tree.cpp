// SPDX-License-Identifier: MIT
#include "tests/support/device_tree.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <wssecurity_uh.h>

#include "tests/support/files.h"
#include "tests/support/host_reset.h"

namespace wsuh::test {
namespace {

// A test whose device paths leave its tree would read and write the machine's own files
// (the users file, the policies, the URL policy): it stops here, before anything is
// written, whatever the device-path hook did.
void stop_unless_inside(const std::string &root) {
  const std::string inside = root + "/";
  for (DevicePath file : {DevicePath::users_file, DevicePath::current_policy,
                          DevicePath::default_policy, DevicePath::url_policy}) {
    const std::string path = device_path(file);
    if (path.rfind(inside, 0) == 0 && path.find("/..") == std::string::npos) continue;
    std::fprintf(stderr, "DeviceTree: the library's device path %s lies outside the device tree %s; "
                 "stopping before anything is written\n", path.c_str(), root.c_str());
    std::abort();
  }
}

}  // namespace

DeviceTree::DeviceTree() {
  gchar *dir = g_dir_make_tmp("wsuh-device-XXXXXX", nullptr);
  root_ = dir;
  g_free(dir);
  for (const char *sub : {"/etc/ws/security", "/usr/etc/defaultfiles", "/var/run/wsd"})
    std::filesystem::create_directories(root_ + sub);
  set_device_root(root_.c_str());
  stop_unless_inside(root_);
  reset_host(root_);
}

DeviceTree::~DeviceTree() {
  set_device_root(nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void DeviceTree::write(DevicePath file, const std::string &contents) { write_file(path(file), contents); }

std::string DeviceTree::read(DevicePath file) { return read_file(path(file)); }

bool DeviceTree::exists(DevicePath file) { return std::filesystem::exists(path(file)); }

void DeviceTree::remove(DevicePath file) { std::filesystem::remove(path(file)); }

unsigned DeviceTree::mode(DevicePath file) { return file_mode(path(file)); }

void DeviceTest::TearDown() { wssecurity_uh_cleanup(); }

}  // namespace wsuh::test
