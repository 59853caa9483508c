// SPDX-License-Identifier: MIT
// onvif-host: an ONVIF device on loopback that runs on the wsuh library and the sample
// host the way the web-services daemon does, for real ONVIF clients to talk to.
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <wssecurity_uh.h>
#include <wsuh_sample_host.h>

#include "common/glib_owners.h"
#include "tools/onvif-host/device_namespace.h"
#include "tools/onvif-host/host.h"
#include "tools/onvif-host/log_writer.h"
#include "tools/onvif-host/random_bytes.h"
#include "tools/onvif-host/settings.h"
#include "tools/onvif-host/tree_hold.h"
#include "tools/onvif-host/xml.h"

namespace {

// Runs the host from its arguments to a clean exit. main() sets the device root and loads the
// parameters, builds the host, initialises the library, starts listening and then stays in the
// GLib main loop until SIGINT or SIGTERM calls quit(). Teardown goes in reverse: hook, library,
// host, device root.
gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
  return G_SOURCE_REMOVE;
}

int fail(const std::string &what, GError *error) {
  g_printerr("onvif-host: %s%s%s\n", what.c_str(), error != nullptr ? ": " : "",
             error != nullptr ? error->message : "");
  g_clear_error(&error);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  wsuh::onvif::wipe_xml_memory_when_freed();
  wsuh::onvif::Settings settings;
  GError *error = nullptr;
  if (!wsuh::onvif::parse_settings(argc, argv, settings, &error))
    return fail("bad arguments", error);
  if (settings.version) {
    std::printf("onvif-host %s\n", WSUH_VERSION);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // The host's keys come from the kernel's random source alone: without it, no start.
  std::string no_keys;
  if (!wsuh::onvif::random_source_answers(no_keys))
    return fail("no keys from the kernel's random source (" + no_keys + ")", nullptr);
  if (!settings.device.empty()) {
    std::string why;
    if (!wsuh::onvif::enter_device_tree(settings.device, why))
      return fail("cannot run on the device tree " + settings.device + ": " + why, nullptr);
    if (!wsuh::onvif::hold_device_tree(settings.device, why))
      return fail("cannot run on the device tree " + settings.device + ": " + why, nullptr);
  }
  if (!settings.parameters.empty())
    wsuh_sample_host_set_parameters_file(settings.parameters.c_str());
  wsuh::onvif::write_log_to(STDERR_FILENO);

  {
    wsuh::onvif::OnvifHost host(settings);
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
    // No request may be inside the library while it cleans up.
    host.stop();
    wssecurity_uh_cleanup();
  }
  wsuh::onvif::flush_log();
  return 0;
}
