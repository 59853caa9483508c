// SPDX-License-Identifier: MIT
// Any bytes as a users file: parsed into a fresh table, serialized, read back.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/harness.h"
#include "tests/fuzz/properties.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  wsuh::fuzz::quiet_glib();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  wsuh::fuzz::require(wsuh::fuzz::users_file_round_trip({reinterpret_cast<const char *>(data), size}));
  return 0;
}
