/* SPDX-License-Identifier: MIT */
// Client of the user distribution service on the system bus: one synchronous method call
// per user change, no state kept between calls.
#pragma once

#include <gio/gio.h>

// The "(a(ssssss))" parameters for a request table, as a floating reference. Every
// record must hold a user name and a password that are valid UTF-8; the exported
// operations make sure of that before they build.
GVariant *user_dist_proxy_build_users(GHashTable *users);

// One exchange with the service: calls `method` with `parameters`, which it takes over in
// every case. TRUE when a reply came back; failures, and an exchange that the bound of
// distribution/bus_exchange.h ran out on, are reported through syslog.
gboolean user_dist_proxy_call(const gchar *method, GVariant *parameters);
