#include <cstring>

#include "common/glib_owners.h"

namespace wsuh {

void free_secret(gchar *text) noexcept {
  if (text == nullptr) return;
  explicit_bzero(text, strlen(text));
  g_free(text);
}

}  // namespace wsuh
