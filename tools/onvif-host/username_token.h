/* SPDX-License-Identifier: MIT */
// WS-Security UsernameToken (OASIS UsernameToken Profile 1.0): reading the token of a
// request and checking it against the stored password through the library.
#pragma once

#include <glib.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tools/onvif-host/replay_cache.h"
#include "tools/onvif-host/secret_text.h"
#include "tools/onvif-host/xml.h"

namespace wsuh::onvif {

struct UsernameToken {
  std::string username;
  SecretText password;  // the clear text, or the digest's base64 as sent
  bool digest = false;
  std::optional<std::string> nonce;    // the decoded bytes
  std::optional<std::string> created;  // the wsu:Created text as sent
  // A Password, Nonce or Created longer than kMaxTokenFieldBytes: read no further.
  bool oversized = false;
};

// What the host reads of a token's Password, Nonce and Created at most: far more than any
// client sends, and little enough that a check costs the same for every user name.
inline constexpr std::size_t kMaxTokenFieldBytes = 256;

enum class TokenLookup {
  absent,  // no wsse:Security header for this node: an anonymous request
  found,
  unusable,  // a Security header without a UsernameToken this host can read, or two
};

// The UsernameToken of the one wsse:Security header addressed to this node; a Security
// header for another SOAP role is another node's business and no credential here.
TokenLookup read_username_token(const xmlNode *header, UsernameToken &token);

// Longer nonces than any client sends (16 or 20 bytes) are refused rather than kept.
inline constexpr std::size_t kMaxNonceBytes = 64;

enum class TokenVerdict {
  accepted,
  wrong_credentials,  // no such user, or the password does not match
  incomplete,         // a token without Nonce or Created
  nonce_too_long,     // a nonce of more than kMaxNonceBytes
  oversized,          // a Password, Nonce or Created of more than kMaxTokenFieldBytes
  malformed_created,
  outside_window,     // Created older than the window, or ahead of the clock by more than allowed
  replayed,           // a nonce this user sent before within the window
  before_window,      // Created no later than a nonce this user's full share let go
};

const char *describe(TokenVerdict verdict);

// Base64(SHA-1(nonce + created + password)), the profile's PasswordDigest.
std::string password_digest(std::string_view nonce, std::string_view created,
                            std::string_view password);

// Checks tokens and remembers their nonces, per user, until their Created time leaves the
// window. A Created may lie `created_ahead` in the future at most, so that no nonce is
// kept much longer than the window. A user name nobody has costs the same password check
// as a real one. Any number of threads may check at once.
class TokenChecker {
 public:
  TokenChecker(GTimeSpan created_window, GTimeSpan created_ahead, std::size_t nonces_per_user);

  // now: microseconds since the epoch (g_get_real_time()). The password comparison runs
  // inside wssecurity_uh_validate_password's check.
  TokenVerdict check(const UsernameToken &token, gint64 now);

  // What is kept and has not expired by `now`.
  std::size_t remembered_nonces(gint64 now) const { return nonces_.size(now); }

 private:
  GTimeSpan window_;
  GTimeSpan ahead_;
  ReplayCache nonces_;
};

}  // namespace wsuh::onvif
