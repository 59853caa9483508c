// SPDX-License-Identifier: MIT
// Any bytes as an account name and as a group name. The accounts must come from
// libnss-wrapper's files (tests/data/nss), never from the machine's own database.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/harness.h"
#include "tests/fuzz/properties.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  using Enabled = bool (*)();
  const auto enabled = reinterpret_cast<Enabled>(dlsym(RTLD_DEFAULT, "nss_wrapper_enabled"));
  if (enabled == nullptr || !enabled()) {
    std::fprintf(stderr, "run with libnss-wrapper preloaded (tools/run-fuzzers.sh does)\n");
    std::exit(2);
  }
  wsuh::fuzz::quiet_glib();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  wsuh::fuzz::require(wsuh::fuzz::account_mapping({reinterpret_cast<const char *>(data), size}));
  return 0;
}
