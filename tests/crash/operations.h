/* SPDX-License-Identifier: MIT */
// The library's operations that write its files, as the crash explorer runs them.
#pragma once

#include <vector>

#include "tests/crash/explorer.h"

namespace wsuh::crash {

// Init writing the policy file (first, over an empty file, rewriting a present one); a
// user create, set and delete, each followed by its persist step; a policy upload. The
// user changes go through a private bus and the project's distribution service, started
// on first use and stopped at exit.
const std::vector<Operation> &library_operations();

}  // namespace wsuh::crash
