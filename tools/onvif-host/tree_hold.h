/* SPDX-License-Identifier: MIT */
// The host is the daemon of its device tree: it holds the tree's lock (tools/tree-lock)
// for as long as it runs, so that a sandbox command that would change the tree is refused
// at once, naming the host, instead of being applied and lost at the host's next write.
// Commands that only read the tree still run beside it.
#pragma once

#include <string>

namespace wsuh::onvif {

// Takes the lock of `tree` for the rest of the process's life, waiting (up to the lock's
// default bound, with one line on standard error) for a sandbox command that is changing
// the tree. A tree the process cannot write needs no lock. False with `error` set when
// another daemon runs on the tree or the lock cannot be taken.
bool hold_device_tree(const std::string &tree, std::string &error);

}  // namespace wsuh::onvif
