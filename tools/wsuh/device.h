/* SPDX-License-Identifier: MIT */
// Device trees: a directory that stands for the camera's root file system, holding the
// library's files at their device paths and the parameter store.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wsuh::sandbox {

// $XDG_STATE_HOME/wsuh/device, else ~/.local/state/wsuh/device.
std::string default_device_root();

// A device path ("/etc/ws/security/ws_users") inside the tree at `root`.
std::string tree_path(const std::string &root, std::string_view device_path);

// TRUE when `root` holds a device tree: its default access policy is there.
bool holds_device_tree(const std::string &root);

struct Layout {
  bool ok = false;
  std::string error;                 // why not, when !ok
  std::vector<std::string> written;  // the files laid out, as device paths
};

// Why lay_out_device(root, force) would refuse `root`, or "" when it would lay it out:
// asked before anything is made there, so that a refused directory is left as it was.
std::string layout_refusal(const std::string &root, bool force);

// Lays out the sample device at `root`. Without `force` it refuses a directory that
// already holds a device tree or anything else; with it, it removes the library's own
// files (users, current policy, URL policy) and writes the sample files afresh, and
// touches nothing else in the directory.
Layout lay_out_device(const std::string &root, bool force);

}  // namespace wsuh::sandbox
