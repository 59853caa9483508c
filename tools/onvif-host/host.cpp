// SPDX-License-Identifier: MIT
#include "tools/onvif-host/host.h"

#include <optional>
#include <string_view>

#include <wssecurity_uh.h>

#include "policy/namespace_table.h"
#include "tools/host-standin/host_standin.h"
#include "tools/onvif-host/faults.h"
#include "tools/onvif-host/limits.h"
#include "tools/onvif-host/log_text.h"
#include "tools/onvif-host/operations.h"
#include "tools/onvif-host/picture.h"
#include "tools/onvif-host/soap.h"

namespace wsuh::onvif {
namespace {

constexpr char kSoapContentType[] = "application/soap+xml; charset=utf-8";

// The security record wsd_get_wssecurity_userdata() hands the library for the request
// being served on this thread, for as long as this lives.
class RequestRecord {
 public:
  explicit RequestRecord(const wsd_wssecurity_userdata &record) {
    host_standin::set_thread_userdata(&record);
  }
  ~RequestRecord() { host_standin::set_thread_userdata(nullptr); }
  RequestRecord(const RequestRecord &) = delete;
  RequestRecord &operator=(const RequestRecord &) = delete;
};

bool soap_content_type(SoupServerMessage *message) {
  const char *type = soup_message_headers_get_content_type(
      soup_server_message_get_request_headers(message), nullptr);
  if (type == nullptr) return false;
  const std::string_view media(type);
  // SOAP 1.1 clients send text/xml; they get a VersionMismatch fault rather than a 415.
  return media == "application/soap+xml" || media == "text/xml" || media == "application/xml";
}

// The address and port the client reached, for the URIs the host hands out.
void local_address(SoupServerMessage *message, std::string &host, guint &port) {
  GSocketAddress *local = soup_server_message_get_local_address(message);
  if (local == nullptr || !G_IS_INET_SOCKET_ADDRESS(local)) return;
  auto *inet = G_INET_SOCKET_ADDRESS(local);
  GInetAddress *address = g_inet_socket_address_get_address(inet);
  GUniquePtr<gchar> text(g_inet_address_to_string(address));
  host = g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV6
             ? "[" + std::string(text.get()) + "]"
             : std::string(text.get());
  port = g_inet_socket_address_get_port(inet);
}

// The request target as the request line had it, which a Digest answer names.
std::string request_target(SoupServerMessage *message) {
  GUri *uri = soup_server_message_get_uri(message);
  std::string target = g_uri_get_path(uri);
  if (const char *query = g_uri_get_query(uri)) target += std::string("?") + query;
  return target;
}

void respond(SoupServerMessage *message, unsigned status, const SoapResponse &response) {
  const std::string text = response.serialize();
  soup_server_message_set_status(message, status, nullptr);
  soup_server_message_set_response(message, kSoapContentType, SOUP_MEMORY_COPY, text.data(),
                                   text.size());
}

void allow_only(SoupServerMessage *message, const char *methods) {
  soup_message_headers_replace(soup_server_message_get_response_headers(message), "Allow",
                               methods);
  soup_server_message_set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
}

std::optional<Fault> envelope_fault(EnvelopeProblem problem) {
  switch (problem) {
    case EnvelopeProblem::none:
    case EnvelopeProblem::too_large:
      return std::nullopt;
    case EnvelopeProblem::not_xml:
      return Fault::well_formed;
    case EnvelopeProblem::version_mismatch:
      return Fault::version_mismatch;
    case EnvelopeProblem::no_operation:
      return Fault::no_tag;
    case EnvelopeProblem::must_understand:
      return Fault::must_understand;
  }
  return Fault::well_formed;
}

const char *fault_name(Fault fault) {
  const FaultText &text = describe(fault);
  return (text.detail.empty() ? (text.subcode.empty() ? text.code : text.subcode) : text.detail)
      .data();
}

}  // namespace

OnvifHost::OnvifHost(Settings settings)
    : settings_(std::move(settings)),
      tokens_(settings_.created_window_seconds * G_TIME_SPAN_SECOND,
              settings_.created_ahead_seconds * G_TIME_SPAN_SECOND, settings_.nonce_cache_size),
      digest_(kDigestRealm, kDigestNonceLifetime, settings_.nonce_cache_size),
      picture_(draw_test_picture()),
      server_(soup_server_new("server-header", "onvif-host ", nullptr)),
      connections_(std::make_unique<Connections>(server_.get(), kRequestLimits.body_bytes,
                                                 settings_.request_timeout_seconds)) {
  soup_server_add_handler(server_.get(), kDeviceServicePath, on_soap, this, nullptr);
  soup_server_add_handler(server_.get(), kMediaServicePath, on_soap, this, nullptr);
  soup_server_add_handler(server_.get(), kSnapshotPath, on_snapshot, this, nullptr);
}

OnvifHost::~OnvifHost() {
  connections_.reset();
  soup_server_disconnect(server_.get());
}

gboolean OnvifHost::listen(GError **error) {
  GUniqueObject<GInetAddress> address(g_inet_address_new_from_string(settings_.address.c_str()));
  if (!address) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "not an IP address: %s",
                settings_.address.c_str());
    return FALSE;
  }
  GUniqueObject<GSocketAddress> socket_address(
      g_inet_socket_address_new(address.get(), static_cast<guint16>(settings_.port)));
  return connections_->listen(socket_address.get(), error);
}

std::string OnvifHost::base_uri() const {
  GInetSocketAddress *bound = connections_->address();
  if (bound == nullptr) return "";
  GInetAddress *address = g_inet_socket_address_get_address(bound);
  GUniquePtr<gchar> text(g_inet_address_to_string(address));
  const std::string host = g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV6
                               ? "[" + std::string(text.get()) + "]"
                               : std::string(text.get());
  return "http://" + host + ":" + std::to_string(g_inet_socket_address_get_port(bound)) + "/";
}

void OnvifHost::on_soap(SoupServer *, SoupServerMessage *message, const char *path, GHashTable *,
                        gpointer self) {
  static_cast<OnvifHost *>(self)->serve_soap(message, path);
}

void OnvifHost::on_snapshot(SoupServer *, SoupServerMessage *message, const char *, GHashTable *,
                            gpointer self) {
  static_cast<OnvifHost *>(self)->serve_snapshot(message);
}

void OnvifHost::serve_soap(SoupServerMessage *message, const char *path) {
  const std::string_view method = soup_server_message_get_method(message);
  if (method != "POST") return allow_only(message, "POST");
  if (!soap_content_type(message)) {
    soup_server_message_set_status(message, SOUP_STATUS_UNSUPPORTED_MEDIA_TYPE, nullptr);
    return;
  }
  GUniquePtr<GBytes> body(
      soup_message_body_flatten(soup_server_message_get_request_body(message)));
  gsize size = 0;
  const auto *data = static_cast<const char *>(g_bytes_get_data(body.get(), &size));

  SoapResponse response;
  Outcome outcome;
  outcome.fault = answer(message, std::string_view(data, size), response, outcome);
  unsigned status = outcome.status != 0 ? outcome.status : unsigned{SOUP_STATUS_OK};
  if (outcome.status != 0) {
    soup_server_message_set_status(message, status, nullptr);
  } else {
    if (outcome.fault) {
      write_fault(response, *outcome.fault);
      status = http_status(*outcome.fault);
    }
    if (outcome.challenge) {
      challenge(message, outcome.stale);
      status = SOUP_STATUS_UNAUTHORIZED;
    }
    respond(message, status, response);
  }
  g_message("%s %s as %s: %u %s", printable(path).c_str(),
            outcome.key.empty() ? "-" : printable(outcome.key).c_str(),
            printable(outcome.caller).c_str(), status,
            outcome.fault ? fault_name(*outcome.fault) : "");
}

std::optional<Fault> OnvifHost::answer(SoupServerMessage *message, std::string_view text,
                                       SoapResponse &response, Outcome &outcome) {
  // The HTTP credentials first: they need nothing of the body.
  const DigestAuth::Result http = check_digest(message);
  outcome.stale = http.stale;
  // HTTP clients that authenticate with Digest probe without a body (and so without
  // sending it twice): ask them for credentials rather than for an envelope.
  if (http.kind == DigestAuth::Result::Kind::absent && text.empty()) {
    outcome.challenge = true;
    return Fault::not_authorized;
  }

  SoapRequest request;
  const EnvelopeProblem problem = read_envelope(text, request);
  if (problem == EnvelopeProblem::too_large) {
    outcome.status = SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE;
    return std::nullopt;
  }
  if (auto fault = envelope_fault(problem)) return fault;

  const std::string ns_uri(namespace_of(request.operation));
  const gchar *prefix = wssecurity_uh_namespace_to_prefix(ns_uri.c_str());
  if (prefix == nullptr) return Fault::unknown_action;
  GUniquePtr<gchar> key(
      g_strdup_printf("%s%c%s", prefix, ':', std::string(name_of(request.operation)).c_str()));
  outcome.key = key.get();

  std::string username;
  const Credentials credentials = authenticate(request, http, username, outcome);
  if (!admitted(message, credentials, username, outcome.key)) {
    // Core: a request that needs a user and brings no credentials is asked for Digest ones,
    // as is one whose Digest answer was refused.
    outcome.challenge = credentials == Credentials::none || credentials == Credentials::refused_digest;
    return Fault::not_authorized;
  }

  const Handler handler = find_operation(outcome.key);
  if (handler == nullptr) return Fault::action_not_supported;
  RequestContext context{settings_, settings_.address, settings_.port};
  local_address(message, context.host, context.port);
  return handler(context, request.operation, response);
}

// The HTTP credentials are checked first, and refused ones end the check. Otherwise, with
// both, the message's own token names the caller. Refused credentials leave the caller
// anonymous, for the operations that need no user (a client whose clock is off must still
// learn the device's time).
OnvifHost::Credentials OnvifHost::authenticate(const SoapRequest &request,
                                               const DigestAuth::Result &http,
                                               std::string &username, Outcome &outcome) {
  if (http.kind == DigestAuth::Result::Kind::refused) return Credentials::refused_digest;
  UsernameToken token;
  switch (read_username_token(request.header, token)) {
    case TokenLookup::absent:
      if (http.kind != DigestAuth::Result::Kind::accepted) return Credentials::none;
      username = outcome.caller = http.username;
      return Credentials::user;
    case TokenLookup::unusable:
      g_message("refused an unreadable UsernameToken");
      return Credentials::refused;
    case TokenLookup::found:
      break;
  }
  const TokenVerdict verdict = tokens_.check(token, g_get_real_time());
  if (verdict != TokenVerdict::accepted) {
    g_message("refused the token of %s: %s", printable(token.username).c_str(), describe(verdict));
    return Credentials::refused;
  }
  username = outcome.caller = token.username;
  return Credentials::user;
}

// An authenticated user gets its level bits and qualifier2 1; anyone else is anonymous.
bool OnvifHost::admitted(SoupServerMessage *message, Credentials credentials,
                         const std::string &username, const std::string &key) {
  wsd_wssecurity_userdata record{};
  if (credentials == Credentials::user) {
    record.levels = static_cast<guint32>(wssecurity_uh_get_user_level(username.c_str()));
    record.qualifier2 = 1;
  } else {
    record.levels = WSSECURITY_UH_LEVEL_ANONYMOUS;
  }
  const RequestRecord current(record);
  return wssecurity_uh_allowed_access(message, key.c_str(), nullptr, nullptr);
}

DigestAuth::Result OnvifHost::check_digest(SoupServerMessage *message) {
  const char *authorization = soup_message_headers_get_one(
      soup_server_message_get_request_headers(message), "Authorization");
  DigestAuth::Result result = digest_.check(authorization, soup_server_message_get_method(message),
                                            request_target(message), g_get_monotonic_time());
  if (result.kind == DigestAuth::Result::Kind::refused)
    g_message("refused the Digest answer of %s: %s",
              result.username.empty() ? "-" : printable(result.username).c_str(), result.reason);
  return result;
}

void OnvifHost::challenge(SoupServerMessage *message, bool stale) {
  SoupMessageHeaders *headers = soup_server_message_get_response_headers(message);
  for (const std::string &value : digest_.challenges(stale, g_get_monotonic_time()))
    soup_message_headers_append(headers, "WWW-Authenticate", value.c_str());
  soup_server_message_set_status(message, SOUP_STATUS_UNAUTHORIZED, nullptr);
}

void OnvifHost::serve_snapshot(SoupServerMessage *message) {
  const std::string_view method = soup_server_message_get_method(message);
  if (method != "GET" && method != "HEAD") return allow_only(message, "GET, HEAD");
  std::string user = "anonymous";
  if (!url_access_.everyone(kSnapshotGroup)) {
    const DigestAuth::Result login = check_digest(message);
    if (login.kind != DigestAuth::Result::Kind::accepted) {
      challenge(message, login.stale);
      g_message("%s as %s: 401", kSnapshotPath,
                login.username.empty() ? "anonymous" : printable(login.username).c_str());
      return;
    }
    user = login.username;
    if (!url_access_.admits(kSnapshotGroup, user.c_str())) {
      g_message("%s as %s: 403, not in the URL policy", kSnapshotPath, printable(user).c_str());
      soup_server_message_set_status(message, SOUP_STATUS_FORBIDDEN, nullptr);
      return;
    }
  }
  soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
  soup_server_message_set_response(message, "image/jpeg", SOUP_MEMORY_STATIC, picture_.data(),
                                   picture_.size());
  g_message("%s as %s: 200", kSnapshotPath, printable(user).c_str());
}

}  // namespace wsuh::onvif
