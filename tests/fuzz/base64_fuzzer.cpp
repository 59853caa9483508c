// SPDX-License-Identifier: MIT
// Any bytes through the base64 helpers: encoded and decoded back, and decoded as they are.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/harness.h"
#include "tests/fuzz/properties.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  wsuh::fuzz::quiet_glib();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  wsuh::fuzz::require(wsuh::fuzz::base64_round_trip({reinterpret_cast<const char *>(data), size}));
  return 0;
}
