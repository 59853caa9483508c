// SPDX-License-Identifier: MIT
// The host stand-in as a library that wsuh-host-check can load. Its parameter store,
// which tests fill by call, is filled from the key file $WSUH_STANDIN_PARAMETERS
// when the library is loaded.
#include <glib.h>

#include "tools/host-standin/host_standin.h"

namespace {

__attribute__((constructor)) void load_parameters() {
  if (const char *path = g_getenv("WSUH_STANDIN_PARAMETERS"); path != nullptr)
    wsuh::host_standin::load_parameters(path);
}

}  // namespace
