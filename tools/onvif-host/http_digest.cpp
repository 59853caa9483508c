// SPDX-License-Identifier: MIT
#include "tools/onvif-host/http_digest.h"

#include <sys/random.h>

#include <map>

#include <wssecurity_uh.h>

#include "common/glib_owners.h"
#include "tools/onvif-host/hashing.h"

namespace wsuh::onvif {
namespace {

constexpr std::size_t kStampBytes = 12;   // issue time (8) and serial number (4)
constexpr std::size_t kSealBytes = 16;    // of the HMAC-SHA-256
constexpr std::size_t kNonceLength = 2 * (kStampBytes + kSealBytes);

struct Algorithm {
  std::string_view name;
  GChecksumType hash;
};
// In the order the challenges offer them.
constexpr std::array<Algorithm, 2> kAlgorithms = {{
    {"SHA-256", G_CHECKSUM_SHA256},
    {"MD5", G_CHECKSUM_MD5},
}};

const Algorithm *find_algorithm(std::string_view name) {
  for (const Algorithm &algorithm : kAlgorithms)
    if (g_ascii_strncasecmp(algorithm.name.data(), name.data(), name.size()) == 0 &&
        algorithm.name.size() == name.size())
      return &algorithm;
  return nullptr;
}

std::string hex(const std::string &bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 0xF];
  }
  return text;
}

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = g_ascii_xdigit_value(text[i]), low = g_ascii_xdigit_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high << 4 | low);
  }
  return bytes;
}

bool is_token_char(char c) {
  return g_ascii_isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void skip_space(std::string_view text, std::size_t &at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
}

using Params = std::map<std::string, std::string, std::less<>>;

// The auth-params after "Digest" (RFC 7235): name=token or name="quoted string", comma
// separated. nullopt for any syntax error or a parameter given twice.
std::optional<Params> parse_params(std::string_view text) {
  Params params;
  std::size_t at = 0;
  while (true) {
    skip_space(text, at);
    while (at < text.size() && text[at] == ',') {
      ++at;
      skip_space(text, at);
    }
    if (at == text.size()) return params;
    const std::size_t name_start = at;
    while (at < text.size() && is_token_char(text[at])) ++at;
    if (at == name_start) return std::nullopt;
    std::string name(text.substr(name_start, at - name_start));
    for (char &c : name) c = g_ascii_tolower(c);
    skip_space(text, at);
    if (at == text.size() || text[at] != '=') return std::nullopt;
    ++at;
    skip_space(text, at);
    std::string value;
    if (at < text.size() && text[at] == '"') {
      for (++at;; ++at) {
        if (at == text.size()) return std::nullopt;
        if (text[at] == '"') break;
        if (text[at] == '\\' && ++at == text.size()) return std::nullopt;
        value += text[at];
      }
      ++at;
    } else {
      const std::size_t value_start = at;
      while (at < text.size() && is_token_char(text[at])) ++at;
      if (at == value_start) return std::nullopt;
      value = text.substr(value_start, at - value_start);
    }
    if (!params.emplace(std::move(name), std::move(value)).second) return std::nullopt;
    skip_space(text, at);
    if (at < text.size() && text[at] != ',') return std::nullopt;
  }
}

const std::string *param(const Params &params, std::string_view name) {
  const auto found = params.find(name);
  return found == params.end() ? nullptr : &found->second;
}

// nc: exactly eight hexadecimal digits, counting from 1.
std::optional<guint64> nonce_count(const std::string &text) {
  if (text.size() != 8) return std::nullopt;
  guint64 count = 0;
  for (char c : text) {
    const int digit = g_ascii_xdigit_value(c);
    if (digit < 0) return std::nullopt;
    count = count << 4 | static_cast<guint64>(digit);
  }
  if (count == 0) return std::nullopt;
  return count;
}

struct Proof {
  const Algorithm *algorithm;
  const Params *params;
  std::string_view realm, method;
};

// The request-digest of RFC 7616 for the stored password, against the one sent.
gint response_matches(gpointer data, const gchar *stored) {
  if (stored == nullptr) return 0;
  const Proof &proof = *static_cast<Proof *>(data);
  const Params &p = *proof.params;
  const GChecksumType hash = proof.algorithm->hash;
  std::string secret = hash_hex(hash, {p.at("username"), ":", proof.realm, ":", stored});
  const std::string expected =
      hash_hex(hash, {secret, ":", p.at("nonce"), ":", p.at("nc"), ":", p.at("cnonce"), ":",
                      "auth", ":", hash_hex(hash, {proof.method, ":", p.at("uri")})});
  explicit_bzero(secret.data(), secret.size());
  std::string sent = p.at("response");
  for (char &c : sent) c = g_ascii_tolower(c);
  return same_secret(expected, sent) ? 1 : 0;
}

DigestAuth::Result refused(const char *reason, std::string username = {}) {
  return {DigestAuth::Result::Kind::refused, std::move(username), false, reason};
}

}  // namespace

DigestAuth::DigestAuth(std::string_view realm, GTimeSpan nonce_lifetime,
                       std::size_t nonces_per_user)
    : realm_(realm), lifetime_(nonce_lifetime), uses_(nonces_per_user) {
  // The key never leaves the process: nonces of an earlier run are refused as forged.
  if (getrandom(key_.data(), key_.size(), 0) != static_cast<ssize_t>(key_.size()))
    for (guint8 &byte : key_) byte = static_cast<guint8>(g_random_int());
  serial_ = g_random_int();
}

std::string DigestAuth::seal(std::string_view stamp) const {
  GUniquePtr<GHmac> hmac(g_hmac_new(G_CHECKSUM_SHA256, key_.data(), key_.size()));
  g_hmac_update(hmac.get(), reinterpret_cast<const guchar *>(stamp.data()),
                static_cast<gssize>(stamp.size()));
  std::array<guint8, 32> digest{};
  gsize length = digest.size();
  g_hmac_get_digest(hmac.get(), digest.data(), &length);
  return std::string(reinterpret_cast<const char *>(digest.data()), kSealBytes);
}

std::string DigestAuth::issue(gint64 now) {
  std::string stamp;
  for (int shift = 56; shift >= 0; shift -= 8)
    stamp += static_cast<char>(static_cast<guint64>(now) >> shift & 0xFF);
  const guint32 serial = ++serial_;
  for (int shift = 24; shift >= 0; shift -= 8) stamp += static_cast<char>(serial >> shift & 0xFF);
  return hex(stamp + seal(stamp));
}

std::optional<gint64> DigestAuth::issued_at(std::string_view nonce) const {
  if (nonce.size() != kNonceLength) return std::nullopt;
  const auto bytes = unhex(nonce);
  if (!bytes) return std::nullopt;
  const std::string_view stamp = std::string_view(*bytes).substr(0, kStampBytes);
  if (!same_secret(seal(stamp), std::string_view(*bytes).substr(kStampBytes)))
    return std::nullopt;
  guint64 issued = 0;
  for (std::size_t i = 0; i < 8; ++i) issued = issued << 8 | static_cast<guint8>(stamp[i]);
  return static_cast<gint64>(issued);
}

std::vector<std::string> DigestAuth::challenges(bool stale, gint64 now) {
  const std::string nonce = issue(now);
  std::vector<std::string> values;
  values.reserve(std::size(kAlgorithms));
  for (const Algorithm &algorithm : kAlgorithms)
    values.push_back("Digest realm=\"" + realm_ + "\", qop=\"auth\", algorithm=" +
                     std::string(algorithm.name) + ", nonce=\"" + nonce + "\", charset=UTF-8" +
                     (stale ? ", stale=true" : ""));
  return values;
}

DigestAuth::Result DigestAuth::check(const char *authorization, std::string_view method,
                                     std::string_view target, gint64 now) {
  if (authorization == nullptr) return {};
  const std::string_view header(authorization);
  const std::size_t space = header.find(' ');
  const std::string_view scheme = header.substr(0, space);
  if (scheme.size() != 6 || g_ascii_strncasecmp(scheme.data(), "Digest", 6) != 0)
    return refused("not HTTP Digest");
  const auto params = parse_params(space == std::string_view::npos ? "" : header.substr(space));
  if (!params) return refused("an Authorization header that does not parse");
  for (const char *name : {"username", "realm", "nonce", "uri", "response", "qop", "nc", "cnonce"})
    if (param(*params, name) == nullptr) return refused("a Digest answer without qop=auth fields");
  const std::string &username = params->at("username");
  const std::string *algorithm_name = param(*params, "algorithm");
  const Algorithm *algorithm = find_algorithm(algorithm_name ? *algorithm_name : "MD5");
  const std::string *userhash = param(*params, "userhash");
  if (algorithm == nullptr || params->at("qop") != "auth" || params->at("realm") != realm_ ||
      (userhash != nullptr && *userhash != "false"))
    return refused("an algorithm, qop or realm the host did not offer", username);
  if (params->at("uri") != target) return refused("an answer for another request target", username);
  const auto count = nonce_count(params->at("nc"));
  if (!count) return refused("a malformed nonce count", username);
  const auto issued = issued_at(params->at("nonce"));
  if (!issued) return refused("a nonce the host never issued", username);

  Proof proof{algorithm, &*params, realm_, method};
  wssecurity_uh_password_check password_check{response_matches, &proof};
  if (wssecurity_uh_validate_password(&password_check, username.c_str()) != 1)
    return refused("wrong user name or password", username);
  const gint64 expires = *issued + lifetime_;
  if (now > expires) {
    Result stale = refused("an expired nonce", username);
    stale.stale = true;
    return stale;
  }
  switch (uses_.check(username, params->at("nonce"), *count, now)) {
    case ReplayCache::Use::fresh:
      break;
    case ReplayCache::Use::replayed:
      return refused("a nonce count used before", username);
    case ReplayCache::Use::full:
      return refused("too many nonces of this user in use", username);
  }
  uses_.record(username, params->at("nonce"), *count, expires);
  return {Result::Kind::accepted, username, false, ""};
}

}  // namespace wsuh::onvif
