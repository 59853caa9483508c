// SPDX-License-Identifier: MIT
// The running library's version, which the headers it was built with give.
#include <wssecurity_uh.h>

extern "C" const gchar *wssecurity_uh_version(void) {
  return G_STRINGIFY(WSSECURITY_UH_MAJOR_VERSION) "." G_STRINGIFY(WSSECURITY_UH_MINOR_VERSION) "." G_STRINGIFY(
      WSSECURITY_UH_MICRO_VERSION);
}
