/* SPDX-License-Identifier: MIT */
// SOAP requests as clients send them, for the host's tests: envelopes and UsernameTokens
// of any bytes, escaped as XML wants them.
#pragma once

#include <glib.h>

#include <optional>
#include <string>

#include "tools/onvif-host/soap.h"
#include "tools/onvif-host/username_token.h"

namespace wsuh::onvif {

// UsernameTokenTest's kNow is the same instant, so a token with this default is zero seconds old
// there.
inline constexpr char kCreated[] = "2026-01-01T00:00:00Z";
inline constexpr char kDigestType[] =
    "http://docs.oasis-open.org/wss/2004/01/"
    "oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
inline constexpr char kTextType[] =
    "http://docs.oasis-open.org/wss/2004/01/"
    "oasis-200401-wss-username-token-profile-1.0#PasswordText";

// GLib returns an allocated string, which is copied before it is freed.
inline std::string escaped(const std::string &text) {
  gchar *markup = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string result(markup);
  g_free(markup);
  return result;
}

// Takes any bytes, NUL included, since the size is passed along. The encoded text is plain ASCII,
// so copying it up to its terminator loses nothing.
inline std::string base64(const std::string &bytes) {
  gchar *encoded = g_base64_encode(reinterpret_cast<const guchar *>(bytes.data()), bytes.size());
  std::string result(encoded);
  g_free(encoded);
  return result;
}

// The division drops any fraction of a second: 1500000 microseconds give 1970-01-01T00:00:01Z.
inline std::string iso8601(gint64 microseconds) {
  GDateTime *time = g_date_time_new_from_unix_utc(microseconds / G_TIME_SPAN_SECOND);
  gchar *text = g_date_time_format(time, "%Y-%m-%dT%H:%M:%SZ");
  std::string result(text);
  g_free(text);
  g_date_time_unref(time);
  return result;
}

// Header and body go in as they are, so they must be markup already. Both may use the prefix s,
// which is bound here.
inline std::string soap_envelope(const std::string &header, const std::string &body) {
  return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header>" + header +
         "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

// One token's XML parts; std::nullopt leaves the element out.
struct TokenXml {
  // Plain text, like the password: security() escapes both.
  std::string username = "alice";
  std::string password;
  std::optional<std::string> type = kDigestType;
  std::optional<std::string> nonce_element;  // the Nonce element's text
  std::optional<std::string> created = std::string(kCreated);
  std::optional<std::string> nonce_encoding;
  // The attributes of the wsse:Security element beyond its namespaces.
  std::string security_attributes = " s:mustUnderstand=\"1\"";

  // Only the user name and password are escaped. The other parts go in untouched, which lets a
  // test send a nonce that is not base64 or a type no one knows. The attributes may use the prefix
  // s, so the result has to stand inside soap_envelope().
  std::string security() const {
    std::string token = "<wsse:Username>" + escaped(username) + "</wsse:Username><wsse:Password";
    if (type) token += " Type=\"" + *type + "\"";
    token += ">" + escaped(password) + "</wsse:Password>";
    // An empty string still writes an empty element; only std::nullopt leaves it out, and the host
    // tells the two apart.
    if (nonce_element) {
      token += "<wsse:Nonce";
      if (nonce_encoding) token += " EncodingType=\"" + *nonce_encoding + "\"";
      token += ">" + *nonce_element + "</wsse:Nonce>";
    }
    if (created) token += "<wsu:Created>" + *created + "</wsu:Created>";
    return "<wsse:Security" + security_attributes + " xmlns:wsse=\"" + std::string(ns::kWsse) +
           "\" xmlns:wsu=\"" + std::string(ns::kWsu) + "\"><wsse:UsernameToken>" + token +
           "</wsse:UsernameToken></wsse:Security>";
  }

  // A GetUsers envelope with these header blocks (this token's Security header by default).
  std::string envelope(const std::string &header) const {
    return soap_envelope(header, "<GetUsers xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>");
  }
  std::string envelope() const { return envelope(security()); }
};

// What a correct client sends for `password`.
inline TokenXml digest_token(const std::string &password, const std::string &nonce = "0123456789abcdef",
                      const std::string &created = kCreated) {
  // The type stays at its default, the digest.
  TokenXml token;
  token.nonce_element = base64(nonce);
  token.created = created;
  // The digest covers the raw nonce bytes, while the element carries their base64 form. Created is
  // hashed as the very text that is sent, so changing either field afterwards makes the digest
  // wrong.
  token.password = password_digest(nonce, created, password);
  return token;
}

// Created stays at kCreated. Two tokens made with the default nonce count as a replay of each
// other for the same user, so a test that wants both accepted must pass its own nonce or use a new
// checker.
inline TokenXml text_token(const std::string &password, const std::string &nonce = "text nonce") {
  TokenXml token;
  token.type = kTextType;
  token.nonce_element = base64(nonce);
  token.password = password;
  return token;
}

}  // namespace wsuh::onvif
