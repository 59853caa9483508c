// SPDX-License-Identifier: MIT
// onvif-host: an ONVIF device on loopback that runs on the wsuh library the way the
// web-services daemon does, for real ONVIF clients to talk to.
#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <filesystem>

#include <wssecurity_uh.h>

#include "common/device_paths.h"
#include "common/glib_owners.h"
#include "tools/host-standin/host_standin.h"
#include "tools/onvif-host/host.h"
#include "tools/onvif-host/settings.h"

namespace {

// Runs the host from its arguments to a clean exit. main() sets the device root and loads the
// parameters, builds the host, initialises the library, starts listening and then stays in the
// GLib main loop until SIGINT or SIGTERM calls quit(). Teardown goes in reverse: hook, library,
// host, device root.
gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
  return G_SOURCE_REMOVE;
}

void url_policy_changed(void *host) {
  static_cast<wsuh::onvif::OnvifHost *>(host)->url_policy_changed();
}

// Takes over the error and frees it; a null one is fine. Returns the exit status for main() to
// pass on.
int fail(const char *what, GError *error) {
  g_printerr("onvif-host: %s%s%s\n", what, error != nullptr ? ": " : "",
             error != nullptr ? error->message : "");
  g_clear_error(&error);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  wsuh::onvif::Settings settings;
  GError *error = nullptr;
  if (!wsuh::onvif::parse_settings(argc, argv, settings, &error))
    return fail("bad arguments", error);
  if (settings.version) {
    std::printf("onvif-host %s\n", WSUH_VERSION);
    // Flushed here so that a failed write, to a full disk for instance, shows in the exit status.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::error_code ignored;
  if (!std::filesystem::is_directory(settings.device, ignored))
    return fail(("no device tree at " + settings.device).c_str(), nullptr);

  wsuh::set_device_root(std::filesystem::absolute(settings.device).c_str());
  wsuh::host_standin::reset();
  if (!wsuh::host_standin::load_parameters(settings.parameters))
    g_printerr("onvif-host: no device parameters at %s\n", settings.parameters.c_str());

  {
    // The block ends the host's life before the device root is reset below.
    wsuh::onvif::OnvifHost host(settings);
    wsuh::host_standin::set_rtsp_read_config_hook(url_policy_changed, &host);
    wssecurity_uh_init();
    wssecurity_uh_init_url_policy();
    if (!host.listen(&error)) {
      wssecurity_uh_cleanup();
      return fail("cannot listen", error);
    }
    // The one line a harness waits for: the real port when 0 was asked for.
    std::printf("onvif-host listening on %s\n", host.base_uri().c_str());
    (void)std::fflush(stdout);

    wsuh::GUniquePtr<GMainLoop> loop(g_main_loop_new(nullptr, FALSE));
    g_unix_signal_add(SIGINT, quit, loop.get());
    g_unix_signal_add(SIGTERM, quit, loop.get());
    g_main_loop_run(loop.get());

    // The hook holds the host's address, so it must be cleared before the host is destroyed at the
    // end of the block.
    wsuh::host_standin::set_rtsp_read_config_hook(nullptr, nullptr);
    wssecurity_uh_cleanup();
  }
  wsuh::set_device_root(nullptr);
  return 0;
}
