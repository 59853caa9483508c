// SPDX-License-Identifier: MIT
#include "common/base64.h"

#include <cstring>

gchar *wssecurity_uh_base64_encode(const gchar *text) {
  if (text == nullptr || text[0] == '\0') return nullptr;
  return g_base64_encode(reinterpret_cast<const guchar *>(text), strlen(text));
}

gchar *wssecurity_uh_base64_decode(const gchar *text) {
  if (text == nullptr) return nullptr;
  // g_base64_decode's result is not NUL-terminated, so decode into a buffer one byte
  // longer than the largest possible result.
  const gsize length = strlen(text);
  gchar *decoded = static_cast<gchar *>(g_malloc0(length / 4 * 3 + 4));
  gint state = 0;
  guint save = 0;
  const gsize written =
      g_base64_decode_step(text, length, reinterpret_cast<guchar *>(decoded), &state, &save);
  decoded[written] = '\0';
  if (decoded[0] == '\0') {
    g_free(decoded);
    return nullptr;
  }
  return decoded;
}
