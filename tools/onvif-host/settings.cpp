// SPDX-License-Identifier: MIT
#include "tools/onvif-host/settings.h"

#include <gio/gio.h>

#include <string>

#include "common/glib_owners.h"

namespace wsuh::onvif {
namespace {

gboolean fail(GError **error, const char *message, const std::string &value) {
  g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "%s%s", message, value.c_str());
  return FALSE;
}

gboolean in_range(gint value, gint low, gint high) { return value >= low && value <= high; }

}  // namespace

gboolean parse_settings(int argc, char **argv, Settings &settings, GError **error) {
  GUniquePtr<gchar> address, device, parameters;
  gint port = static_cast<gint>(settings.port);
  gint window = static_cast<gint>(settings.created_window_seconds);
  gint ahead = static_cast<gint>(settings.created_ahead_seconds);
  gint nonces = static_cast<gint>(settings.nonce_cache_size);
  gint timeout = static_cast<gint>(settings.request_timeout_seconds);
  gint rtsp_port = static_cast<gint>(settings.rtsp_port);
  gchar *address_raw = nullptr, *device_raw = nullptr, *parameters_raw = nullptr;
  gboolean version = FALSE;
  GOptionEntry entries[] = {
      {"address", 'a', 0, G_OPTION_ARG_STRING, &address_raw,
       "Loopback address to listen on (127.0.0.1)", "ADDRESS"},
      {"port", 'p', 0, G_OPTION_ARG_INT, &port, "TCP port (8080; 0 picks a free one)", "PORT"},
      {"device", 'd', 0, G_OPTION_ARG_FILENAME, &device_raw, "Device tree to run on (required)",
       "DIR"},
      {"parameters", 0, 0, G_OPTION_ARG_FILENAME, &parameters_raw,
       "Device parameters file (DIR/etc/wsd/parameters.conf)", "FILE"},
      {"created-window", 0, 0, G_OPTION_ARG_INT, &window,
       "Seconds a token's Created may lie behind the clock (300)", "SECONDS"},
      {"created-ahead", 0, 0, G_OPTION_ARG_INT, &ahead,
       "Seconds a token's Created may lie ahead of the clock (30)", "SECONDS"},
      {"nonce-cache", 0, 0, G_OPTION_ARG_INT, &nonces,
       "Nonces remembered per user within the window (4096)", "COUNT"},
      {"request-timeout", 0, 0, G_OPTION_ARG_INT, &timeout,
       "Seconds a connection has to deliver a whole request, idle or slow (20)", "SECONDS"},
      {"rtsp-port", 0, 0, G_OPTION_ARG_INT, &rtsp_port, "Port in the stream URI (554)", "PORT"},
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  GUniquePtr<GOptionContext> context(
      g_option_context_new("- an ONVIF device on loopback that runs on the wsuh library"));
  g_option_context_add_main_entries(context.get(), entries, nullptr);
  const gboolean parsed = g_option_context_parse(context.get(), &argc, &argv, error);
  address.reset(address_raw);
  device.reset(device_raw);
  parameters.reset(parameters_raw);
  if (!parsed) return FALSE;
  if (version) {
    settings.version = true;
    return TRUE;
  }

  if (address) settings.address = address.get();
  if (!device) return fail(error, "--device DIR is required", "");
  settings.device = device.get();
  settings.parameters =
      parameters ? std::string(parameters.get()) : settings.device + "/etc/wsd/parameters.conf";
  if (!in_range(port, 0, 65535)) return fail(error, "--port out of range: ", std::to_string(port));
  if (!in_range(rtsp_port, 1, 65535))
    return fail(error, "--rtsp-port out of range: ", std::to_string(rtsp_port));
  if (!in_range(window, 1, 24 * 3600))
    return fail(error, "--created-window out of range: ", std::to_string(window));
  if (!in_range(ahead, 0, window))
    return fail(error, "--created-ahead out of range: ", std::to_string(ahead));
  if (!in_range(nonces, 1, 1 << 20))
    return fail(error, "--nonce-cache out of range: ", std::to_string(nonces));
  if (!in_range(timeout, 1, 3600))
    return fail(error, "--request-timeout out of range: ", std::to_string(timeout));
  settings.port = static_cast<guint>(port);
  settings.rtsp_port = static_cast<guint>(rtsp_port);
  settings.created_window_seconds = window;
  settings.created_ahead_seconds = ahead;
  settings.nonce_cache_size = static_cast<guint>(nonces);
  settings.request_timeout_seconds = static_cast<guint>(timeout);

  GUniqueObject<GInetAddress> inet(
      g_inet_address_new_from_string(settings.address.c_str()));
  if (!inet) return fail(error, "--address is not an IP address: ", settings.address);
  // Plain HTTP with clear-text passwords: keep it off every network.
  if (!g_inet_address_get_is_loopback(inet.get()))
    return fail(error, "--address is not a loopback address: ", settings.address);
  return TRUE;
}

}  // namespace wsuh::onvif
