/* SPDX-License-Identifier: MIT */
// The host on a device tree, a directory that stands for the camera's file system. The
// library reads and writes its files at their device paths, so the host gives the process
// a mount namespace of its own in which those directories are the tree's, as
// examples/on-device.sh does for any daemon.
#pragma once

#include <string>

namespace wsuh::onvif {

// From now on, for this process alone, /etc/ws/security, /usr/etc/defaultfiles and
// /var/run/wsd are those of `tree` (made there when missing); nothing outside the process
// changes, and a directory the machine lacks is made in a layer only the process sees.
// Needs root, or unprivileged user namespaces (the process then keeps its user and group
// ids in one of its own, so that its peers on the bus see who it is). Call while the
// process has one thread. False with `error` set when it cannot.
bool enter_device_tree(const std::string &tree, std::string &error);

}  // namespace wsuh::onvif
