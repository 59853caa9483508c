// SPDX-License-Identifier: MIT
#include <wsuh_sample_host.h>

#include "tests/support/host_reset.h"

namespace wsuh::test {

// The tree's parameter store, never the machine's.
void reset_host(const std::string &root) {
  wsuh_sample_host_set_parameters_file((root + "/etc/wsd/parameters.conf").c_str());
  wsuh_sample_host_set_userdata(nullptr);
  wsuh_sample_host_set_digest(nullptr, nullptr);
  wsuh_sample_host_set_rtsp_read_config(nullptr, nullptr);
}

int host_log_initialize_calls() { return 0; }

}  // namespace wsuh::test
