#include "tools/host-check/host_library.h"

#include <dlfcn.h>

namespace wsuh::host_check {
namespace {

template <typename Function>
void assign(HostFunctions &functions, Function HostFunctions::*slot, void *symbol) {
  functions.*slot = reinterpret_cast<Function>(symbol);
}

void resolve(void *library, HostFunctions &functions) {
#define WSUH_RESOLVE(name) assign(functions, &HostFunctions::name, dlsym(library, #name))
  WSUH_RESOLVE(wsd_digest);
  WSUH_RESOLVE(wsd_get_wssecurity_userdata);
  WSUH_RESOLVE(wsd_prm_read_validate);
  WSUH_RESOLVE(wsd_rtsp_read_config);
  WSUH_RESOLVE(keyfile_encode);
  WSUH_RESOLVE(keyfile_decode);
  WSUH_RESOLVE(string_to_guint);
  WSUH_RESOLVE(zo_log_initialize);
#undef WSUH_RESOLVE
}

}  // namespace

bool load_host_library(const std::string &path, HostFunctions &functions, std::string &error) {
  // A bare name that is a file here means that file, not a search of the library path.
  const bool here = path.find('/') == std::string::npos && g_file_test(path.c_str(), G_FILE_TEST_EXISTS);
  const std::string file = here ? "./" + path : path;
  void *library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char *reason = dlerror();
    error = reason != nullptr ? reason : "dlopen failed";
    return false;
  }
  // Stays loaded: the checks call into it until the process ends.
  resolve(library, functions);
  return true;
}

std::string missing_functions(const HostFunctions &functions) {
  const std::pair<const char *, bool> present[] = {
      {"wsd_digest", functions.wsd_digest != nullptr},
      {"wsd_get_wssecurity_userdata", functions.wsd_get_wssecurity_userdata != nullptr},
      {"wsd_prm_read_validate", functions.wsd_prm_read_validate != nullptr},
      {"wsd_rtsp_read_config", functions.wsd_rtsp_read_config != nullptr},
      {"keyfile_encode", functions.keyfile_encode != nullptr},
      {"keyfile_decode", functions.keyfile_decode != nullptr},
      {"string_to_guint", functions.string_to_guint != nullptr},
      {"zo_log_initialize", functions.zo_log_initialize != nullptr},
  };
  std::string missing;
  for (const auto &[name, defined] : present) {
    if (defined) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  return missing;
}

}  // namespace wsuh::host_check
