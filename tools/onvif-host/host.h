/* SPDX-License-Identifier: MIT */
// The HTTP side of the host: SOAP on the device and media service paths, the snapshot
// behind HTTP Digest, all on one SoupServer of the default main context.
#pragma once

#include <libsoup/soup.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <wsd_host.h>

#include "common/glib_owners.h"
#include "tools/onvif-host/connections.h"
#include "tools/onvif-host/faults.h"
#include "tools/onvif-host/http_digest.h"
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

  // Binds the configured address and port; the main loop then serves.
  gboolean listen(GError **error);
  // "http://ADDRESS:PORT/" as bound (the real port when 0 was asked for).
  std::string base_uri() const;

  // Called whenever the library has rewritten the URL policy.
  void url_policy_changed() { url_access_.reload(); }

 private:
  static void on_soap(SoupServer *, SoupServerMessage *message, const char *path, GHashTable *,
                      gpointer self);
  static void on_snapshot(SoupServer *, SoupServerMessage *message, const char *path, GHashTable *,
                          gpointer self);

  // Who a request comes from, as far as its credentials tell.
  enum class Credentials {
    none,     // neither a UsernameToken nor an Authorization header: anonymous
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

  void serve_soap(SoupServerMessage *message, const char *path);
  std::optional<Fault> answer(SoupServerMessage *message, std::string_view text,
                              SoapResponse &response, Outcome &outcome);
  Credentials authenticate(const SoapRequest &request, const DigestAuth::Result &http,
                           std::string &username, Outcome &outcome);
  bool admitted(SoupServerMessage *message, Credentials credentials, const std::string &username,
                const std::string &key);
  DigestAuth::Result check_digest(SoupServerMessage *message);
  void challenge(SoupServerMessage *message, bool stale);
  void serve_snapshot(SoupServerMessage *message);

  Settings settings_;
  TokenChecker tokens_;
  DigestAuth digest_;
  UrlAccess url_access_;
  std::string picture_;
  GUniqueObject<SoupServer> server_;
  std::unique_ptr<Connections> connections_;
};

}  // namespace wsuh::onvif
