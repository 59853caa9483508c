// SPDX-License-Identifier: MIT
#include "tools/host-check/host_library.h"

#include <dlfcn.h>
#include <glib.h>

namespace wsuh::host_check {
namespace {

#define WSUH_HOST_FUNCTIONS(X)                                                             \
  X(wsd_digest) X(wsd_get_wssecurity_userdata) X(wsd_prm_read_validate) X(wsd_rtsp_read_config) \
  X(keyfile_encode) X(keyfile_decode) X(string_to_guint) X(zo_log_initialize)

template <typename Function>
void assign(Function &slot, void *symbol) {
  slot = reinterpret_cast<Function>(symbol);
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
  // Stays loaded: the checks call into it until the process ends (so cppcheck's leak, below,
  // is none).
#define WSUH_RESOLVE(name) assign(functions.name, dlsym(library, #name));
  WSUH_HOST_FUNCTIONS(WSUH_RESOLVE)
#undef WSUH_RESOLVE
  // cppcheck-suppress resourceLeak
  return true;
}

std::string missing_functions(const HostFunctions &functions) {
  std::string missing;
#define WSUH_MISSING(name) \
  if (functions.name == nullptr) missing += std::string(missing.empty() ? "" : ", ") + #name;
  WSUH_HOST_FUNCTIONS(WSUH_MISSING)
#undef WSUH_MISSING
  return missing;
}

}  // namespace wsuh::host_check
