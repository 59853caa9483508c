// The HTTP side of the host: SOAP on the device and media service paths, the snapshot
// behind HTTP Digest, all on one SoupServer of the default main context.
#pragma once

#include <libsoup/soup.h>

#include <optional>
#include <string>
#include <string_view>

#include <wsd_host.h>

#include "tools/onvif-host/faults.h"
#include "tools/onvif-host/settings.h"
#include "tools/onvif-host/soap.h"
#include "tools/onvif-host/url_access.h"
#include "tools/onvif-host/username_token.h"

namespace wsuh::onvif {

inline constexpr char kDeviceServicePath[] = "/onvif/device_service";
inline constexpr char kMediaServicePath[] = "/onvif/media_service";
inline constexpr char kDigestRealm[] = "onvif-host";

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
  static gboolean snapshot_needs_login(SoupAuthDomain *, SoupServerMessage *, gpointer self);
  static char *digest_password(SoupAuthDomain *domain, SoupServerMessage *, const char *username,
                               gpointer);

  struct Outcome {
    std::optional<Fault> fault;
    std::string key;                   // the operation key, once known
    std::string caller = "anonymous";  // the authenticated user name
  };

  void serve_soap(SoupServerMessage *message, const char *path);
  std::optional<Fault> answer(SoupServerMessage *message, std::string_view text,
                              SoapResponse &response, Outcome &outcome);
  std::optional<Fault> authenticate(const SoapRequest &request, wsd_wssecurity_userdata &record,
                                    Outcome &outcome);
  void serve_snapshot(SoupServerMessage *message);

  Settings settings_;
  TokenChecker tokens_;
  UrlAccess url_access_;
  std::string picture_;
  SoupServer *server_ = nullptr;
  SoupAuthDomain *snapshot_login_ = nullptr;
};

}  // namespace wsuh::onvif
