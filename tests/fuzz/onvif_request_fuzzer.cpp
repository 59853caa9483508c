// Any bytes as the body of a request to the ONVIF host, on a device tree of the fuzzer's
// own with the end-to-end tests' users. Seeded from the envelopes those tests send.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/device_paths.h"
#include "common/glib_owners.h"
#include "tests/fuzz/harness.h"
#include "tests/fuzz/onvif_request.h"

namespace {

std::string device_root;

void remove_device_tree() {
  std::error_code ignored;
  std::filesystem::remove_all(device_root, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  wsuh::fuzz::quiet_glib();
  gchar *root = g_dir_make_tmp("wsuh-fuzz-onvif-XXXXXX", nullptr);
  if (root == nullptr) wsuh::fuzz::require("no temporary device tree");
  for (const char *sub : {"/etc/ws/security", "/usr/etc/defaultfiles", "/var/run/wsd"}) {
    wsuh::GUniquePtr<gchar> dir(g_strconcat(root, sub, nullptr));
    g_mkdir_with_parents(dir.get(), 0755);
  }
  wsuh::set_device_root(root);
  device_root = root;
  g_free(root);
  std::atexit(remove_device_tree);
  wsuh::fuzz::prepare_onvif_request_device();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  wsuh::fuzz::require(wsuh::fuzz::onvif_request({reinterpret_cast<const char *>(data), size}));
  return 0;
}
