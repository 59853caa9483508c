// SPDX-License-Identifier: MIT
#include "tools/onvif-host/host.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include <libxml/parser.h>

#include <wssecurity_uh.h>
#include <wsuh_sample_host.h>

#include "tools/onvif-host/faults.h"
#include "tools/onvif-host/library_gate.h"
#include "tools/onvif-host/limits.h"
#include "tools/onvif-host/log_text.h"
#include "tools/onvif-host/log_writer.h"
#include "tools/onvif-host/operations.h"
#include "tools/onvif-host/picture.h"
#include "tools/onvif-host/services.h"
#include "tools/onvif-host/soap.h"

namespace wsuh::onvif {
namespace {

constexpr char kSoapContentType[] = "application/soap+xml; charset=utf-8";
constexpr unsigned kOk = 200, kUnauthorized = 401, kForbidden = 403, kMethodNotAllowed = 405,
                   kTooLarge = 413, kUnsupportedMediaType = 415;
// No ONVIF operation's name comes near this (the longest are some 40 bytes): a longer one
// is answered without asking the library, whose message about it would quote it whole.
constexpr std::size_t kMostOperationNameBytes = 64;
// Connections made to go that may still hold their descriptors while new ones come in.
constexpr guint kClosingConnections = 32;

// The security record wsd_get_wssecurity_userdata() hands the library for the request
// being served on this thread, for as long as this lives: an authenticated user's, or an
// anonymous caller's, as the sample host fills them. The one place the host fills a
// record.
class RequestRecord {
 public:
  // A null `user` selects the anonymous record. For a name, the level comes from the library's own
  // lookup, not from anything the request claims.
  explicit RequestRecord(const char *user) {
    if (user != nullptr)
      wsuh_sample_host_userdata_authenticated(&record_, wssecurity_uh_get_user_level(user));
    else
      wsuh_sample_host_userdata_anonymous(&record_);
    // Comes last, so that the address handed over is that of a filled record.
    wsuh_sample_host_set_userdata(&record_);
  }
  // Withdraws the record before record_ goes, so that the sample host is not left with a pointer
  // into a dead object.
  ~RequestRecord() { wsuh_sample_host_set_userdata(nullptr); }
  // A copy's destructor would withdraw the record while the original still needs it.
  RequestRecord(const RequestRecord &) = delete;
  RequestRecord &operator=(const RequestRecord &) = delete;

 private:
  wsd_wssecurity_userdata record_{};
};

// Compares the bare media type. on_request() has libsoup split off the parameters, so
// "application/soap+xml; charset=utf-8" arrives as "application/soap+xml" and passes.
bool soap_content_type(const char *type) {
  if (type == nullptr) return false;
  const std::string_view media(type);
  // SOAP 1.1 clients send text/xml; they get a VersionMismatch fault rather than a 415.
  return media == "application/soap+xml" || media == "text/xml" || media == "application/xml";
}

// What a request's password or proof passed through on the stack (libxml2's buffers, the
// hashes' inputs) lies below the frame that served it: zeroed once it is answered, so that
// no password lingers there for the frames of later requests to leave alone.
[[gnu::noinline]] void scrub_stack() {
  // noinline gives the array a frame of its own below the caller's, at the depth a request's
  // frames had. explicit_bzero is used because a plain memset of an array nobody reads could be
  // dropped.
  char below[64 * 1024];
  explicit_bzero(below, sizeof below);
}

// No fault comes back for `none` and for `too_large`. answer() must therefore deal with
// `too_large` first, or an oversized envelope would be taken for a good one.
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
  // Reached only by a value outside the enumerators. The switch has no default, so that compilers
  // can warn when an enumerator is added and not handled.
  return Fault::well_formed;
}

// Picks the most specific name a fault has: the detail, else the subcode, else the code. The
// result is read as a C string, so the views in a FaultText must end at a null byte.
const char *fault_name(Fault fault) {
  const FaultText &text = describe(fault);
  return (text.detail.empty() ? (text.subcode.empty() ? text.code : text.subcode) : text.detail)
      .data();
}

}  // namespace

OnvifHost::OnvifHost(Settings settings)
    : settings_(std::move(settings)),
      tokens_(settings_.created_window_seconds * G_TIME_SPAN_SECOND,
              settings_.created_ahead_seconds * G_TIME_SPAN_SECOND, nonce_share(settings_)),
      digest_(kDigestRealm, kDigestNonceLifetime, nonce_share(settings_),
              settings_.digest_algorithms),
      url_access_(settings_.url_policy),
      picture_(draw_test_picture()) {
  // libxml2 sets up its globals once, before any worker parses.
  xmlInitParser();
  const Connections::Limits limits{settings_.partial_bodies_bytes,
                                   std::min(settings_.head_timeout_seconds,
                                            settings_.request_timeout_seconds),
                                   std::min(settings_.idle_timeout_seconds,
                                            settings_.request_timeout_seconds),
                                   settings_.request_timeout_seconds,
                                   max_connections(settings_),
                                   max_peer_connections(settings_)};
  connections_ = std::make_unique<Connections>(limits, refusals_);
  const HttpServer::Limits server{worker_threads(settings_), kRequestLimits.body_bytes,
                                  std::max(1u, settings_.max_requests),
                                  max_connections(settings_) + kClosingConnections};
  server_ = std::make_unique<HttpServer>(
      server, std::vector<std::string>{kDeviceServicePath, kMediaServicePath, kSnapshotPath},
      *connections_, refusals_,
      [this](const HttpRequest &request, HttpAnswer &answer) { serve(request, answer); });
  wsuh_sample_host_set_rtsp_read_config(on_url_policy, this);
}

OnvifHost::~OnvifHost() {
  stop();
  wsuh_sample_host_set_rtsp_read_config(nullptr, nullptr);
}

void OnvifHost::stop() {
  connections_->stop();
  // The server stops with no connection left to close on its own.
  connections_->close_all();
  server_->stop();
}

void OnvifHost::on_url_policy(gpointer self) { static_cast<OnvifHost *>(self)->url_policy_changed(); }

gboolean OnvifHost::listen(GError **error) {
  GUniqueObject<GInetAddress> address(g_inet_address_new_from_string(settings_.address.c_str()));
  if (!address) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "not an IP address: %s",
                settings_.address.c_str());
    return FALSE;
  }
  GUniqueObject<GSocketAddress> socket_address(
      g_inet_socket_address_new(address.get(), static_cast<guint16>(settings_.port)));
  if (!connections_->listen(socket_address.get(), error) || !server_->start(error)) return FALSE;
  connections_->start([this](int fd, const sockaddr *peer, socklen_t length) {
    return server_->take(fd, peer, length);
  });
  return TRUE;
}

std::string OnvifHost::base_uri() const {
  GInetSocketAddress *bound = connections_->address();
  // Without a bound address there is no URI to give, and callers get an empty string.
  if (bound == nullptr) return "";
  GInetAddress *address = g_inet_socket_address_get_address(bound);
  GUniquePtr<gchar> text(g_inet_address_to_string(address));
  const std::string host = g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV6
                               ? "[" + std::string(text.get()) + "]"
                               : std::string(text.get());
  return "http://" + host + ":" + std::to_string(g_inet_socket_address_get_port(bound)) + "/";
}

void OnvifHost::serve(const HttpRequest &request, HttpAnswer &answer) {
  Outcome outcome;
  {
    const library_gate::Inside inside;
    const LibraryMessagesOf messages(refusals_, request.peer);
    if (request.path.starts_with(kSnapshotPath))
      serve_snapshot(request, answer);
    else
      serve_soap(request, answer, outcome);
  }
  // SystemReboot: the library starts again once no other request is inside it.
  if (outcome.restart_library)
    library_gate::exclusively([] {
      wssecurity_uh_cleanup();
      wssecurity_uh_init();
      wssecurity_uh_init_url_policy();
    });
  if (outcome.secrets || request.authorization != nullptr) scrub_stack();
}

// `kind` carries the status, fault or reason without user name or path; those belong in `line`.
// Refusals that differ only in the name a client sent thus share a kind.
void OnvifHost::log_refusal(const HttpRequest &request, std::string_view kind,
                            const std::string &line) {
  refusals_.refused(request.peer, kind, line, g_get_monotonic_time());
}

void OnvifHost::serve_soap(const HttpRequest &request, HttpAnswer &answer, Outcome &outcome) {
  if (request.method != "POST") {
    answer.status = kMethodNotAllowed;
    answer.allow = "POST";
    return;
  }
  if (!soap_content_type(request.content_type)) {
    answer.status = kUnsupportedMediaType;
    return;
  }

  SoapResponse response;
  outcome.fault = this->answer(request, response, outcome);
  unsigned status = outcome.status != 0 ? outcome.status : kOk;
  if (outcome.status == 0) {
    if (outcome.fault) {
      write_fault(response, *outcome.fault);
      status = http_status(*outcome.fault);
    }
    if (outcome.challenge) {
      challenge(answer, outcome.stale);
      status = kUnauthorized;
    }
    answer.content_type = kSoapContentType;
    answer.body = response.serialize();
  }
  answer.status = status;
  const char *fault = outcome.fault ? fault_name(*outcome.fault) : "";
  std::string result = std::to_string(status);
  if (*fault != '\0') result.append(" ").append(fault);
  // One text, written in place: the line of every request.
  std::string line;
  line.reserve(3 * kLoggedBytes + request.peer.size() + result.size() + 48);
  append_printable(line, request.path);
  line += ' ';
  if (outcome.key.empty())
    line += '-';
  else
    append_printable(line, outcome.key);
  line += " as ";
  append_printable(line, outcome.caller);
  line.append(" from ").append(request.peer).append(": ").append(result);
  if (status < 400)
    g_message("%s", line.c_str());
  else
    log_refusal(request, result, line);
}

std::optional<Fault> OnvifHost::answer(const HttpRequest &http_request, SoapResponse &response,
                                       Outcome &outcome) {
  // The HTTP credentials first: they need nothing of the body.
  const DigestAuth::Result http = check_digest(http_request);
  outcome.stale = http.stale;
  // HTTP clients that authenticate with Digest probe without a body (and so without
  // sending it twice): ask them for credentials rather than for an envelope.
  if (http.kind == DigestAuth::Result::Kind::absent && http_request.body.empty()) {
    outcome.challenge = true;
    return Fault::not_authorized;
  }

  SoapRequest request;
  const EnvelopeProblem problem = read_envelope(http_request.body, request);
  if (problem == EnvelopeProblem::too_large) {
    outcome.status = kTooLarge;
    return std::nullopt;
  }
  if (auto fault = envelope_fault(problem)) return fault;

  const std::string_view prefix = service_prefix(namespace_of(request.operation));
  if (prefix.empty()) return Fault::unknown_action;
  const std::string_view name = name_of(request.operation);
  if (name.size() > kMostOperationNameBytes) {
    outcome.key = std::string(prefix) + ":" + std::string(name);
    return Fault::action_not_supported;
  }
  outcome.key = std::string(prefix) + ":" + std::string(name);
  // A user change carries passwords; a token, a proof of one.
  outcome.secrets = outcome.key == "tds:CreateUsers" || outcome.key == "tds:SetUser" ||
                    request.header != nullptr;

  std::string username;
  const Credentials credentials = authenticate(http_request, request, http, username, outcome);
  if (!admitted(http_request, credentials, username, outcome.key)) {
    // Core: a request that needs a user and brings no credentials is asked for Digest ones,
    // as is one whose Digest answer was refused.
    outcome.challenge = credentials == Credentials::none || credentials == Credentials::refused_digest;
    return Fault::not_authorized;
  }

  const Handler handler = find_operation(outcome.key);
  if (handler == nullptr) return Fault::action_not_supported;
  RequestContext context{settings_, http_request.host.empty() ? settings_.address : http_request.host,
                         http_request.port != 0 ? http_request.port : settings_.port,
                         &outcome.restart_library};
  return handler(context, request.operation, response);
}

// The HTTP credentials are checked first, and refused ones end the check. Otherwise, with
// both, the message's own token names the caller. Refused credentials leave the caller
// anonymous, for the operations that need no user (a client whose clock is off must still
// learn the device's time).
OnvifHost::Credentials OnvifHost::authenticate(const HttpRequest &http_request,
                                               const SoapRequest &request,
                                               const DigestAuth::Result &http,
                                               std::string &username, Outcome &outcome) {
  // Returns before the token is read, so a good UsernameToken does not make up for a refused
  // Digest answer.
  if (http.kind == DigestAuth::Result::Kind::refused) return Credentials::refused_digest;
  UsernameToken token;
  switch (read_username_token(request.header, token)) {
    case TokenLookup::absent:
      if (http.kind != DigestAuth::Result::Kind::accepted) return Credentials::none;
      // `username` and the logged caller are set together and only on acceptance, so a refused
      // name is never logged as the caller.
      username = outcome.caller = http.username;
      return Credentials::user;
    case TokenLookup::unusable:
      log_refusal(http_request, "refused an unreadable UsernameToken",
                  "refused an unreadable UsernameToken from " + http_request.peer);
      return Credentials::refused;
    case TokenLookup::found:
      break;
  }
  // Wall-clock time, because a token's creation time was stamped by the client's clock. The Digest
  // nonces are the host's own and use the monotonic clock.
  const TokenVerdict verdict = tokens_.check(token, g_get_real_time());
  if (verdict != TokenVerdict::accepted) {
    log_refusal(http_request, std::string("refused the token: ") + describe(verdict),
                "refused the token of " + printable(token.username) + " from " +
                    http_request.peer + ": " + describe(verdict));
    return Credentials::refused;
  }
  // Takes the token's name even if a Digest answer was accepted for another user.
  username = outcome.caller = token.username;
  return Credentials::user;
}

// Lets the library decide on the operation key. Refused credentials count as none here, so the
// library sees an anonymous caller.
bool OnvifHost::admitted(const HttpRequest &request, Credentials credentials,
                         const std::string &username, const std::string &key) {
  // Must be a named variable: a temporary would withdraw the record at the end of its statement,
  // before the library is asked.
  const RequestRecord current(credentials == Credentials::user ? username.c_str() : nullptr);
  return wssecurity_uh_allowed_access(const_cast<HttpRequest *>(&request), key.c_str(), nullptr,
                                      nullptr);
}

// Logs only refused answers. An absent header is the normal first step of a Digest login and
// passes silently.
DigestAuth::Result OnvifHost::check_digest(const HttpRequest &request) {
  DigestAuth::Result result =
      digest_.check(request.authorization, request.method, request.target, g_get_monotonic_time());
  if (result.kind == DigestAuth::Result::Kind::refused)
    log_refusal(request, std::string("refused the Digest answer: ") + result.reason,
                "refused the Digest answer of " +
                    (result.username.empty() ? std::string("-") : printable(result.username)) +
                    " from " + request.peer + ": " + result.reason);
  return result;
}

void OnvifHost::challenge(HttpAnswer &answer, bool stale) {
  answer.challenges = digest_.challenges(stale, g_get_monotonic_time());
  answer.status = kUnauthorized;
}

void OnvifHost::serve_snapshot(const HttpRequest &request, HttpAnswer &answer) {
  if (request.method != "GET" && request.method != "HEAD") {
    answer.status = kMethodNotAllowed;
    answer.allow = "GET, HEAD";
    return;
  }
  std::string user = "anonymous";
  if (!url_access_.everyone(kSnapshotGroup)) {
    const DigestAuth::Result login = check_digest(request);
    if (login.kind != DigestAuth::Result::Kind::accepted) {
      challenge(answer, login.stale);
      log_refusal(request, "401 the snapshot",
                  std::string(kSnapshotPath) + " as " +
                      (login.username.empty() ? "anonymous" : printable(login.username)) +
                      " from " + request.peer + ": 401");
      return;
    }
    user = login.username;
    if (!url_access_.admits(kSnapshotGroup, user.c_str())) {
      log_refusal(request, "403 the snapshot",
                  std::string(kSnapshotPath) + " as " + printable(user) + " from " +
                      request.peer + ": 403, not in the URL policy");
      answer.status = kForbidden;
      return;
    }
  }
  answer.status = kOk;
  answer.content_type = "image/jpeg";
  answer.static_body = picture_;
  g_message("%s as %s from %s: 200", kSnapshotPath, printable(user).c_str(), request.peer.c_str());
}

}  // namespace wsuh::onvif
