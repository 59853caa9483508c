/* SPDX-License-Identifier: MIT */
// What every fuzz target shares: the library's messages go quiet, GLib's complaints about
// misuse end the run, and a broken property is a crash with its reason.
#pragma once

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/device_paths.h"
#include "common/glib_owners.h"

namespace wsuh::fuzz {

// The level goes unread: the library's level 256 lies outside GLogLevelFlags in C++.
inline void ignore_message(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

// Criticals still abort after the handler (libFuzzer then shows where).
inline void quiet_glib() {
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
  g_log_set_handler(nullptr, G_LOG_LEVEL_MASK, ignore_message, nullptr);
}

inline void require(const std::string &failure) {
  if (failure.empty()) return;
  std::fprintf(stderr, "property broken: %s\n", failure.c_str());
  std::abort();
}

// A device tree of the fuzzer's own under TMPDIR (name_template ends in XXXXXX), where the
// library's paths point from now on; removed at exit. tools/run-fuzzers.sh points TMPDIR at
// a tmpfs when there is one, since the policy targets write files on every input.
inline void use_own_device_tree(const char *name_template) {
  static std::string root;
  GUniquePtr<gchar> made(g_dir_make_tmp(name_template, nullptr));
  if (!made) require("no temporary device tree");
  for (const char *sub : {"/etc/ws/security", "/usr/etc/defaultfiles", "/var/run/wsd"}) {
    GUniquePtr<gchar> dir(g_strconcat(made.get(), sub, nullptr));
    g_mkdir_with_parents(dir.get(), 0755);
  }
  root = made.get();
  set_device_root(root.c_str());
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  });
}

}  // namespace wsuh::fuzz
