/* SPDX-License-Identifier: MIT */
/* The key-file text functions of the sample host: the reversible encoding of names and
 * passwords for colon-separated files, and decimal levels. wsuh_sample_host.h says what
 * each does. The project's test stand-in (tools/host-standin) is built with this file too,
 * so the two read each other's users files by construction. */
#define _DEFAULT_SOURCE /* explicit_bzero */ /* NOLINT(bugprone-reserved-identifier): glibc's feature macro */
#include <wsd_host.h>

#include <string.h>

#define WSUH_SAMPLE_API __attribute__((visibility("default")))

/* ---- Key-file encoding ---- */

static gboolean is_escaped(guchar byte) {
  return byte == ':' || byte == '\r' || byte == '\n' || byte == '%' || byte == '#';
}

static int hex_digit(guchar c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/* Passwords pass through here: what goes back to the allocator unused is wiped first. */
static gchar *discard(gchar *buffer, gsize size) {
  explicit_bzero(buffer, size);
  g_free(buffer);
  return NULL;
}

WSUH_SAMPLE_API gchar *keyfile_encode(const gchar *text) {
  static const char hex[] = "0123456789ABCDEF";
  if (text == NULL) return NULL;
  gsize length = 0;
  gsize escaped = 0;
  for (const guchar *c = (const guchar *)text; *c != '\0'; ++c, ++length)
    if (is_escaped(*c)) ++escaped;
  if (escaped > (G_MAXSIZE - 1 - length) / 2) return NULL;
  gchar *encoded = g_malloc(length + 2 * escaped + 1);
  gchar *out = encoded;
  for (const guchar *c = (const guchar *)text; *c != '\0'; ++c) {
    if (!is_escaped(*c)) {
      *out++ = (gchar)*c;
      continue;
    }
    *out++ = '%';
    *out++ = hex[*c >> 4];
    *out++ = hex[*c & 0x0F];
  }
  *out = '\0';
  return encoded;
}

WSUH_SAMPLE_API gchar *keyfile_decode(const gchar *text) {
  if (text == NULL) return NULL;
  const gsize size = strlen(text) + 1; /* decoding never lengthens a text */
  gchar *decoded = g_malloc(size);
  gchar *out = decoded;
  for (const guchar *c = (const guchar *)text; *c != '\0'; ++c) {
    /* keyfile_encode never writes these raw. */
    if (*c == ':' || *c == '\r' || *c == '\n') return discard(decoded, size);
    if (*c != '%') {
      *out++ = (gchar)*c;
      continue;
    }
    const int high = hex_digit(c[1]);
    const int low = high < 0 ? -1 : hex_digit(c[2]);
    /* A NUL byte would cut the decoded text short. */
    if (low < 0 || (high == 0 && low == 0)) return discard(decoded, size);
    *out++ = (gchar)(high * 16 + low);
    c += 2;
  }
  *out = '\0';
  return decoded;
}

/* ---- Numbers ---- */

WSUH_SAMPLE_API guint string_to_guint(const gchar *text, gint *failed) {
  gint ignored = 0;
  if (failed == NULL) failed = &ignored;
  *failed = 1;
  if (text == NULL || *text == '\0') return 0;
  guint64 value = 0;
  for (const gchar *c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return 0;
    value = value * 10 + (guint64)(*c - '0');
    if (value > G_MAXUINT32) return 0;
  }
  *failed = 0;
  return (guint)value;
}
