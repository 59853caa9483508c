// SPDX-License-Identifier: MIT
// Any bytes, base64-encoded, as an uploaded access policy, on a device tree of the
// fuzzer's own.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/harness.h"
#include "tests/fuzz/properties.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  wsuh::fuzz::quiet_glib();
  wsuh::fuzz::use_own_device_tree("wsuh-fuzz-policy-XXXXXX");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  wsuh::fuzz::require(wsuh::fuzz::policy_transfer({reinterpret_cast<const char *>(data), size}));
  return 0;
}
