// SPDX-License-Identifier: MIT
// Secrets are wiped before their memory goes back to the allocator: a freed block keeps
// its bytes until reused, and a core dump or a later heap bug would show them. Wiping
// covers the whole allocation, not only the text up to its NUL, since a buffer may hold
// more than its current text (a shortened password, a GString's old tail).
#include <malloc.h>

#include <cstring>

#include "common/glib_owners.h"

namespace wsuh {
namespace {

// GLib allocates with the C library's malloc, which knows each block's size.
void wipe_allocation(void *block) noexcept { explicit_bzero(block, malloc_usable_size(block)); }

}  // namespace

void free_secret(gchar *text) noexcept {
  if (text == nullptr) return;
  wipe_allocation(text);
  g_free(text);
}

void free_secret_strv(gchar **texts) noexcept {
  if (texts == nullptr) return;
  for (gchar **text = texts; *text != nullptr; ++text) wipe_allocation(*text);
  g_strfreev(texts);
}

void free_secret_string(GString *text) noexcept {
  if (text == nullptr) return;
  explicit_bzero(text->str, text->allocated_len);
  g_string_free(text, TRUE);
}

void reserve_secret(GString *text, gsize extra) noexcept {
  const gsize needed = text->len + extra + 1;
  if (needed <= text->allocated_len) return;
  auto *grown = static_cast<gchar *>(g_malloc(needed));
  memcpy(grown, text->str, text->len + 1);
  explicit_bzero(text->str, text->allocated_len);
  g_free(text->str);
  text->str = grown;
  text->allocated_len = needed;
}

}  // namespace wsuh
