/* SPDX-License-Identifier: MIT */
// What a test's fresh device tree does to the host functions under the library: the
// stand-in starts over (host_reset_standin.cpp), or the sample host is pointed into the
// tree (host_reset_sample.cpp) for the suites that run on it as a daemon would. Each test
// support library links one of the two.
#pragma once

#include <string>

namespace wsuh::test {

// Called for every new device tree at `root`.
void reset_host(const std::string &root);
// The zo_log_initialize() calls made so far, where the host counts them (0 elsewhere).
int host_log_initialize_calls();

}  // namespace wsuh::test
