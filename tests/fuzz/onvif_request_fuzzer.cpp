// SPDX-License-Identifier: MIT
// Any bytes as the body of a request to the ONVIF host, on a device tree of the fuzzer's
// own with the end-to-end tests' users. Seeded from the envelopes those tests send.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/harness.h"
#include "tests/fuzz/onvif_request.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  wsuh::fuzz::quiet_glib();
  wsuh::fuzz::use_own_device_tree("wsuh-fuzz-onvif-XXXXXX");
  wsuh::fuzz::prepare_onvif_request_device();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  wsuh::fuzz::require(wsuh::fuzz::onvif_request({reinterpret_cast<const char *>(data), size}));
  return 0;
}
