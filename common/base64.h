/* SPDX-License-Identifier: MIT */
// Base64 of NUL-terminated texts (RFC 4648 alphabet, "=" fill, no line breaks).
#pragma once

#include <glib.h>

// The base64 of the bytes of `text` as a new text (g_free), or NULL when that is empty.
gchar *wssecurity_uh_base64_encode(const gchar *text);

// The bytes that `text` decodes to, as a new NUL-terminated text (g_free), or NULL when
// the decoded text is empty (its first byte is NUL).
gchar *wssecurity_uh_base64_decode(const gchar *text);
