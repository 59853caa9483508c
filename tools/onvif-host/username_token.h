// WS-Security UsernameToken (OASIS UsernameToken Profile 1.0): reading the token of a
// request and checking it against the stored password through the library.
#pragma once

#include <glib.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tools/onvif-host/xml.h"

namespace wsuh::onvif {

struct UsernameToken {
  UsernameToken() = default;
  UsernameToken(const UsernameToken &) = delete;
  UsernameToken &operator=(const UsernameToken &) = delete;
  ~UsernameToken();

  std::string username;
  std::string password;  // the clear text, or the digest's base64 as sent
  bool digest = false;
  std::optional<std::string> nonce;    // the decoded bytes
  std::optional<std::string> created;  // the wsu:Created text as sent
};

enum class TokenLookup {
  absent,  // no wsse:Security header: an anonymous request
  found,
  unusable,  // a Security header without a UsernameToken this host can read
};

TokenLookup read_username_token(const xmlNode *header, UsernameToken &token);

enum class TokenVerdict {
  accepted,
  wrong_credentials,  // no such user, or the password does not match
  incomplete,         // a digest without Nonce or Created
  malformed_created,
  outside_window,     // Created too far from the host's clock
  replayed,           // a nonce seen within the window
  replay_cache_full,  // too many live nonces to remember another one
};

const char *describe(TokenVerdict verdict);

// Base64(SHA-1(nonce + created + password)), the profile's PasswordDigest.
std::string password_digest(std::string_view nonce, std::string_view created,
                            std::string_view password);

// Compares two secrets in time that depends on neither their contents nor their lengths.
bool same_secret(std::string_view a, std::string_view b);

// Checks tokens and remembers their nonces until their Created time leaves the window.
// Not thread-safe: the host calls it from its main loop only.
class TokenChecker {
 public:
  TokenChecker(GTimeSpan created_window, std::size_t nonce_capacity);

  // now: microseconds since the epoch (g_get_real_time()). The password comparison runs
  // inside wssecurity_uh_validate_password's check.
  TokenVerdict check(const UsernameToken &token, gint64 now);

  std::size_t remembered_nonces() const { return expiry_by_nonce_.size(); }

 private:
  void forget_expired(gint64 now);

  GTimeSpan window_;
  std::size_t capacity_;
  std::map<std::string, gint64> expiry_by_nonce_;
  std::multimap<gint64, std::string> nonce_by_expiry_;
};

}  // namespace wsuh::onvif
