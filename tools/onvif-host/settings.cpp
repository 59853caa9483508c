// SPDX-License-Identifier: MIT
#include "tools/onvif-host/settings.h"

#include <gio/gio.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>

#include <wsuh_sample_host.h>

#include "common/glib_owners.h"
#include "tools/onvif-host/http_digest.h"

namespace wsuh::onvif {
namespace {

// Turns the command line into a Settings and works out the limits that a setting of 0 leaves open.
// parse_settings() seeds an Options from the Settings it is given, lets GLib's parser write over
// it, checks the ranges and copies the values back. settings_help() formats its text from the same
// option table. A 0 stays 0 in Settings: max_connections(), max_peer_connections(),
// worker_threads() and nonce_share() resolve it at each call, so code that needs the effective
// limit must ask them and not read the field.
gboolean fail(GError **error, const char *message, const std::string &value) {
  g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "%s%s", message, value.c_str());
  return FALSE;
}

gboolean in_range(gint value, gint low, gint high) { return value >= low && value <= high; }

// "SHA-256,MD5": the algorithms by name, each once, at least one.
bool parse_algorithms(const char *text, std::vector<std::string> &algorithms) {
  // Collected aside, so that a list refused halfway leaves `algorithms` as it was.
  std::vector<std::string> parsed;
  GUniqueStrv names(g_strsplit(text, ",", -1));
  for (gchar **name = names.get(); *name != nullptr; ++name) {
    // g_strstrip() trims in place, inside the split copy, so "SHA-256, MD5" is read like
    // "SHA-256,MD5".
    const DigestAlgorithm *algorithm = find_digest_algorithm(g_strstrip(*name));
    if (algorithm == nullptr) return false;
    const std::string canonical(algorithm->name);
    // The table's own name is compared, not the text typed, so two accepted spellings of one
    // algorithm still count as a repeat.
    if (std::find(parsed.begin(), parsed.end(), canonical) != parsed.end()) return false;
    parsed.push_back(canonical);
  }
  // An empty text splits into no names at all and ends here.
  if (parsed.empty()) return false;
  algorithms = std::move(parsed);
  return true;
}

// The connections the descriptor limit leaves room for beside the host's own descriptors;
// at least one.
guint descriptors_for_connections() {
  const guint limit = descriptor_limit();
  // The values are unsigned: without the comparison, a limit below the reserve would wrap around
  // to a huge count.
  return limit > kReservedDescriptors ? limit - kReservedDescriptors : 1u;
}

}  // namespace

guint descriptor_limit() {
  struct rlimit limit {};
  // The soft limit is the one that binds the process. A failed call, no limit, or one too large
  // for a guint all come out as G_MAXUINT, which callers can treat as a very high limit without a
  // special case.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > G_MAXUINT)
    return G_MAXUINT;
  return static_cast<guint>(limit.rlim_cur);
}

guint max_connections(const Settings &settings) {
  // An explicit number is returned unclamped, since parse_settings() has already held it against
  // the descriptor limit; it may exceed kMostConnections, which bounds the default only. By the
  // help's figures (64 held back, at most 1024), a descriptor limit of 512 gives 448 connections
  // and one of 4096 gives 1024.
  if (settings.max_connections != 0) return settings.max_connections;
  return std::clamp(descriptors_for_connections(), 1u, kMostConnections);
}

guint max_peer_connections(const Settings &settings) {
  // A number above the total is cut down to it here, not refused while parsing.
  if (settings.max_peer_connections != 0)
    return std::min(settings.max_peer_connections, max_connections(settings));
  // A total below 4 would divide to 0 and shut out every peer, so at least 1 is left.
  return std::max(1u, max_connections(settings) / 4);
}

guint worker_threads(const Settings &settings) {
  return settings.threads != 0 ? settings.threads : std::max(1u, g_get_num_processors());
}

guint nonce_share(const Settings &settings) {
  if (settings.nonce_cache_size != 0) return settings.nonce_cache_size;
  const guint64 window =
      static_cast<guint64>(std::max<gint64>(settings.created_window_seconds + settings.created_ahead_seconds, 1));
  // Worked out in 64 bits, as the largest accepted settings would overflow a guint; the cap then
  // makes the cast back fit. By the help's figures (50000 a second, a window of 300 + 30 seconds),
  // 4 workers give 66000000, while 5 would give 82500000 and are cut to 67108864.
  const guint64 share = guint64{worker_threads(settings)} * kTokensPerWorkerSecond * window;
  return static_cast<guint>(std::min<guint64>(share, kMostNonceCacheSize));
}

namespace {

// The command line's options, bound to where parse_settings() reads them.
struct Options {
  // Signed, because G_OPTION_ARG_INT stores through a gint pointer; so a negative number arrives
  // as such and the range checks can refuse it.
  gint port, window, ahead, nonces, timeout, head_timeout, idle_timeout, requests, threads,
      connections, peer_connections, rtsp_port;
  // GLib allocates these when their option is given; the struct does not free them,
  // parse_settings() does.
  gchar *address = nullptr, *device = nullptr, *parameters = nullptr, *algorithms = nullptr;
  gboolean version = FALSE;

  // Starting from the current settings means an option left out keeps its value when everything is
  // copied back.
  explicit Options(const Settings &settings)
      : port(static_cast<gint>(settings.port)),
        window(static_cast<gint>(settings.created_window_seconds)),
        ahead(static_cast<gint>(settings.created_ahead_seconds)),
        nonces(static_cast<gint>(settings.nonce_cache_size)),
        timeout(static_cast<gint>(settings.request_timeout_seconds)),
        head_timeout(static_cast<gint>(settings.head_timeout_seconds)),
        idle_timeout(static_cast<gint>(settings.idle_timeout_seconds)),
        requests(static_cast<gint>(settings.max_requests)),
        threads(static_cast<gint>(settings.threads)),
        connections(static_cast<gint>(settings.max_connections)),
        peer_connections(static_cast<gint>(settings.max_peer_connections)),
        rtsp_port(static_cast<gint>(settings.rtsp_port)) {}
};

GOptionContext *option_context(Options &o) {
  // The array may be local because GLib copies the entries. The pointers in them still lead into
  // `o`, which must therefore outlive any parse with the returned context. The caller owns that
  // context.
  const GOptionEntry entries[] = {
      {"address", 'a', 0, G_OPTION_ARG_STRING, &o.address,
       "Loopback address to listen on (127.0.0.1)", "ADDRESS"},
      {"port", 'p', 0, G_OPTION_ARG_INT, &o.port, "TCP port (8080; 0 picks a free one)", "PORT"},
      {"device", 'd', 0, G_OPTION_ARG_FILENAME, &o.device,
       "Device tree to run on, in a mount namespace of the host's own (the device's own "
       "paths without it)",
       "DIR"},
      {"parameters", 0, 0, G_OPTION_ARG_FILENAME, &o.parameters,
       "Parameter store (DIR/etc/wsd/parameters.conf, else the sample host's)", "FILE"},
      {"created-window", 0, 0, G_OPTION_ARG_INT, &o.window,
       "Seconds a token's Created may lie behind the clock (300)", "SECONDS"},
      {"created-ahead", 0, 0, G_OPTION_ARG_INT, &o.ahead,
       "Seconds a token's Created may lie ahead of the clock (30)", "SECONDS"},
      {"nonce-cache", 0, 0, G_OPTION_ARG_INT, &o.nonces,
       "Nonces kept per user, past which the oldest go (0: for 50000 token requests a second "
       "on each worker over the window, the default; at most 67108864)",
       "COUNT"},
      {"threads", 0, 0, G_OPTION_ARG_INT, &o.threads,
       "Worker threads serving requests (0: one for each core, the default)", "COUNT"},
      {"request-timeout", 0, 0, G_OPTION_ARG_INT, &o.timeout,
       "Seconds a connection has to deliver a whole request, and to take its answer (20)",
       "SECONDS"},
      {"head-timeout", 0, 0, G_OPTION_ARG_INT, &o.head_timeout,
       "Seconds a new connection has to deliver its request's head (5)", "SECONDS"},
      {"idle-timeout", 0, 0, G_OPTION_ARG_INT, &o.idle_timeout,
       "Seconds a kept-alive connection has to deliver its next request's head (10)", "SECONDS"},
      {"max-requests", 0, 0, G_OPTION_ARG_INT, &o.requests,
       "Requests on one connection before the host closes it (1000)", "COUNT"},
      {"max-connections", 0, 0, G_OPTION_ARG_INT, &o.connections,
       "Connections at once (0: the descriptor limit less 64, at most 1024)", "COUNT"},
      {"max-peer-connections", 0, 0, G_OPTION_ARG_INT, &o.peer_connections,
       "Connections at once from one address (0: a quarter of --max-connections; at most that)",
       "COUNT"},
      {"digest-algorithms", 0, 0, G_OPTION_ARG_STRING, &o.algorithms,
       "HTTP Digest algorithms offered, in this order (SHA-256,MD5)", "LIST"},
      {"rtsp-port", 0, 0, G_OPTION_ARG_INT, &o.rtsp_port, "Port in the stream URI (554)", "PORT"},
      {"version", 0, 0, G_OPTION_ARG_NONE, &o.version, "Print the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  GOptionContext *context =
      g_option_context_new("- an ONVIF device on loopback that runs on the wsuh library");
  g_option_context_add_main_entries(context, entries, nullptr);
  return context;
}

}  // namespace

std::string settings_help() {
  const Settings defaults;
  Options options(defaults);
  GUniquePtr<GOptionContext> context(option_context(options));
  GUniquePtr<gchar> help(g_option_context_get_help(context.get(), TRUE, nullptr));
  return help.get();
}

// On FALSE `error` is set and `settings` may be partly changed, since the texts are stored before
// the numbers are checked: it is not to be used then.
gboolean parse_settings(int argc, char **argv, Settings &settings, GError **error) {
  GUniquePtr<gchar> address, device, parameters, algorithms;
  Options o(settings);
  GUniquePtr<GOptionContext> context(option_context(o));
  const gboolean parsed = g_option_context_parse(context.get(), &argc, &argv, error);
  // Owned from here on, before the first return, so that each way out frees them.
  address.reset(o.address);
  device.reset(o.device);
  parameters.reset(o.parameters);
  algorithms.reset(o.algorithms);
  gint &port = o.port, &window = o.window, &ahead = o.ahead, &nonces = o.nonces,
       &timeout = o.timeout, &head_timeout = o.head_timeout, &connections = o.connections,
       &peer_connections = o.peer_connections, &rtsp_port = o.rtsp_port;
  const gboolean version = o.version;
  if (!parsed) return FALSE;
  // --version wins over the other options: their values are neither checked nor stored.
  if (version) {
    settings.version = true;
    return TRUE;
  }

  if (address) settings.address = address.get();
  if (device) settings.device = device.get();
  // On a tree the sample host's own path is the tree's (enter_device_tree binds it).
  if (parameters)
    settings.parameters = parameters.get();
  else if (device)
    settings.parameters = WSUH_SAMPLE_HOST_PARAMETERS_FILE;
  // Port 0 is allowed here, as it asks for a free port; the RTSP port goes into a URI, where it
  // must be a real one, so its range starts at 1.
  if (!in_range(port, 0, 65535)) return fail(error, "--port out of range: ", std::to_string(port));
  if (!in_range(rtsp_port, 1, 65535))
    return fail(error, "--rtsp-port out of range: ", std::to_string(rtsp_port));
  if (!in_range(window, 1, 24 * 3600))
    return fail(error, "--created-window out of range: ", std::to_string(window));
  // The upper bound is the window itself, so the window has to be checked first.
  if (!in_range(ahead, 0, window))
    return fail(error, "--created-ahead out of range: ", std::to_string(ahead));
  if (!in_range(nonces, 0, static_cast<gint>(kMostNonceCacheSize)))
    return fail(error, "--nonce-cache out of range: ", std::to_string(nonces));
  if (!in_range(timeout, 1, 3600))
    return fail(error, "--request-timeout out of range: ", std::to_string(timeout));
  // Bounded by the request timeout, checked just above, as is the idle timeout below. Values left
  // at their default take part too: --request-timeout 8 alone is refused while the idle timeout
  // stays at 10.
  if (!in_range(head_timeout, 1, timeout))
    return fail(error, "--head-timeout out of range (1 to --request-timeout): ",
                std::to_string(head_timeout));
  if (!in_range(o.idle_timeout, 1, timeout))
    return fail(error, "--idle-timeout out of range (1 to --request-timeout): ",
                std::to_string(o.idle_timeout));
  if (!in_range(o.requests, 1, G_MAXINT))
    return fail(error, "--max-requests out of range: ", std::to_string(o.requests));
  if (!in_range(o.threads, 0, 1024))
    return fail(error, "--threads out of range (0 to 1024): ", std::to_string(o.threads));
  // The connections must leave the host descriptors of its own.
  const gint most = static_cast<gint>(std::min<guint>(descriptors_for_connections(), G_MAXINT));
  // 0 passes and is resolved later by max_connections(). `most` is capped at G_MAXINT before its
  // cast, so an unlimited descriptor count does not turn negative.
  if (connections != 0 && !in_range(connections, 1, most))
    return fail(error, "--max-connections out of range for the descriptor limit: ",
                std::to_string(connections));
  // Not compared with --max-connections, because max_peer_connections() takes the smaller of the
  // two.
  if (peer_connections != 0 && !in_range(peer_connections, 1, G_MAXINT))
    return fail(error, "--max-peer-connections out of range: ", std::to_string(peer_connections));
  // The order given is kept, as it is the order in which the algorithms are offered.
  if (algorithms && !parse_algorithms(algorithms.get(), settings.digest_algorithms))
    return fail(error, "--digest-algorithms: a list of SHA-256 and MD5, each once: ",
                algorithms.get());
  // These casts rely on the checks above: a negative number would become a huge unsigned one.
  settings.port = static_cast<guint>(port);
  settings.rtsp_port = static_cast<guint>(rtsp_port);
  settings.created_window_seconds = window;
  settings.created_ahead_seconds = ahead;
  settings.nonce_cache_size = static_cast<guint>(nonces);
  settings.request_timeout_seconds = static_cast<guint>(timeout);
  settings.head_timeout_seconds = static_cast<guint>(head_timeout);
  settings.idle_timeout_seconds = static_cast<guint>(o.idle_timeout);
  settings.max_requests = static_cast<guint>(o.requests);
  settings.threads = static_cast<guint>(o.threads);
  settings.max_connections = static_cast<guint>(connections);
  settings.max_peer_connections = static_cast<guint>(peer_connections);

  // Reads the stored address, not the option, so one already in `settings` is checked as well.
  GUniqueObject<GInetAddress> inet(
      g_inet_address_new_from_string(settings.address.c_str()));
  // Only a numeric address parses; a host name such as "localhost" is not looked up and ends here.
  if (!inet) return fail(error, "--address is not an IP address: ", settings.address);
  // Plain HTTP with clear-text passwords: keep it off every network.
  if (!g_inet_address_get_is_loopback(inet.get()))
    return fail(error, "--address is not a loopback address: ", settings.address);
  return TRUE;
}

}  // namespace wsuh::onvif
