// SPDX-License-Identifier: MIT
#include "tests/support/host_reset.h"

#include "tools/host-standin/host_standin.h"

namespace wsuh::test {

void reset_host(const std::string &) { host_standin::reset(); }

int host_log_initialize_calls() { return host_standin::log_initialize_calls(); }

}  // namespace wsuh::test
