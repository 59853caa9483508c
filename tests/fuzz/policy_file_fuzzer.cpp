// SPDX-License-Identifier: MIT
// Any bytes as the default and the current policy file that wssecurity_uh_init reads from
// disk (split at the first NUL byte; without one there is no current file), on a device
// tree of the fuzzer's own.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/harness.h"
#include "tests/fuzz/properties.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  wsuh::fuzz::quiet_glib();
  wsuh::fuzz::use_own_device_tree("wsuh-fuzz-policy-file-XXXXXX");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  wsuh::fuzz::require(wsuh::fuzz::policy_files_at_init({reinterpret_cast<const char *>(data), size}));
  return 0;
}
