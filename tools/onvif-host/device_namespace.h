/* SPDX-License-Identifier: MIT */
// The host on a device tree, a directory that stands for the camera's file system. The
// library reads and writes its files at their device paths, so the host gives the process
// a mount namespace of its own in which those directories are the tree's, as
// examples/on-device.sh does for any daemon.
#pragma once

#include <string>
#include <string_view>

namespace wsuh::onvif {

// From now on, for this process alone, /etc/ws/security, /usr/etc/defaultfiles,
// /var/run/wsd and the sample host's /etc/wsd are those of `tree` (made there when
// missing); nothing outside the process changes, and a directory the machine lacks is made
// in a layer only the process sees. A tree in which one of them leads outside it (a
// symbolic link to an absolute path, or with ".." above the tree) is refused before
// anything is made or written. Needs root, or unprivileged user namespaces (the process
// then keeps its user and group ids in one of its own, so that its peers on the bus see
// who it is). Call while the process has one thread. False with `error` set when it cannot.
bool enter_device_tree(const std::string &tree, std::string &error);

// The directory `path` ("etc/ws/security") beneath the directory `root`, opened
// (O_PATH), with what is missing of it made on the way: no step may lead out of `root`,
// through a symbolic link or "..", or through a link of /proc. -1 with `error` set when it
// cannot be.
int open_beneath(int root, std::string_view path, std::string &error);

// Mounts the directory `directory` (a descriptor, so that what is mounted is the directory
// that was opened, whatever its path has become since) over `target`, and checks that
// `target` then shows it. False with `error` set when it cannot.
bool bind_directory(int directory, const std::string &target, std::string &error);

}  // namespace wsuh::onvif
