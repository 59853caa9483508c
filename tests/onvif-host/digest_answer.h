/* SPDX-License-Identifier: MIT */
// A client's side of HTTP Digest (RFC 7616, qop "auth"), written out for the tests from
// the RFC's formulas; the RFC's own examples check it.
#pragma once

#include <glib.h>

#include <string>

#include "common/glib_owners.h"

namespace wsuh::onvif {

inline std::string hex_hash(GChecksumType type, const std::string &text) {
  GUniquePtr<gchar> hex(g_compute_checksum_for_string(type, text.c_str(), static_cast<gssize>(text.size())));
  return hex.get();
}

struct DigestAnswer {
  std::string algorithm = "SHA-256";  // empty: left out (MD5)
  std::string username, password, realm = "onvif-host", nonce;
  std::string method = "POST", uri = "/onvif/device_service";
  std::string nc = "00000001", cnonce = "0a4f113b", qop = "auth";
  std::string extra;  // more parameters, ", name=value" each

  std::string response() const {
    const GChecksumType type = algorithm == "MD5" || algorithm.empty() ? G_CHECKSUM_MD5 : G_CHECKSUM_SHA256;
    const std::string secret = hex_hash(type, username + ":" + realm + ":" + password);
    return hex_hash(type, secret + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" +
                              hex_hash(type, method + ":" + uri));
  }

  // The Authorization header's value.
  std::string header() const {
    return "Digest username=\"" + username + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
           "\", uri=\"" + uri + "\"" + (algorithm.empty() ? "" : ", algorithm=" + algorithm) +
           ", qop=" + qop + ", nc=" + nc + ", cnonce=\"" + cnonce + "\", response=\"" +
           response() + "\"" + extra;
  }
};

// The value of a challenge's parameter (quoted or not), or "".
inline std::string challenge_param(const std::string &challenge, const std::string &name) {
  const std::size_t at = challenge.find(name + "=");
  if (at == std::string::npos) return "";
  std::size_t start = at + name.size() + 1;
  const bool quoted = challenge[start] == '"';
  if (quoted) ++start;
  const std::size_t end = challenge.find(quoted ? "\"" : ",", start);
  return challenge.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace wsuh::onvif
