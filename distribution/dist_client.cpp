// SPDX-License-Identifier: MIT
// The user distribution service's client. Failures are reported through syslog at
// LOG_EMERG: a change that cannot be distributed is lost to the device's other user stores.
#include "distribution/dist_client.h"

#include <syslog.h>

#include <cstring>

#include <wssecurity_uh.h>

#include "common/hash_table.h"
#include "common/glib_owners.h"
#include "distribution/bus_exchange.h"

namespace {

constexpr wsuh::ServiceAddress kService{"com.zarn.UserDistribution", "/com/zarn/UserDistribution",
                                        "com.zarn.UserDistribution"};
constexpr char kUserKind[] = "WS";
constexpr auto kProxyFlags = static_cast<GDBusProxyFlags>(
    G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS);

void report_failure(const char *step, const char *message) {
  syslog(LOG_EMERG, "Panic: User distribution failed (%s): %s\n", step, message);
}

// The steps keep the names of GLib's synchronous calls, which integrators' log filters
// know: getting the connection and building the proxy, and the method call.
const char *step_name(wsuh::ExchangeStep step) {
  return step == wsuh::ExchangeStep::call ? "g_dbus_proxy_call_sync" : "g_dbus_proxy_new_for_bus_sync";
}

bool is_wire_text(const gchar *text) {
  return text != nullptr && g_utf8_validate(text, -1, nullptr);
}

// What keeps a record off the wire, or nullptr. Never names the offending text: a
// password must not reach the log, and a broken name would garble it.
const char *unsendable(const wssecurity_uh_user_info *user, bool with_password) {
  if (user == nullptr || !is_wire_text(user->username))
    return "a user name is missing or not valid UTF-8";
  if (with_password && !is_wire_text(user->password))
    return "a password is missing or not valid UTF-8";
  return nullptr;
}

// GVariant refuses texts that are not UTF-8 (and would leave a broken message), so the
// whole request is checked before anything is built.
bool sendable(GHashTable *users, bool with_password, const char *step) {
  for (auto [key, user] : wsuh::entries<const wssecurity_uh_user_info>(users)) {
    if (const char *why = unsendable(user, with_password)) {
      report_failure(step, why);
      return false;
    }
  }
  return true;
}

void free_secret_text(gpointer text) { wsuh::free_secret(static_cast<gchar *>(text)); }

// A string value over a copy of `text` that the library owns and wipes when GLib lets go
// of it: g_variant_new_string would copy the text into a block GLib frees unwiped. GDBus
// reads the value's text in place when it serializes the message.
GVariant *secret_string(const gchar *text) {
  gchar *copy = g_strdup(text);
  return g_variant_new_from_data(G_VARIANT_TYPE_STRING, copy, strlen(copy) + 1, TRUE, free_secret_text, copy);
}

template <typename AddRecord>
GVariant *build_tuple(GHashTable *users, const char *array_type, const char *tuple_type,
                      AddRecord add_record) {
  wsuh::GUniquePtr<GVariantBuilder> builder(g_variant_builder_new(G_VARIANT_TYPE(array_type)));
  for (auto [key, user] : wsuh::entries<const wssecurity_uh_user_info>(users))
    add_record(builder.get(), user);
  return g_variant_new(tuple_type, builder.get());
}

GVariant *build_removal(GHashTable *users) {
  return build_tuple(users, "a(ss)", "(a(ss))",
                     [](GVariantBuilder *builder, const wssecurity_uh_user_info *user) {
                       g_variant_builder_add(builder, "(ss)", user->username, kUserKind);
                     });
}

gboolean send_users(const char *method, GHashTable *users) {
  if (!sendable(users, true, "user_dist_proxy_build_users")) return FALSE;
  return user_dist_proxy_call(method, user_dist_proxy_build_users(users));
}

}  // namespace

GVariant *user_dist_proxy_build_users(GHashTable *users) {
  return build_tuple(users, "a(ssssss)", "(a(ssssss))",
                     [](GVariantBuilder *builder, const wssecurity_uh_user_info *user) {
                       wsuh::GUniquePtr<gchar> level(g_strdup_printf("%d", user->level));
                       GVariant *fields[] = {g_variant_new_string(user->username), secret_string(user->password),
                                             g_variant_new_string(level.get()),  g_variant_new_string(""),
                                             g_variant_new_string(""),           g_variant_new_string(kUserKind)};
                       g_variant_builder_add_value(builder, g_variant_new_tuple(fields, G_N_ELEMENTS(fields)));
                     });
}

gboolean user_dist_proxy_call(const gchar *method, GVariant *parameters) {
  // Owns the floating parameters until the call takes its own reference.
  const wsuh::GUniquePtr<GVariant> owned(g_variant_ref_sink(parameters));
  wsuh::ExchangeFailure failure;
  const wsuh::GUniquePtr<GVariant> reply(
      wsuh::exchange_with_service(kService, kProxyFlags, method, owned.get(), failure));
  if (!reply) {
    report_failure(step_name(failure.step), failure.error->message);
    return FALSE;
  }
  return TRUE;
}

extern "C" {

gboolean user_dist_proxy_add_users(GHashTable *users) { return send_users("AddDistrUser", users); }

gboolean user_dist_proxy_mod_users(GHashTable *users) {
  return send_users("ModifyDistrUser", users);
}

gboolean user_dist_proxy_remove_users(GHashTable *users) {
  if (!sendable(users, false, "user_dist_proxy_remove_users")) return FALSE;
  return user_dist_proxy_call("RemoveDistrUser", build_removal(users));
}

}  // extern "C"
