// SPDX-License-Identifier: MIT
// The bounded exchange. GLib's synchronous way onto the system bus cannot be bounded:
// g_bus_get_sync connects and authenticates with no timeout, and its "Hello" waits 25 s
// with no cancellable; its shared connection also ends the process when the bus goes
// away. So every step here is started asynchronously on a main context of the
// exchange's own, pushed as the thread's default, with one cancellable that a timeout
// source on that context cancels at the deadline:
//
//   address    g_dbus_address_get_for_bus_sync: the environment, no waiting
//   connect    g_dbus_address_get_stream, then g_dbus_connection_new on a connection
//              whose output wipes what it wrote: socket connect and authentication in
//              GLib's task thread pool, each read and write waiting on the cancellable
//   Hello      sent here, with what is left of the bound as its timeout
//   proxy      g_dbus_proxy_new: StartServiceByName and GetNameOwner, both cancellable
//   call       g_dbus_proxy_call, with what is left of the bound as its timeout
//
// Messages travel through GDBus's own worker thread. The library starts no thread.
#include "distribution/bus_exchange.h"

#include <atomic>

#include "distribution/wiping_connection.h"

namespace wsuh {
namespace {

std::atomic<gint> bound_in_force{kExchangeBoundMs};

constexpr char kBus[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
// Not a message-bus connection to GLib: it would send "Hello" itself, unbounded.
constexpr auto kConnectionFlags = G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT;

void store_result(GObject *, GAsyncResult *result, gpointer slot) {
  *static_cast<GAsyncResult **>(slot) = G_ASYNC_RESULT(g_object_ref(result));
}

class Exchange {
 public:
  explicit Exchange(gint bound_ms)
      : context_(g_main_context_new()),
        cancellable_(g_cancellable_new()),
        deadline_(g_timeout_source_new(static_cast<guint>(bound_ms))),
        deadline_us_(g_get_monotonic_time() + gint64{bound_ms} * 1000) {
    g_source_set_callback(deadline_.get(), on_deadline, this, nullptr);
    g_source_attach(deadline_.get(), context_.get());
    g_main_context_push_thread_default(context_.get());
  }

  ~Exchange() {
    g_source_destroy(deadline_.get());
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context_.get());
  }

  Exchange(const Exchange &) = delete;
  Exchange &operator=(const Exchange &) = delete;

  // What is left of the bound, rounded up, as a call's own timeout (at least 1 ms). The
  // bound never exceeds kExchangeBoundMs, so 32 bits hold it: a 64-bit division would be
  // left to libgcc_s on 32-bit ARM.
  gint remaining_ms() const {
    const gint64 left_us = deadline_us_ - g_get_monotonic_time();
    if (left_us <= 0) return 1;
    const auto left = static_cast<guint32>(MIN(left_us, gint64{kExchangeBoundMs} * 1000));
    return static_cast<gint>((left + 999) / 1000);
  }

  // Starts one step with start(cancellable, callback, slot), runs the exchange's context
  // until the step has completed, and hands its result to finish, whose answer it
  // returns. The result is dropped before returning: it holds the step's objects.
  template <typename Start, typename Finish>
  auto await(Start start, Finish finish) {
    GAsyncResult *result = nullptr;
    start(cancellable_.get(), store_result, &result);
    while (result == nullptr) g_main_context_iteration(context_.get(), TRUE);
    const GUniquePtr<GAsyncResult> owned(result);
    return finish(result);
  }

  // A step's error as the caller sees it: past the deadline, whatever the step reported
  // (cancelled, most often), the bound ran out.
  void settle(GUniquePtr<GError> &error) const {
    if (timed_out_)
      error.reset(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached"));
  }

  // Drops the connection and waits until GLib has let go of it too: what GLib still
  // queues for it (its "closed" signal) is dispatched on this context, which nobody
  // iterates once the exchange is over. Nothing here waits on the peer.
  void release(GUniquePtr<GDBusConnection> connection) {
    if (!connection) return;
    connection_gone_ = false;
    g_object_weak_ref(G_OBJECT(connection.get()), on_connection_gone, this);
    connection.reset();
    while (!connection_gone_) g_main_context_iteration(context_.get(), TRUE);
  }

 private:
  static gboolean on_deadline(gpointer data) {
    auto *self = static_cast<Exchange *>(data);
    self->timed_out_ = true;
    g_cancellable_cancel(self->cancellable_.get());
    return G_SOURCE_REMOVE;
  }

  // May run on GDBus's worker thread, which can drop the last reference. Once the flag
  // is set the exchange may be gone: only the context, held here, is touched after it.
  static void on_connection_gone(gpointer data, GObject *) {
    auto *self = static_cast<Exchange *>(data);
    GMainContext *context = g_main_context_ref(self->context_.get());
    self->connection_gone_ = true;
    g_main_context_wakeup(context);
    g_main_context_unref(context);
  }

  GUniquePtr<GMainContext> context_;
  GUniquePtr<GCancellable> cancellable_;
  GUniquePtr<GSource> deadline_;
  gint64 deadline_us_;
  bool timed_out_ = false;
  std::atomic<bool> connection_gone_{false};
};

// The bus's socket, on which the connection is made; its output wipes what it has
// written (wiping_connection.h), so that no copy of a message that carried passwords
// outlives its write.
GUniqueObject<GIOStream> open_stream(Exchange &exchange, const gchar *address, GUniquePtr<GError> &error) {
  const GUniqueObject<GIOStream> stream(exchange.await(
      [&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer slot) {
        g_dbus_address_get_stream(address, cancellable, done, slot);
      },
      [&](GAsyncResult *result) { return g_dbus_address_get_stream_finish(result, nullptr, out(error)); }));
  if (!stream) return nullptr;
  return GUniqueObject<GIOStream>(wsuh_wiping_connection_new(stream.get()));
}

// A connection of the exchange's own to the system bus, introduced with "Hello".
GUniquePtr<GDBusConnection> connect_to_bus(Exchange &exchange, GUniquePtr<GError> &error) {
  GUniquePtr<gchar> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, out(error)));
  if (!address) return nullptr;
  const GUniqueObject<GIOStream> stream = open_stream(exchange, address.get(), error);
  if (!stream) return nullptr;
  GUniquePtr<GDBusConnection> connection(exchange.await(
      [&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer slot) {
        g_dbus_connection_new(stream.get(), nullptr, kConnectionFlags, nullptr, cancellable, done, slot);
      },
      [&](GAsyncResult *result) { return g_dbus_connection_new_finish(result, out(error)); }));
  if (!connection) return nullptr;
  // A bus takes no other message before this one.
  const GUniquePtr<GVariant> unique_name(exchange.await(
      [&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer slot) {
        g_dbus_connection_call(connection.get(), kBus, kBusPath, kBus, "Hello", nullptr,
                               G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                               exchange.remaining_ms(), cancellable, done, slot);
      },
      [&](GAsyncResult *result) {
        return g_dbus_connection_call_finish(connection.get(), result, out(error));
      }));
  if (!unique_name) {
    exchange.release(std::move(connection));
    return nullptr;
  }
  return connection;
}

GUniquePtr<GDBusProxy> new_proxy(Exchange &exchange, GDBusConnection *connection,
                                 const ServiceAddress &service, GDBusProxyFlags flags,
                                 GUniquePtr<GError> &error) {
  return GUniquePtr<GDBusProxy>(exchange.await(
      [&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer slot) {
        g_dbus_proxy_new(connection, flags, nullptr, service.bus_name, service.object_path,
                         service.interface, cancellable, done, slot);
      },
      [&](GAsyncResult *result) { return g_dbus_proxy_new_finish(result, out(error)); }));
}

GUniquePtr<GVariant> call(Exchange &exchange, GDBusProxy *proxy, const char *method,
                          GVariant *parameters, GUniquePtr<GError> &error) {
  return GUniquePtr<GVariant>(exchange.await(
      [&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer slot) {
        g_dbus_proxy_call(proxy, method, parameters, G_DBUS_CALL_FLAGS_NONE,
                          exchange.remaining_ms(), cancellable, done, slot);
      },
      [&](GAsyncResult *result) { return g_dbus_proxy_call_finish(proxy, result, out(error)); }));
}

}  // namespace

gint exchange_bound_ms() noexcept { return bound_in_force; }

void set_exchange_bound_ms(gint bound_ms) noexcept {
  bound_in_force = bound_ms > 0 && bound_ms < kExchangeBoundMs ? bound_ms : kExchangeBoundMs;
}

GUniquePtr<GVariant> exchange_with_service(const ServiceAddress &service,
                                           GDBusProxyFlags proxy_flags, const char *method,
                                           GVariant *parameters, ExchangeFailure &failure) {
  Exchange exchange(exchange_bound_ms());
  failure.step = ExchangeStep::proxy;
  GUniquePtr<GDBusConnection> connection = connect_to_bus(exchange, failure.error);
  if (!connection) {
    exchange.settle(failure.error);
    return nullptr;
  }
  GUniquePtr<GVariant> reply;
  if (GUniquePtr<GDBusProxy> proxy =
          new_proxy(exchange, connection.get(), service, proxy_flags, failure.error)) {
    failure.step = ExchangeStep::call;
    reply = call(exchange, proxy.get(), method, parameters, failure.error);
  }
  if (!reply) exchange.settle(failure.error);
  exchange.release(std::move(connection));
  return reply;
}

}  // namespace wsuh
