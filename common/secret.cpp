#include <cstring>

#include "common/glib_owners.h"

namespace wsuh {

void free_secret(gchar *text) noexcept {
  if (text == nullptr) return;
  explicit_bzero(text, strlen(text));
  g_free(text);
}

void free_secret_string(GString *text) noexcept {
  if (text == nullptr) return;
  explicit_bzero(text->str, text->len);
  g_string_free(text, TRUE);
}

}  // namespace wsuh
