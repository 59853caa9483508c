/* SPDX-License-Identifier: MIT */
// The HTTP side of the host: SOAP on the device and media service paths, the snapshot
// behind HTTP Digest, served on the HTTP server's worker threads, each request whole on
// one of them. The host runs on the sample host's functions, as a daemon would: it sets
// the request's security record there for the thread serving it and hears of every URL
// policy change from there.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <wsd_host.h>

#include "common/glib_owners.h"
#include "tools/onvif-host/connections.h"
#include "tools/onvif-host/faults.h"
#include "tools/onvif-host/http_digest.h"
#include "tools/onvif-host/http_message.h"
#include "tools/onvif-host/http_server.h"
#include "tools/onvif-host/refusal_log.h"
#include "tools/onvif-host/settings.h"
#include "tools/onvif-host/soap.h"
#include "tools/onvif-host/url_access.h"
#include "tools/onvif-host/username_token.h"

namespace wsuh::onvif {

inline constexpr char kDeviceServicePath[] = "/onvif/device_service";
inline constexpr char kMediaServicePath[] = "/onvif/media_service";
inline constexpr char kDigestRealm[] = "onvif-host";
// A client answers a challenge at once; an expired nonce only costs it another 401.
inline constexpr GTimeSpan kDigestNonceLifetime = 60 * G_TIME_SPAN_SECOND;

class OnvifHost {
 public:
  explicit OnvifHost(Settings settings);
  ~OnvifHost();
  OnvifHost(const OnvifHost &) = delete;
  OnvifHost &operator=(const OnvifHost &) = delete;

  // Binds the configured address and port and serves on threads of its own from then on,
  // until it is destroyed.
  gboolean listen(GError **error);
  // Stops accepting and serving: every connection closes. Until then any thread may be in
  // the library on a request's behalf.
  void stop();
  // "http://ADDRESS:PORT/" as bound (the real port when 0 was asked for).
  std::string base_uri() const;

  // The answer to a request on one of the host's paths, on the calling thread; any number
  // of threads at once.
  void serve(const HttpRequest &request, HttpAnswer &answer);

  // Called whenever the library has rewritten the URL policy.
  void url_policy_changed() { url_access_.reload(); }

  const Connections &connections() const { return *connections_; }

 private:
  static void on_url_policy(gpointer self);

  // Who a request comes from, as far as its credentials tell.
  enum class Credentials {
    none,            // neither a UsernameToken nor an Authorization header: anonymous
    user,            // an accepted UsernameToken or Digest answer
    refused,         // a UsernameToken the host refused
    refused_digest,  // a Digest answer the host refused
  };

  struct Outcome {
    std::optional<Fault> fault;
    unsigned status = 0;     // an HTTP status without a SOAP answer, when set
    bool challenge = false;  // a 401 with Digest challenges
    bool stale = false;
    std::string key;                   // the operation key, once known
    std::string caller = "anonymous";  // the authenticated user name, as sent
    bool secrets = false;          // the request brought a password or a proof of one
    bool restart_library = false;  // the operation asks for the library's restart
  };

  void serve_soap(const HttpRequest &request, HttpAnswer &answer, Outcome &outcome);
  std::optional<Fault> answer(const HttpRequest &request, SoapResponse &response,
                              Outcome &outcome);
  Credentials authenticate(const HttpRequest &http_request, const SoapRequest &request,
                           const DigestAuth::Result &http, std::string &username,
                           Outcome &outcome);
  bool admitted(const HttpRequest &request, Credentials credentials, const std::string &username,
                const std::string &key);
  DigestAuth::Result check_digest(const HttpRequest &request);
  void challenge(HttpAnswer &answer, bool stale);
  void serve_snapshot(const HttpRequest &request, HttpAnswer &answer);
  void log_refusal(const HttpRequest &request, std::string_view kind, const std::string &line);

  Settings settings_;
  RefusalLog refusals_;
  TokenChecker tokens_;
  DigestAuth digest_;
  UrlAccess url_access_;
  std::string picture_;
  std::unique_ptr<Connections> connections_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace wsuh::onvif
