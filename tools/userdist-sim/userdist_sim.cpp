// SPDX-License-Identifier: MIT
// userdist-sim: a user distribution service for tests and the sandbox. Owns
// "com.zarn.UserDistribution" on the bus it is given and answers the three methods.
//
//   userdist-sim [--address ADDRESS] [--log FILE] [--record FILE [--record-key FILE]]
//                [--delay-ms MS] [--hold] [--fail] [--exit-after N]
//
// Without --address it uses the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured). Prints
// "ready" on standard output once the name is owned. Every call gives one line on
// standard output (or --log FILE): the method, the user names and levels, passwords
// masked. --record FILE adds one machine-readable line per call: the method, a space and
// the parameters in GVariant text form (type-annotated) with every password replaced by
// "hmac-sha256:<hex>", its HMAC-SHA256 under a key drawn at start, or read from
// --record-key FILE: no dictionary reverses it, and only who holds the key can tell which
// password was sent. --hold keeps every answer until SIGUSR1, then gives them and
// answers every later call at once: a test holds a change at the service for as long as it
// needs. Exits on SIGTERM or SIGINT, after --exit-after N answered calls, or when the bus
// goes away.
#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/random.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr char kBusName[] = "com.zarn.UserDistribution";
constexpr char kObjectPath[] = "/com/zarn/UserDistribution";
constexpr char kErrorName[] = "com.zarn.UserDistribution.Error.Failed";
constexpr char kPasswordMask[] = "********";
// The record's key: drawn at start, or the caller's of at least this many bytes.
constexpr gsize kRecordKeyBytes = 32;
constexpr gsize kRecordKeyMinimum = 16;

constexpr char kIntrospection[] =
    "<node>"
    "  <interface name='com.zarn.UserDistribution'>"
    "    <method name='AddDistrUser'><arg type='a(ssssss)' name='users' direction='in'/></method>"
    "    <method name='ModifyDistrUser'><arg type='a(ssssss)' name='users' "
    "direction='in'/></method>"
    "    <method name='RemoveDistrUser'><arg type='a(ss)' name='users' direction='in'/></method>"
    "  </interface>"
    "</node>";

struct Options {
  gchar *address = nullptr;
  gchar *log_path = nullptr;
  gchar *record_path = nullptr;
  gchar *record_key_path = nullptr;
  gint delay_ms = 0;
  gboolean hold = FALSE;
  gboolean fail = FALSE;
  gint exit_after = 0;
  gboolean version = FALSE;

  Options() = default;
  Options(const Options &) = delete;
  Options &operator=(const Options &) = delete;
  // GOption hands the texts over to us.
  ~Options() {
    g_free(address);
    g_free(log_path);
    g_free(record_path);
    g_free(record_key_path);
  }
};

struct Service {
  Options options;
  FILE *log = stdout;
  FILE *record = nullptr;
  std::vector<guchar> record_key;
  GMainLoop *loop = nullptr;
  GDBusConnection *connection = nullptr;
  gint answered = 0;
  GPtrArray *held = nullptr;  // of GDBusMethodInvocation, while --hold holds them
  bool owned = false;  // the name was ours once: losing it then is the bus going away
  int status = 0;
};

FILE *open_output(const char *path) {
  // The record holds keyed password digests: owner only.
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE *file = fdopen(fd, "a");
  if (file != nullptr) (void)setvbuf(file, nullptr, _IOLBF, 0);
  return file;
}

std::string escaped(const gchar *text) {
  gchar *escaped = g_strescape(text, nullptr);
  std::string result(escaped);
  g_free(escaped);
  return result;
}

bool has_passwords(const gchar *method) { return g_strcmp0(method, "RemoveDistrUser") != 0; }

// "AddDistrUser: alice (level 8, password ********), bob (level 2, password ********)"
void log_call(FILE *log, const gchar *method, GVariant *users) {
  std::string line = std::string(method) + ":";
  GVariantIter iter;
  g_variant_iter_init(&iter, users);
  const char *separator = " ";
  for (GVariant *user = nullptr; (user = g_variant_iter_next_value(&iter)) != nullptr;
       g_variant_unref(user)) {
    const gchar *name = nullptr;
    g_variant_get_child(user, 0, "&s", &name);
    line += separator + escaped(name);
    separator = ", ";
    if (!has_passwords(method)) continue;
    const gchar *level = nullptr;
    g_variant_get_child(user, 2, "&s", &level);
    line += " (level " + escaped(level) + ", password " + kPasswordMask + ")";
  }
  (void)fprintf(log, "%s\n", line.c_str());
  (void)fflush(log);
}

gchar *password_digest(const std::vector<guchar> &key, const gchar *password) {
  gchar *hex = g_compute_hmac_for_string(G_CHECKSUM_SHA256, key.data(), key.size(), password, -1);
  gchar *digest = g_strconcat("hmac-sha256:", hex, nullptr);
  g_free(hex);
  return digest;
}

// The parameters as received, passwords replaced by their keyed digests.
GVariant *masked_parameters(const std::vector<guchar> &key, const gchar *method, GVariant *users) {
  if (!has_passwords(method)) return g_variant_new_tuple(&users, 1);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ssssss)"));
  GVariantIter iter;
  g_variant_iter_init(&iter, users);
  const gchar *member[6];
  while (g_variant_iter_next(&iter, "(&s&s&s&s&s&s)", &member[0], &member[1], &member[2],
                             &member[3], &member[4], &member[5])) {
    gchar *digest = password_digest(key, member[1]);
    g_variant_builder_add(&builder, "(ssssss)", member[0], digest, member[2], member[3], member[4],
                          member[5]);
    g_free(digest);
  }
  return g_variant_new("(a(ssssss))", &builder);
}

void record_call(const Service &service, const gchar *method, GVariant *users) {
  if (service.record == nullptr) return;
  FILE *record = service.record;
  GVariant *masked = g_variant_ref_sink(masked_parameters(service.record_key, method, users));
  gchar *text = g_variant_print(masked, TRUE);
  (void)fprintf(record, "%s %s\n", method, text);
  (void)fflush(record);
  g_free(text);
  g_variant_unref(masked);
}

void answer(Service *service, GDBusMethodInvocation *invocation) {
  if (service->options.fail)
    g_dbus_method_invocation_return_dbus_error(invocation, kErrorName,
                                               "the simulator refuses every change");
  else
    g_dbus_method_invocation_return_value(invocation, nullptr);
  ++service->answered;
  if (service->options.exit_after > 0 && service->answered >= service->options.exit_after) {
    g_dbus_connection_flush_sync(service->connection, nullptr, nullptr);
    g_main_loop_quit(service->loop);
  }
}

struct DelayedAnswer {
  Service *service;
  GDBusMethodInvocation *invocation;
};

gboolean answer_later(gpointer data) {
  auto *delayed = static_cast<DelayedAnswer *>(data);
  answer(delayed->service, delayed->invocation);
  g_free(delayed);
  return G_SOURCE_REMOVE;
}

void handle_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                 const gchar *method, GVariant *parameters, GDBusMethodInvocation *invocation,
                 gpointer data) {
  auto *service = static_cast<Service *>(data);
  GVariant *users = g_variant_get_child_value(parameters, 0);
  // Written before the answer, so that a caller that has its reply finds the lines.
  log_call(service->log, method, users);
  record_call(*service, method, users);
  g_variant_unref(users);
  if (service->held != nullptr) {
    g_ptr_array_add(service->held, invocation);
    return;
  }
  if (service->options.delay_ms <= 0) {
    answer(service, invocation);
    return;
  }
  auto *delayed = g_new(DelayedAnswer, 1);
  *delayed = {service, invocation};
  g_timeout_add(static_cast<guint>(service->options.delay_ms), answer_later, delayed);
  // answer_later() frees the delayed answer.
  // cppcheck-suppress memleak
}

void name_acquired(GDBusConnection *, const gchar *, gpointer data) {
  static_cast<Service *>(data)->owned = true;
  printf("ready\n");
  (void)fflush(stdout);
}

// Never owned: another service has the name, a failure. Owned once: the bus went away,
// which ends the service as it should.
void name_lost(GDBusConnection *, const gchar *name, gpointer data) {
  auto *service = static_cast<Service *>(data);
  if (!service->owned) {
    (void)fprintf(stderr, "userdist-sim: could not own %s\n", name);
    service->status = 1;
  }
  g_main_loop_quit(service->loop);
}

void bus_closed(GDBusConnection *, gboolean, GError *, gpointer data) {
  g_main_loop_quit(static_cast<Service *>(data)->loop);
}

// SIGUSR1: the held answers go out, in the order of the calls, and nothing is held again.
gboolean release(gpointer data) {
  auto *service = static_cast<Service *>(data);
  if (service->held == nullptr) return G_SOURCE_CONTINUE;
  GPtrArray *held = service->held;
  service->held = nullptr;
  g_ptr_array_set_free_func(held, nullptr);  // each answer takes its invocation
  for (guint i = 0; i < held->len; ++i)
    answer(service, static_cast<GDBusMethodInvocation *>(g_ptr_array_index(held, i)));
  g_ptr_array_unref(held);
  return G_SOURCE_CONTINUE;
}

gboolean stop(gpointer data) {
  g_main_loop_quit(static_cast<Service *>(data)->loop);
  return G_SOURCE_CONTINUE;
}

bool parse_options(int argc, char **argv, Options &options) {
  const GOptionEntry entries[] = {{"address", 0, 0, G_OPTION_ARG_STRING, &options.address,
                                   "Bus address (default: the system bus)", "ADDRESS"},
                                  {"log", 0, 0, G_OPTION_ARG_FILENAME, &options.log_path,
                                   "Write the call lines to FILE", "FILE"},
                                  {"record", 0, 0, G_OPTION_ARG_FILENAME, &options.record_path,
                                   "Write machine-readable call records to FILE", "FILE"},
                                  {"record-key", 0, 0, G_OPTION_ARG_FILENAME, &options.record_key_path,
                                   "Key the record's password digests with FILE's bytes", "FILE"},
                                  {"delay-ms", 0, 0, G_OPTION_ARG_INT, &options.delay_ms,
                                   "Delay every answer by MS milliseconds", "MS"},
                                  {"hold", 0, 0, G_OPTION_ARG_NONE, &options.hold,
                                   "Keep every answer until SIGUSR1", nullptr},
                                  {"fail", 0, 0, G_OPTION_ARG_NONE, &options.fail,
                                   "Answer every call with a D-Bus error", nullptr},
                                  {"exit-after", 0, 0, G_OPTION_ARG_INT, &options.exit_after,
                                   "Exit after answering N calls", "N"},
                                  {"version", 0, 0, G_OPTION_ARG_NONE, &options.version,
                                   "Print the version and exit", nullptr},
                                  {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  GOptionContext *context = g_option_context_new("- user distribution service simulator");
  g_option_context_add_main_entries(context, entries, nullptr);
  GError *error = nullptr;
  const bool parsed = g_option_context_parse(context, &argc, &argv, &error);
  if (!parsed) {
    (void)fprintf(stderr, "userdist-sim: %s\n", error->message);
    g_error_free(error);
  }
  g_option_context_free(context);
  if (!parsed) return false;
  // A negative time or count would pass for "none" unnoticed.
  for (const auto &[name, value] :
       {std::pair{"--delay-ms", options.delay_ms}, std::pair{"--exit-after", options.exit_after}}) {
    if (value < 0) {
      (void)fprintf(stderr, "userdist-sim: %s must not be negative (%d)\n", name, value);
      return false;
    }
  }
  return true;
}

// The key of the record's digests: the named file's bytes, or drawn now, never written.
bool load_record_key(const Options &options, std::vector<guchar> &key) {
  if (options.record_key_path == nullptr) {
    key.resize(kRecordKeyBytes);
    if (getrandom(key.data(), key.size(), 0) == static_cast<ssize_t>(key.size())) return true;
    (void)fprintf(stderr, "userdist-sim: no random key for the record (getrandom failed)\n");
    return false;
  }
  gchar *contents = nullptr;
  gsize length = 0;
  GError *error = nullptr;
  if (!g_file_get_contents(options.record_key_path, &contents, &length, &error)) {
    (void)fprintf(stderr, "userdist-sim: --record-key: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  key.assign(contents, contents + length);
  g_free(contents);
  if (length < kRecordKeyMinimum) {
    (void)fprintf(stderr, "userdist-sim: --record-key: %s holds %zu bytes, fewer than %zu\n",
                  options.record_key_path, length, kRecordKeyMinimum);
    return false;
  }
  return true;
}

GDBusConnection *connect(const Options &options) {
  GError *error = nullptr;
  GDBusConnection *connection =
      options.address != nullptr
          ? g_dbus_connection_new_for_address_sync(
                options.address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error)
          : g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (connection == nullptr) {
    (void)fprintf(stderr, "userdist-sim: cannot connect to the bus: %s\n", error->message);
    g_error_free(error);
  }
  return connection;
}

}  // namespace

int main(int argc, char **argv) {
  Service service;
  if (!parse_options(argc, argv, service.options)) return 2;
  if (service.options.version) {
    printf("userdist-sim %s\n", WSUH_VERSION);
    return fflush(stdout) == 0 ? 0 : 1;
  }
  if (service.options.log_path != nullptr &&
      (service.log = open_output(service.options.log_path)) == nullptr) {
    (void)fprintf(stderr, "userdist-sim: cannot open %s\n", service.options.log_path);
    return 2;
  }
  if (service.options.record_path != nullptr &&
      (service.record = open_output(service.options.record_path)) == nullptr) {
    (void)fprintf(stderr, "userdist-sim: cannot open %s\n", service.options.record_path);
    return 2;
  }
  if (service.options.record_path != nullptr && !load_record_key(service.options, service.record_key)) return 2;

  service.connection = connect(service.options);
  if (service.connection == nullptr) return 1;
  g_dbus_connection_set_exit_on_close(service.connection, FALSE);
  service.loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect(service.connection, "closed", G_CALLBACK(bus_closed), &service);

  GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  const GDBusInterfaceVTable vtable = {handle_call, nullptr, nullptr, {}};
  GError *error = nullptr;
  const guint object = g_dbus_connection_register_object(
      service.connection, kObjectPath, node->interfaces[0], &vtable, &service, nullptr, &error);
  if (object == 0) {
    (void)fprintf(stderr, "userdist-sim: cannot register %s: %s\n", kObjectPath, error->message);
    return 1;
  }
  const guint name = g_bus_own_name_on_connection(service.connection, kBusName,
                                                  G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                                  name_acquired, name_lost, &service, nullptr);
  if (service.options.hold) service.held = g_ptr_array_new_with_free_func(g_object_unref);
  g_unix_signal_add(SIGUSR1, release, &service);
  g_unix_signal_add(SIGTERM, stop, &service);
  g_unix_signal_add(SIGINT, stop, &service);

  g_main_loop_run(service.loop);

  if (service.held != nullptr) g_ptr_array_unref(service.held);  // unanswered, as the bus goes
  g_bus_unown_name(name);
  g_dbus_connection_unregister_object(service.connection, object);
  g_dbus_node_info_unref(node);
  g_object_unref(service.connection);
  g_main_loop_unref(service.loop);
  if (service.record != nullptr) (void)fclose(service.record);
  if (service.log != stdout) (void)fclose(service.log);
  return service.status;
}
