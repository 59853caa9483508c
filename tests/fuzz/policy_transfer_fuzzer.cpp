// Any bytes, base64-encoded, as an uploaded access policy, on a device tree whose current
// policy knows a few media operations. Not built yet: it joins the fuzz build (see
// CMakeLists.txt) together with the policy transfer.
//
// Property: the upload answers 0 or 14; on 14 the policy file is byte for byte what it
// was; either way the current policy still answers every operation it knew with a mask
// of 0 to 15, and the file still loads.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/device_paths.h"
#include "common/glib_owners.h"
#include "include/wssecurity_uh.h"
#include "tests/fuzz/harness.h"
#include "tools/host-standin/host_standin.h"

namespace {

constexpr char kCurrentPolicy[] =
    "[http://www.onvif.org/ver10/media/wsdl]\n"
    "GetSnapshotUri=e\n"
    "GetStreamUri=e\n"
    "GetProfiles=f\n"
    "[UpdateBehavior]\n"
    "NewOperations=NO_ACCESS\n";
constexpr const char *kOperations[] = {"trt:GetSnapshotUri", "trt:GetStreamUri", "trt:GetProfiles"};

std::string read_file(const char *path) {
  gchar *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path, &contents, &length, nullptr)) return {};
  std::string text(contents, length);
  g_free(contents);
  return text;
}

void make_device_tree() {
  gchar *root = g_dir_make_tmp("wsuh-fuzz-policy-XXXXXX", nullptr);
  if (root == nullptr) wsuh::fuzz::require("no temporary device tree");
  for (const char *sub : {"/etc/ws/security", "/usr/etc/defaultfiles", "/var/run/wsd"}) {
    wsuh::GUniquePtr<gchar> dir(g_strconcat(root, sub, nullptr));
    g_mkdir_with_parents(dir.get(), 0755);
  }
  wsuh::set_device_root(root);
  g_free(root);
  for (const auto path : {wsuh::DevicePath::current_policy, wsuh::DevicePath::default_policy})
    g_file_set_contents(wsuh::device_path(path), kCurrentPolicy, -1, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  wsuh::fuzz::quiet_glib();
  make_device_tree();
  wsuh::host_standin::reset();
  wssecurity_uh_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *path = wsuh::device_path(wsuh::DevicePath::current_policy);
  const std::string before = read_file(path);
  wsuh::GUniquePtr<gchar> upload(g_base64_encode(data, size));
  const gint result = wssecurity_uh_set_access_policy(upload.get());
  if (result != WSSECURITY_UH_OK && result != WSSECURITY_UH_ERROR_INVALID_POLICY)
    wsuh::fuzz::require("upload answered " + std::to_string(result));
  if (result == WSSECURITY_UH_ERROR_INVALID_POLICY && read_file(path) != before)
    wsuh::fuzz::require("a refused upload changed the policy file");
  for (const char *operation : kOperations) {
    if (wssecurity_uh_get_operation_level(operation) > 15) wsuh::fuzz::require(std::string("no mask for ") + operation);
  }
  gchar *current = nullptr;
  if (wssecurity_uh_get_access_policy(&current) != WSSECURITY_UH_OK) wsuh::fuzz::require("policy file unreadable");
  g_free(current);
  return 0;
}
