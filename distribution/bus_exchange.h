/* SPDX-License-Identifier: MIT */
// One bounded exchange with a service on the system bus: the connection (with its
// authentication and "Hello"), the proxy and one method call all end within one deadline,
// after which the exchange fails as if the service were absent.
#pragma once

#include <gio/gio.h>

#include "common/glib_owners.h"

namespace wsuh {

// The whole exchange's bound, in milliseconds.
inline constexpr gint kExchangeBoundMs = 60000;

// The bound in force: kExchangeBoundMs unless a test of the static archive has set another.
gint exchange_bound_ms() noexcept;
// Shortens the bound for later exchanges (0 < ms < kExchangeBoundMs), or puts
// kExchangeBoundMs back (anything else). For the tests of the static archive; the shared
// library does not export it.
void set_exchange_bound_ms(gint bound_ms) noexcept;

// The two steps a failure report names: getting the connection and building the proxy,
// and the method call.
enum class ExchangeStep { proxy, call };

struct ExchangeFailure {
  ExchangeStep step = ExchangeStep::proxy;
  GUniquePtr<GError> error;
};

struct ServiceAddress {
  const char *bus_name;
  const char *object_path;
  const char *interface;
};

// Connects to the system bus on a connection of its own, builds a proxy of `service`
// with `proxy_flags` and calls `method` with `parameters` (a reference the exchange
// keeps). The reply, or nullptr with `failure` filled in. Blocks the calling thread for
// at most the bound (plus the few milliseconds of tearing the connection down); runs on
// a main context of its own, so that the caller's main context, if any, is not iterated.
GUniquePtr<GVariant> exchange_with_service(const ServiceAddress &service,
                                           GDBusProxyFlags proxy_flags, const char *method,
                                           GVariant *parameters, ExchangeFailure &failure);

}  // namespace wsuh
