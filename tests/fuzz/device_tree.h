// A device tree of the fuzzer's own, under TMPDIR, that the library's paths point into for
// the whole run (tools/run-fuzzers.sh points TMPDIR at a tmpfs when there is one, since
// the policy targets write files on every input). Removed at exit.
#pragma once

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/device_paths.h"
#include "common/glib_owners.h"
#include "tests/fuzz/harness.h"

namespace wsuh::fuzz {

inline std::string &device_root() {
  static std::string root;
  return root;
}

inline void remove_device_tree() {
  std::error_code ignored;
  std::filesystem::remove_all(device_root(), ignored);
}

inline void use_device_tree() {
  gchar *root = g_dir_make_tmp("wsuh-fuzz-device-XXXXXX", nullptr);
  if (root == nullptr) require("no temporary device tree");
  for (const char *sub : {"/etc/ws/security", "/usr/etc/defaultfiles", "/var/run/wsd"}) {
    GUniquePtr<gchar> dir(g_strconcat(root, sub, nullptr));
    g_mkdir_with_parents(dir.get(), 0755);
  }
  set_device_root(root);
  device_root() = root;
  g_free(root);
  std::atexit(remove_device_tree);
}

}  // namespace wsuh::fuzz
