/* SPDX-License-Identifier: MIT */
// The HTTP side of the host: SOAP on the device and media service paths, the snapshot
// behind HTTP Digest, all on one SoupServer of the default main context. The host runs on
// the sample host's functions, as a daemon would: it sets the request's security record
// there and hears of every URL policy change from there.
#pragma once

#include <libsoup/soup.h>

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

// A request as the host reads it, whatever carried it: libsoup's message, or a
// benchmark's or fuzzer's own.
struct HttpRequest {
  std::string_view method;
  std::string_view path;
  std::string target;                  // the path and query as the request line had them
  const char *authorization = nullptr;  // the Authorization header, or nullptr
  const char *content_type = nullptr;   // the Content-Type header's media type, or nullptr
  std::string_view body;
  std::string peer = "an unknown address";  // the client's address
  std::string host;  // the address the client reached ("[...]" around IPv6); empty: --address
  guint port = 0;    // the port it reached; 0: --port
};

// What the host answers.
struct HttpAnswer {
  unsigned status = 0;
  std::string content_type;            // empty: no body
  std::string body;
  std::string_view static_body;        // in place of body: data that outlives the answer
  std::vector<std::string> challenges;  // the WWW-Authenticate values
  const char *allow = nullptr;          // the Allow header of a 405
};

class OnvifHost {
 public:
  explicit OnvifHost(Settings settings);
  ~OnvifHost();
  OnvifHost(const OnvifHost &) = delete;
  OnvifHost &operator=(const OnvifHost &) = delete;

  // Binds the configured address and port; the main loop then serves.
  gboolean listen(GError **error);
  // "http://ADDRESS:PORT/" as bound (the real port when 0 was asked for).
  std::string base_uri() const;

  // The answer to a request on one of the host's paths.
  void serve(const HttpRequest &request, HttpAnswer &answer);

  // Called whenever the library has rewritten the URL policy.
  void url_policy_changed() { url_access_.reload(); }

  const Connections &connections() const { return *connections_; }

 private:
  static void on_request(SoupServer *, SoupServerMessage *message, const char *path,
                         GHashTable *, gpointer self);
  static void on_url_policy(gpointer self);
  static gboolean on_scrub(gpointer self);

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
  };

  void serve_soap(const HttpRequest &request, HttpAnswer &answer);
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
  GUniqueObject<SoupServer> server_;
  std::unique_ptr<Connections> connections_;
  guint scrub_ = 0;
};

}  // namespace wsuh::onvif
