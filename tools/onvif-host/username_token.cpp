// SPDX-License-Identifier: MIT
#include "tools/onvif-host/username_token.h"

#include <algorithm>
#include <cstring>

#include <wssecurity_uh.h>

#include "common/glib_owners.h"
#include "tools/onvif-host/hashing.h"
#include "tools/onvif-host/soap.h"

namespace wsuh::onvif {
namespace {

constexpr std::string_view kPasswordText =
    "http://docs.oasis-open.org/wss/2004/01/"
    "oasis-200401-wss-username-token-profile-1.0#PasswordText";
constexpr std::string_view kPasswordDigest =
    "http://docs.oasis-open.org/wss/2004/01/"
    "oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
constexpr std::string_view kBase64Binary =
    "http://docs.oasis-open.org/wss/2004/01/"
    "oasis-200401-wss-soap-message-security-1.0#Base64Binary";

bool is_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  const std::size_t fill = text.size() - text.find_last_not_of('=') - 1;
  if (fill > 2) return false;
  return std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(fill),
                     [](char c) { return g_ascii_isalnum(c) || c == '+' || c == '/'; });
}

std::optional<std::string> decode_base64(std::string_view text) {
  if (!is_base64(text)) return std::nullopt;
  const std::string encoded(text);
  gsize length = 0;
  GUniquePtr<gchar> bytes(reinterpret_cast<gchar *>(g_base64_decode(encoded.c_str(), &length)));
  return std::string(bytes.get(), length);
}

bool read_password(const xmlNode *token_node, UsernameToken &token) {
  const xmlNode *password = child_element(token_node, ns::kWsse, "Password");
  if (password == nullptr) return false;
  const std::string type =
      collapse_ends(attribute(password, "Type").value_or(std::string(kPasswordText)));
  if (type == kPasswordDigest)
    token.digest = true;
  else if (type != kPasswordText)
    return false;
  // A digest is base64, which may carry white space; a text is the password byte for byte.
  token.password = secret_text_of(password, token.digest);
  if (token.password.size() > kMaxTokenFieldBytes) token.oversized = true;
  return true;
}

bool read_nonce(const xmlNode *token_node, UsernameToken &token) {
  const xmlNode *nonce = child_element(token_node, ns::kWsse, "Nonce");
  if (nonce == nullptr) return true;
  const auto encoding = attribute(nonce, "EncodingType");
  if (encoding && collapse_ends(*encoding) != kBase64Binary) return false;
  const std::string text = collapse_ends(text_of(nonce));
  if (text.size() > kMaxTokenFieldBytes) {
    token.oversized = true;
    return true;
  }
  token.nonce = decode_base64(text);
  return token.nonce.has_value() && !token.nonce->empty();
}

// Microseconds since the epoch, or nullopt for a text that is no dateTime with a zone.
std::optional<gint64> parse_created(const std::string &text) {
  GUniquePtr<GDateTime> time(g_date_time_new_from_iso8601(text.c_str(), nullptr));
  if (!time) return std::nullopt;
  return g_date_time_to_unix(time.get()) * G_USEC_PER_SEC + g_date_time_get_microsecond(time.get());
}

// The one wsse:Security block for this node, or nullptr; `several` when there are more.
const xmlNode *security_for_host(const xmlNode *header, bool &several) {
  const xmlNode *found = nullptr;
  several = false;
  for (const xmlNode *block : child_elements(header, ns::kWsse, "Security")) {
    if (!targets_host(block)) continue;
    if (found != nullptr) several = true;
    found = block;
  }
  return found;
}

struct Proof {
  const UsernameToken *token;
};

gint stored_password_matches(gpointer data, const gchar *stored) {
  const UsernameToken &token = *static_cast<const Proof *>(data)->token;
  if (stored == nullptr) return 0;
  if (!token.digest) return same_secret(token.password.view(), stored) ? 1 : 0;
  const auto sent = decode_base64(token.password.view());
  if (!sent) return 0;
  const std::string expected = hash_bytes(G_CHECKSUM_SHA1, {*token.nonce, *token.created, stored});
  return same_secret(*sent, expected) ? 1 : 0;
}

TokenVerdict verdict_of(ReplayCache::Use use) {
  switch (use) {
    case ReplayCache::Use::fresh:
      return TokenVerdict::accepted;
    case ReplayCache::Use::replayed:
      return TokenVerdict::replayed;
    case ReplayCache::Use::before_window:
      return TokenVerdict::before_window;
  }
  return TokenVerdict::replayed;
}

}  // namespace

TokenLookup read_username_token(const xmlNode *header, UsernameToken &token) {
  bool several = false;
  const xmlNode *security = security_for_host(header, several);
  if (security == nullptr) return TokenLookup::absent;
  if (several) return TokenLookup::unusable;
  const xmlNode *token_node = child_element(security, ns::kWsse, "UsernameToken");
  if (token_node == nullptr) return TokenLookup::unusable;
  const auto username = child_text(token_node, ns::kWsse, "Username");
  if (!username || username->empty()) return TokenLookup::unusable;
  token.username = *username;
  if (!read_password(token_node, token) || !read_nonce(token_node, token))
    return TokenLookup::unusable;
  if (const auto created = child_text(token_node, ns::kWsu, "Created")) {
    token.created = collapse_ends(*created);
    if (token.created->size() > kMaxTokenFieldBytes) token.oversized = true;
  }
  return TokenLookup::found;
}

const char *describe(TokenVerdict verdict) {
  switch (verdict) {
    case TokenVerdict::accepted:
      return "accepted";
    case TokenVerdict::wrong_credentials:
      return "wrong user name or password";
    case TokenVerdict::incomplete:
      return "token without Nonce or Created";
    case TokenVerdict::nonce_too_long:
      return "nonce longer than 64 bytes";
    case TokenVerdict::oversized:
      return "Password, Nonce or Created longer than 256 bytes";
    case TokenVerdict::malformed_created:
      return "Created is no dateTime with a time zone";
    case TokenVerdict::outside_window:
      return "Created outside the time window";
    case TokenVerdict::replayed:
      return "nonce already used";
    case TokenVerdict::before_window:
      return "Created older than the nonces kept for this user";
  }
  return "refused";
}

std::string password_digest(std::string_view nonce, std::string_view created,
                            std::string_view password) {
  std::string raw = hash_bytes(G_CHECKSUM_SHA1, {nonce, created, password});
  GUniquePtr<gchar> encoded(
      g_base64_encode(reinterpret_cast<const guchar *>(raw.data()), raw.size()));
  return std::string(encoded.get());
}

TokenChecker::TokenChecker(GTimeSpan created_window, GTimeSpan created_ahead,
                           std::size_t nonces_per_user)
    : window_(created_window),
      ahead_(created_ahead),
      nonces_(nonces_per_user, created_window, false) {}

TokenVerdict TokenChecker::check(const UsernameToken &token, gint64 now) {
  if (token.oversized) return TokenVerdict::oversized;
  // Without both, nothing ties the token to one moment: it could be sent again for ever.
  if (!token.nonce || !token.created) return TokenVerdict::incomplete;
  if (token.nonce->size() > kMaxNonceBytes) return TokenVerdict::nonce_too_long;
  const auto created = parse_created(*token.created);
  if (!created) return TokenVerdict::malformed_created;
  if (*created < now - window_ || *created > now + ahead_) return TokenVerdict::outside_window;
  // A replay costs no password check.
  const TokenVerdict seen = verdict_of(nonces_.check(token.username, *token.nonce, 0, *created, now));
  if (seen != TokenVerdict::accepted) return seen;

  Proof proof{&token};
  if (validate_password_evenly({stored_password_matches, &proof}, token.username.c_str()) != 1)
    return TokenVerdict::wrong_credentials;

  // A token is good while its Created lies within the window: so long is its nonce kept.
  // Another thread may have taken the same token since the look above.
  return verdict_of(nonces_.claim(token.username, *token.nonce, 0, *created, now));
}

}  // namespace wsuh::onvif
