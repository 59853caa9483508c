/* SPDX-License-Identifier: MIT */
// Runs one check in a child process of its own, so that a host function that crashes,
// aborts or hangs fails that check and no other.
#pragma once

#include <string>

#include "tools/host-check/contract.h"

namespace wsuh::host_check {

// The check's verdict. The child loads `library` itself; a child that dies, ends
// without a verdict or runs past `timeout_seconds` fails the check, with the call it was
// making.
Verdict run_isolated(const std::string &library, const Check &check, int timeout_seconds);

}  // namespace wsuh::host_check
