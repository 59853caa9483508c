/* SPDX-License-Identifier: MIT */
// HTTP Digest authentication (RFC 7616) as the host offers it on the device and media
// services and on the snapshot: qop "auth", the algorithms SHA-256 and MD5 in the order
// the host is told to offer them.
//
// The host issues every nonce itself: its issue time and a serial number, encrypted and
// sealed under keys drawn at start, so that the nonce tells a client nothing of the host's
// clock or of how many challenges it gave, a nonce the host never issued is refused
// without a table of issued ones, and a flood of challenges costs no memory. A nonce
// expires after the lifetime; each use of it carries a nonce count that must grow, kept
// per user under the nonce's bytes (however its hex digits are written), so a replayed
// Authorization header is refused.
#pragma once

#include <glib.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/onvif-host/replay_cache.h"

namespace wsuh::onvif {

// What the host reads of an Authorization header at most: far more than an honest one
// holds (about 350 bytes with a user name of 64), and each parameter's value.
inline constexpr std::size_t kMaxAuthorizationBytes = 1024;
inline constexpr std::size_t kMaxDigestParameterBytes = 256;

// An algorithm the host can offer: "SHA-256" or "MD5".
struct DigestAlgorithm {
  std::string_view name;
  GChecksumType hash;
};
inline constexpr std::array<DigestAlgorithm, 2> kDigestAlgorithms = {{
    {"SHA-256", G_CHECKSUM_SHA256},
    {"MD5", G_CHECKSUM_MD5},
}};
// The algorithm of this name, in any case, or nullptr.
const DigestAlgorithm *find_digest_algorithm(std::string_view name);

// Any number of threads may check and challenge at once.
class DigestAuth {
 public:
  // `algorithms`: the names of those offered, the preferred first.
  DigestAuth(std::string_view realm, GTimeSpan nonce_lifetime, std::size_t nonces_per_user,
             const std::vector<std::string> &algorithms);

  struct Result {
    enum class Kind { absent, accepted, refused };
    Kind kind = Kind::absent;
    std::string username;     // as sent, when the header named one
    bool stale = false;       // right credentials on a nonce that has expired
    const char *reason = "";  // why it was refused
  };

  // Checks an Authorization header (nullptr: none) of a request with this method and
  // request target ("/path?query"). The password check runs inside
  // wssecurity_uh_validate_password's callback, and the same check runs for a user name
  // nobody has. now: g_get_monotonic_time().
  Result check(const char *authorization, std::string_view method, std::string_view target,
               gint64 now);

  // The WWW-Authenticate values of a 401, one per algorithm offered, in that order.
  std::vector<std::string> challenges(bool stale, gint64 now);

  // What is kept and has not expired by `now`.
  std::size_t remembered_nonces(gint64 now) const { return uses_.size(now); }

 private:
  std::string issue(gint64 now);
  // The nonce's bytes and when the host issued it, or nullopt for one it never issued.
  struct Opened {
    std::string bytes;
    gint64 issued;
  };
  std::optional<Opened> open(std::string_view nonce) const;
  std::string mac(const std::array<guint8, 32> &key, std::string_view text) const;

  std::string realm_;
  GTimeSpan lifetime_;
  std::vector<const DigestAlgorithm *> offered_;
  std::array<guint8, 32> seal_key_{};
  std::array<guint8, 32> mask_key_{};
  // Challenges are issued on every worker at once, each nonce with a number of its own. A
  // move (before any thread serves) carries the count.
  class Serials {
   public:
    explicit Serials(guint32 last) : last_(last) {}
    Serials(Serials &&other) noexcept : last_(other.last_.load()) {}
    Serials &operator=(Serials &&other) noexcept {
      last_.store(other.last_.load());
      return *this;
    }
    guint32 next() { return last_.fetch_add(1, std::memory_order_relaxed) + 1; }

   private:
    std::atomic<guint32> last_;
  };

  Serials serials_;
  ReplayCache uses_;
};

}  // namespace wsuh::onvif
