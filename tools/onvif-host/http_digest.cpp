// SPDX-License-Identifier: MIT
#include "tools/onvif-host/http_digest.h"

#include <algorithm>
#include <map>

#include <wssecurity_uh.h>

#include "common/glib_owners.h"
#include "tools/onvif-host/hashing.h"
#include "tools/onvif-host/random_bytes.h"

namespace wsuh::onvif {
namespace {

// A nonce is the seal (a MAC of the issue time and serial) and then that stamp encrypted
// with a mask derived from the seal: each key alone tells nothing, and the pair opens
// and checks without a table.
constexpr std::size_t kStampBytes = 12;  // issue time (8) and serial number (4)
// The seal is the first 16 of the 32 bytes HMAC-SHA256 gives; issue() and open() must both cut it
// at this length.
constexpr std::size_t kSealBytes = 16;
// Two hex digits a byte: 2 * (16 + 12) = 56 characters. open() refuses any other length before it
// decodes anything.
constexpr std::size_t kNonceLength = 2 * (kSealBytes + kStampBytes);

// The loop variable is unsigned so that a byte of 0x80 or more gives an index of 8 to 15 and not a
// negative one: 0xA7 becomes "a7".
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 0xF];
  }
  return text;
}

// Digits of either case decode alike, so one nonce written two ways gives the same bytes. An odd
// length or any other character gives nullopt.
std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 2);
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
// separated. nullopt for any syntax error, a parameter given twice or a value longer than
// any honest client sends.
std::optional<Params> parse_params(std::string_view text) {
  Params params;
  std::size_t at = 0;
  while (true) {
    skip_space(text, at);
    // Stray commas are empty list elements and are skipped: a=1,,b=2, yields two parameters.
    while (at < text.size() && text[at] == ',') {
      ++at;
      skip_space(text, at);
    }
    if (at == text.size()) return params;
    const std::size_t name_start = at;
    while (at < text.size() && is_token_char(text[at])) ++at;
    if (at == name_start) return std::nullopt;
    std::string name(text.substr(name_start, at - name_start));
    // Names are stored in lower case, so lookups use lower case, and "Realm" beside "realm" counts
    // as a parameter given twice.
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
        // The backslash is dropped and the character after it taken as it stands, so an escaped
        // quote does not end the value. A backslash as the last character is a syntax error.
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
    if (value.size() > kMaxDigestParameterBytes) return std::nullopt;
    if (!params.emplace(std::move(name), std::move(value)).second) return std::nullopt;
    skip_space(text, at);
    // After a value only a comma or the end may follow, so two parameters with just a space
    // between them are refused.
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
  // Four bits a digit: "0000000a" gives 10. Eight digits fill at most 32 bits, so the cast to
  // guint32 in check() loses nothing.
  guint64 count = 0;
  for (char c : text) {
    const int digit = g_ascii_xdigit_value(c);
    if (digit < 0) return std::nullopt;
    count = count << 4 | static_cast<guint64>(digit);
  }
  if (count == 0) return std::nullopt;
  return count;
}

// What check() hands response_matches() through the callback's untyped pointer. It only borrows:
// the parameters, realm and method must stay alive until the password validation returns.
struct Proof {
  const DigestAlgorithm *algorithm;
  const Params *params;
  std::string_view realm, method;
};

// The request-digest of RFC 7616 for the stored password, against the one sent.
gint response_matches(gpointer data, const gchar *stored) {
  const auto &proof = *static_cast<const Proof *>(data);
  if (stored == nullptr) return 0;
  // The at() calls below would throw for a missing name; check() has already refused any header
  // without these fields. It has also required qop to be "auth", which is why that word is written
  // out in the hash.
  const Params &p = *proof.params;
  const GChecksumType hash = proof.algorithm->hash;
  // The hash of user name, realm and password is as good as the password within this realm, so it
  // is wiped below as soon as the expected answer is built. The nonce, nc and uri enter as the
  // client wrote them, because it hashed that very text.
  std::string secret = hash_hex(hash, {p.at("username"), ":", proof.realm, ":", stored});
  const std::string expected =
      hash_hex(hash, {secret, ":", p.at("nonce"), ":", p.at("nc"), ":", p.at("cnonce"), ":",
                      "auth", ":", hash_hex(hash, {proof.method, ":", p.at("uri")})});
  explicit_bzero(secret.data(), secret.size());
  std::string sent = p.at("response");
  for (char &c : sent) c = g_ascii_tolower(c);
  return same_secret(expected, sent) ? 1 : 0;
}

// Result keeps only the pointer to the reason, so callers pass string literals.
DigestAuth::Result refused(const char *reason, std::string username = {}) {
  return {DigestAuth::Result::Kind::refused, std::move(username), false, reason};
}

}  // namespace

// The pointer returned leads into the one shared table, so two lookups of the same algorithm give
// equal pointers; check() relies on that when it searches offered_.
const DigestAlgorithm *find_digest_algorithm(std::string_view name) {
  for (const DigestAlgorithm &algorithm : kDigestAlgorithms)
    if (algorithm.name.size() == name.size() &&
        g_ascii_strncasecmp(algorithm.name.data(), name.data(), name.size()) == 0)
      return &algorithm;
  return nullptr;
}

DigestAuth::DigestAuth(std::string_view realm, GTimeSpan nonce_lifetime,
                       std::size_t nonces_per_user, const std::vector<std::string> &algorithms)
    : realm_(realm),
      lifetime_(nonce_lifetime),
      serials_(g_random_int()),
      uses_(nonces_per_user, nonce_lifetime, true) {
  // A name the table lacks is passed over without an error. If none is left, challenges() returns
  // no values and check() refuses every answer.
  for (const std::string &name : algorithms)
    if (const DigestAlgorithm *algorithm = find_digest_algorithm(name))
      offered_.push_back(algorithm);
  // The keys never leave the process: nonces of an earlier run are refused as forged.
  draw_key(seal_key_);
  draw_key(mask_key_);
}

// The result is 32 raw bytes that may include zeros, so it is built with an explicit length.
std::string DigestAuth::mac(const std::array<guint8, 32> &key, std::string_view text) const {
  GUniquePtr<GHmac> hmac(g_hmac_new(G_CHECKSUM_SHA256, key.data(), key.size()));
  g_hmac_update(hmac.get(), reinterpret_cast<const guchar *>(text.data()),
                static_cast<gssize>(text.size()));
  std::array<guint8, 32> digest{};
  gsize length = digest.size();
  g_hmac_get_digest(hmac.get(), digest.data(), &length);
  return std::string(reinterpret_cast<const char *>(digest.data()), length);
}

// The stamp is written high byte first: serial 0x01020304 becomes the bytes 01 02 03 04. The
// serial keeps nonces issued in the same microsecond apart.
std::string DigestAuth::issue(gint64 now) {
  std::string stamp;
  for (int shift = 56; shift >= 0; shift -= 8)
    stamp += static_cast<char>(static_cast<guint64>(now) >> shift & 0xFF);
  const guint32 serial = serials_.next();
  for (int shift = 24; shift >= 0; shift -= 8) stamp += static_cast<char>(serial >> shift & 0xFF);
  // The seal must be taken over the clear stamp, before the mask goes on: open() removes the mask
  // first and then computes the seal again to compare.
  const std::string seal = mac(seal_key_, stamp).substr(0, kSealBytes);
  const std::string mask = mac(mask_key_, seal);
  for (std::size_t i = 0; i < kStampBytes; ++i) stamp[i] = static_cast<char>(stamp[i] ^ mask[i]);
  return hex(seal + stamp);
}

std::optional<DigestAuth::Opened> DigestAuth::open(std::string_view nonce) const {
  if (nonce.size() != kNonceLength) return std::nullopt;
  auto bytes = unhex(nonce);
  if (!bytes) return std::nullopt;
  // This view points into the decoded bytes, so they may be moved into the result only after the
  // last use of the seal.
  const std::string_view seal = std::string_view(*bytes).substr(0, kSealBytes);
  std::string stamp(std::string_view(*bytes).substr(kSealBytes));
  const std::string mask = mac(mask_key_, seal);
  for (std::size_t i = 0; i < kStampBytes; ++i) stamp[i] = static_cast<char>(stamp[i] ^ mask[i]);
  if (!same_secret(mac(seal_key_, stamp).substr(0, kSealBytes), seal)) return std::nullopt;
  guint64 issued = 0;
  // Only the issue time is read back; the serial has done its work by making the nonce unique. The
  // bytes returned are seal and masked stamp together, the key for counting uses.
  for (std::size_t i = 0; i < 8; ++i) issued = issued << 8 | static_cast<guint8>(stamp[i]);
  return Opened{std::move(*bytes), static_cast<gint64>(issued)};
}

// All algorithms of one 401 share a single nonce, so whichever the client picks, its uses are
// counted together.
std::vector<std::string> DigestAuth::challenges(bool stale, gint64 now) {
  const std::string nonce = issue(now);
  std::vector<std::string> values;
  values.reserve(offered_.size());
  for (const DigestAlgorithm *algorithm : offered_)
    values.push_back("Digest realm=\"" + realm_ + "\", qop=\"auth\", algorithm=" +
                     std::string(algorithm->name) + ", nonce=\"" + nonce + "\", charset=UTF-8" +
                     (stale ? ", stale=true" : ""));
  return values;
}

DigestAuth::Result DigestAuth::check(const char *authorization, std::string_view method,
                                     std::string_view target, gint64 now) {
  // No header is not a refusal: the default Result says absent, and the caller decides what an
  // anonymous request may do.
  if (authorization == nullptr) return {};
  const std::string_view header(authorization);
  if (header.size() > kMaxAuthorizationBytes) return refused("an Authorization header too long");
  const std::size_t space = header.find(' ');
  const std::string_view scheme = header.substr(0, space);
  if (scheme.size() != 6 || g_ascii_strncasecmp(scheme.data(), "Digest", 6) != 0)
    return refused("not HTTP Digest");
  // The ternary is needed because substr() throws for npos. A bare "Digest" thus parses to no
  // parameters and is refused for its missing fields.
  const auto params = parse_params(space == std::string_view::npos ? "" : header.substr(space));
  if (!params) return refused("an Authorization header that does not parse");
  for (const char *name : {"username", "realm", "nonce", "uri", "response", "qop", "nc", "cnonce"})
    if (param(*params, name) == nullptr) return refused("a Digest answer without qop=auth fields");
  const std::string &username = params->at("username");
  const std::string *algorithm_name = param(*params, "algorithm");
  // RFC 7616 takes a missing algorithm as MD5, so such an answer passes only if the host offers
  // MD5.
  const DigestAlgorithm *algorithm = find_digest_algorithm(algorithm_name ? *algorithm_name : "MD5");
  const std::string *userhash = param(*params, "userhash");
  const bool offered =
      algorithm != nullptr && std::find(offered_.begin(), offered_.end(), algorithm) != offered_.end();
  if (!offered || params->at("qop") != "auth" || params->at("realm") != realm_ ||
      (userhash != nullptr && *userhash != "false"))
    return refused("an algorithm, qop or realm the host did not offer", username);
  // The uri is part of what the client hashed; comparing it with the real target, query included,
  // ties the proof to this request.
  if (params->at("uri") != target) return refused("an answer for another request target", username);
  const auto count = nonce_count(params->at("nc"));
  if (!count) return refused("a malformed nonce count", username);
  const auto nonce = open(params->at("nonce"));
  if (!nonce) return refused("a nonce the host never issued", username);

  Proof proof{algorithm, &*params, realm_, method};
  if (validate_password_evenly({response_matches, &proof}, username.c_str()) != 1)
    return refused("wrong user name or password", username);
  // Expiry is judged only after the password proved right, because stale=true tells the client to
  // retry with the same credentials. With a lifetime of 60 seconds, a nonce exactly 60 seconds old
  // still passes.
  Result stale = refused("an expired nonce", username);
  stale.stale = true;
  if (now > nonce->issued + lifetime_) return stale;
  // The count is claimed last, so a failed password or an expired nonce uses up nothing of this
  // user's share of remembered nonces.
  switch (uses_.claim(username, nonce->bytes, static_cast<guint32>(*count), nonce->issued, now)) {
    case ReplayCache::Use::fresh:
      break;
    case ReplayCache::Use::replayed:
      return refused("a nonce count used before", username);
    case ReplayCache::Use::before_window:
      // Older than the nonces this user's full share still holds: a new one will do.
      stale.reason = "a nonce older than those kept for this user";
      return stale;
  }
  return {Result::Kind::accepted, username, false, ""};
}

}  // namespace wsuh::onvif
