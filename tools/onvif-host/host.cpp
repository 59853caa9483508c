#include "tools/onvif-host/host.h"

#include <memory>
#include <optional>
#include <string_view>

#include <wssecurity_uh.h>

#include "common/glib_owners.h"
#include "policy/namespace_table.h"
#include "tools/host-standin/host_standin.h"
#include "tools/onvif-host/faults.h"
#include "tools/onvif-host/operations.h"
#include "tools/onvif-host/picture.h"
#include "tools/onvif-host/soap.h"

namespace wsuh::onvif {
namespace {

constexpr gsize kMaxRequestBytes = 1 << 20;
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

struct BytesUnref {
  void operator()(GBytes *bytes) const noexcept { g_bytes_unref(bytes); }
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

void respond(SoupServerMessage *message, unsigned status, const SoapResponse &response) {
  const std::string text = response.serialize();
  soup_server_message_set_status(message, status, nullptr);
  soup_server_message_set_response(message, kSoapContentType, SOUP_MEMORY_COPY, text.data(),
                                   text.size());
}

std::optional<Fault> envelope_fault(EnvelopeProblem problem) {
  switch (problem) {
    case EnvelopeProblem::none:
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

struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

const char *fault_name(Fault fault) {
  const FaultText &text = describe(fault);
  return (text.detail.empty() ? (text.subcode.empty() ? text.code : text.subcode) : text.detail)
      .data();
}

}  // namespace

OnvifHost::OnvifHost(Settings settings)
    : settings_(std::move(settings)),
      tokens_(settings_.created_window_seconds * G_TIME_SPAN_SECOND, settings_.nonce_cache_size),
      picture_(draw_test_picture()) {
  server_ = soup_server_new("server-header", "onvif-host ", nullptr);
  soup_server_add_handler(server_, kDeviceServicePath, on_soap, this, nullptr);
  soup_server_add_handler(server_, kMediaServicePath, on_soap, this, nullptr);
  soup_server_add_handler(server_, kSnapshotPath, on_snapshot, this, nullptr);

  snapshot_login_ = soup_auth_domain_digest_new("realm", kDigestRealm, nullptr);
  soup_auth_domain_digest_set_auth_callback(snapshot_login_, digest_password, nullptr, nullptr);
  soup_auth_domain_add_path(snapshot_login_, kSnapshotPath);
  soup_auth_domain_set_filter(snapshot_login_, snapshot_needs_login, this, nullptr);
  soup_server_add_auth_domain(server_, snapshot_login_);
}

OnvifHost::~OnvifHost() {
  soup_server_disconnect(server_);
  g_object_unref(snapshot_login_);
  g_object_unref(server_);
}

gboolean OnvifHost::listen(GError **error) {
  ObjectPtr<GInetAddress> address(g_inet_address_new_from_string(settings_.address.c_str()));
  if (!address) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "not an IP address: %s",
                settings_.address.c_str());
    return FALSE;
  }
  ObjectPtr<GSocketAddress> socket_address(
      g_inet_socket_address_new(address.get(), static_cast<guint16>(settings_.port)));
  return soup_server_listen(server_, socket_address.get(), static_cast<SoupServerListenOptions>(0),
                            error);
}

std::string OnvifHost::base_uri() const {
  GSList *uris = soup_server_get_uris(server_);
  std::string text;
  if (uris != nullptr) {
    GUniquePtr<gchar> printed(g_uri_to_string(static_cast<GUri *>(uris->data)));
    text = printed.get();
  }
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  return text;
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
  if (method != "POST") {
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "Allow",
                                 "POST");
    soup_server_message_set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
    return;
  }
  if (!soap_content_type(message)) {
    soup_server_message_set_status(message, SOUP_STATUS_UNSUPPORTED_MEDIA_TYPE, nullptr);
    return;
  }
  std::unique_ptr<GBytes, BytesUnref> body(
      soup_message_body_flatten(soup_server_message_get_request_body(message)));
  gsize size = 0;
  const auto *data = static_cast<const char *>(g_bytes_get_data(body.get(), &size));
  if (size > kMaxRequestBytes) {
    soup_server_message_set_status(message, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, nullptr);
    return;
  }

  SoapResponse response;
  Outcome outcome;
  outcome.fault = answer(message, std::string_view(data, size), response, outcome);
  unsigned status = SOUP_STATUS_OK;
  if (outcome.fault) {
    write_fault(response, *outcome.fault);
    status = http_status(*outcome.fault);
  }
  respond(message, status, response);
  g_message("%s %s as %s: %u %s", path, outcome.key.empty() ? "-" : outcome.key.c_str(),
            outcome.caller.c_str(), status, outcome.fault ? fault_name(*outcome.fault) : "");
}

std::optional<Fault> OnvifHost::answer(SoupServerMessage *message, std::string_view text,
                                       SoapResponse &response, Outcome &outcome) {
  SoapRequest request;
  if (auto fault = envelope_fault(read_envelope(text, request))) return fault;

  wsd_wssecurity_userdata record{};
  if (auto fault = authenticate(request, record, outcome)) return fault;

  const std::string ns_uri(namespace_of(request.operation));
  const gchar *prefix = wssecurity_uh_namespace_to_prefix(ns_uri.c_str());
  if (prefix == nullptr) return Fault::unknown_action;
  GUniquePtr<gchar> key(
      g_strdup_printf("%s%c%s", prefix, ':', std::string(name_of(request.operation)).c_str()));
  outcome.key = key.get();
  {
    const RequestRecord current(record);
    if (!wssecurity_uh_allowed_access(message, key.get(), nullptr, nullptr))
      return Fault::not_authorized;
  }

  const Handler handler = find_operation(outcome.key);
  if (handler == nullptr) return Fault::action_not_supported;
  RequestContext context{settings_, settings_.address, settings_.port};
  local_address(message, context.host, context.port);
  return handler(context, request.operation, response);
}

// An authenticated user gets its level bits and qualifier2 1; a request without a token
// is anonymous.
std::optional<Fault> OnvifHost::authenticate(const SoapRequest &request,
                                             wsd_wssecurity_userdata &record, Outcome &outcome) {
  UsernameToken token;
  switch (read_username_token(request.header, token)) {
    case TokenLookup::absent:
      record.levels = WSSECURITY_UH_LEVEL_ANONYMOUS;
      record.qualifier2 = 0;
      return std::nullopt;
    case TokenLookup::unusable:
      outcome.caller = "an unreadable token";
      return Fault::not_authorized;
    case TokenLookup::found:
      break;
  }
  outcome.caller = token.username;
  const TokenVerdict verdict = tokens_.check(token, g_get_real_time());
  if (verdict != TokenVerdict::accepted) {
    g_message("refused the token of %s: %s", token.username.c_str(), describe(verdict));
    return Fault::not_authorized;
  }
  record.levels = static_cast<guint32>(wssecurity_uh_get_user_level(token.username.c_str()));
  record.qualifier2 = 1;
  return std::nullopt;
}

gboolean OnvifHost::snapshot_needs_login(SoupAuthDomain *, SoupServerMessage *, gpointer self) {
  return !static_cast<OnvifHost *>(self)->url_access_.everyone(kSnapshotGroup);
}

char *OnvifHost::digest_password(SoupAuthDomain *, SoupServerMessage *, const char *username,
                                 gpointer) {
  struct Encoded {
    const char *username;
    char *password = nullptr;
  } encoded{username};
  // The stored password never leaves the library's check: only its digest form does.
  wssecurity_uh_password_check check{[](gpointer data, const gchar *stored) -> gint {
                                       auto *out = static_cast<Encoded *>(data);
                                       if (stored == nullptr) return 0;
                                       out->password = soup_auth_domain_digest_encode_password(
                                           out->username, kDigestRealm, stored);
                                       return 1;
                                     },
                                     &encoded};
  wssecurity_uh_validate_password(&check, username);
  return encoded.password;
}

void OnvifHost::serve_snapshot(SoupServerMessage *message) {
  const std::string_view method = soup_server_message_get_method(message);
  if (method != "GET" && method != "HEAD") {
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "Allow",
                                 "GET, HEAD");
    soup_server_message_set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
    return;
  }
  GUniquePtr<gchar> user;
  if (!url_access_.everyone(kSnapshotGroup)) {
    user.reset(soup_auth_domain_accepts(snapshot_login_, message));
    if (!user) {
      soup_auth_domain_challenge(snapshot_login_, message);
      return;
    }
    if (!url_access_.admits(kSnapshotGroup, user.get())) {
      g_message("%s as %s: 403, not in the URL policy", kSnapshotPath, user.get());
      soup_server_message_set_status(message, SOUP_STATUS_FORBIDDEN, nullptr);
      return;
    }
  }
  soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
  soup_server_message_set_response(message, "image/jpeg", SOUP_MEMORY_STATIC, picture_.data(),
                                   picture_.size());
  g_message("%s as %s: 200", kSnapshotPath, user ? user.get() : "anonymous");
}

}  // namespace wsuh::onvif
