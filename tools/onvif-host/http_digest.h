/* SPDX-License-Identifier: MIT */
// HTTP Digest authentication (RFC 7616) as the host offers it on the device and media
// services and on the snapshot: qop "auth", algorithm SHA-256 or MD5.
//
// The host issues every nonce itself: its issue time and a serial number, sealed with an
// HMAC under a key drawn at start, so that a nonce it never issued is refused without a
// table of issued ones, and a flood of challenges costs no memory. A nonce expires after
// the lifetime; each use of it carries a nonce count that must grow, kept per user like
// the UsernameToken's nonces, so a replayed Authorization header is refused.
#pragma once

#include <glib.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/onvif-host/replay_cache.h"

namespace wsuh::onvif {

class DigestAuth {
 public:
  DigestAuth(std::string_view realm, GTimeSpan nonce_lifetime, std::size_t nonces_per_user);

  struct Result {
    enum class Kind { absent, accepted, refused };
    Kind kind = Kind::absent;
    std::string username;     // as sent, when the header named one
    bool stale = false;       // right credentials on a nonce that has expired
    const char *reason = "";  // why it was refused
  };

  // Checks an Authorization header (nullptr: none) of a request with this method and
  // request target ("/path?query"). The password check runs inside
  // wssecurity_uh_validate_password's callback. now: g_get_monotonic_time().
  Result check(const char *authorization, std::string_view method, std::string_view target,
               gint64 now);

  // The WWW-Authenticate values of a 401, the preferred algorithm first.
  std::vector<std::string> challenges(bool stale, gint64 now);

  std::size_t remembered_nonces() const { return uses_.size(); }

 private:
  std::string issue(gint64 now);
  // When the host issued the nonce, or nullopt for one it never issued.
  std::optional<gint64> issued_at(std::string_view nonce) const;
  std::string seal(std::string_view stamp) const;

  std::string realm_;
  GTimeSpan lifetime_;
  std::array<guint8, 32> key_{};
  guint32 serial_ = 0;
  ReplayCache uses_;
};

}  // namespace wsuh::onvif
