// SPDX-License-Identifier: MIT
// The user store's side of the file interface: applying a change to the users table and
// persisting it (the host's digest, then the users file rewritten from the whole table).
#include <cstring>

#include <wsd_host.h>

#include "common/base64.h"
#include "common/hash_table.h"
#include "common/device_paths.h"
#include "common/glib_owners.h"
#include "distribution/file_interface.h"
#include "users/user_store.h"
#include "users/users_file.h"

namespace {

// Indexed by wssecurity_uh_change.
constexpr const char *kActions[] = {"create", "delete", "set"};

// Texts built here hold passwords (in clear or encoded).
using WipedString = wsuh::GUniqueSecretString;

// A record without a name cannot be keyed; such records are passed over.
template <typename Visit>
void for_each_named(GHashTable *users, Visit visit) {
  for (auto [key, user] : wsuh::entries<const wssecurity_uh_user_info>(users))
    if (user != nullptr && user->username != nullptr) visit(*user);
}

void insert_copy(GHashTable *table, const wssecurity_uh_user_info &user) {
  wssecurity_uh_user_info *copy = wssecurity_uh_allocate_user_info();
  copy->username = g_strdup(user.username);
  copy->password = g_strdup(user.password);
  copy->level = user.level;
  g_hash_table_replace(table, copy->username, copy);
}

void replace_credentials(GHashTable *table, const wssecurity_uh_user_info &user) {
  auto *stored = static_cast<wssecurity_uh_user_info *>(g_hash_table_lookup(table, user.username));
  if (stored == nullptr) return;
  stored->level = user.level;
  wsuh::free_secret(stored->password);
  stored->password = g_strdup(user.password);
}

const gchar *password_of(const wssecurity_uh_user_info &user) {
  return user.password != nullptr ? user.password : "";
}

// "name " per record for a delete, else "name:password ". Sized before it is built, so
// that no regrowth leaves a copy of the passwords behind.
WipedString list_text(gint change, GHashTable *users) {
  const bool with_passwords = change != WSSECURITY_UH_CHANGE_DELETE;
  gsize length = 0;
  for_each_named(users, [&](const wssecurity_uh_user_info &user) {
    length += strlen(user.username) + 1 + (with_passwords ? strlen(password_of(user)) + 1 : 0);
  });
  WipedString text(g_string_new(nullptr));
  wsuh::reserve_secret(text.get(), length);
  for_each_named(users, [&](const wssecurity_uh_user_info &user) {
    g_string_append(text.get(), user.username);
    if (with_passwords) {
      g_string_append_c(text.get(), ':');
      g_string_append(text.get(), password_of(user));
    }
    g_string_append_c(text.get(), ' ');
  });
  return text;
}

}  // namespace

void wssecurity_uh_apply_user_changes(gint change, GHashTable *users) {
  GHashTable *table = wsuh::users_table();
  if (table == nullptr || !wsuh::is_user_change(change)) return;
  for_each_named(users, [&](const wssecurity_uh_user_info &user) {
    switch (change) {
      case WSSECURITY_UH_CHANGE_CREATE:
        insert_copy(table, user);
        break;
      case WSSECURITY_UH_CHANGE_SET:
        replace_credentials(table, user);
        break;
      default:
        g_hash_table_remove(table, user.username);
        break;
    }
  });
}

gint wssecurity_uh_persist_users(gint change, GHashTable *users) {
  // Without a users table (before init, after cleanup) the file would be emptied.
  GHashTable *table = wsuh::users_table();
  if (table == nullptr || !wsuh::is_user_change(change)) return WSSECURITY_UH_ERROR;

  {
    const WipedString list = list_text(change, users);
    wsuh::GUniqueSecret user_list(wssecurity_uh_base64_encode(list->str));
    wsd_digest_request request{kActions[change], user_list.get(), 0};
    if (wsd_digest(&request) == -1) return WSSECURITY_UH_ERROR;
  }

  const WipedString contents(g_string_new(nullptr));
  wssecurity_uh_serialize_users(contents.get(), table);
  return wssecurity_uh_write_users_file(wsuh::device_path(wsuh::DevicePath::users_file),
                                        contents.get())
             ? WSSECURITY_UH_OK
             : WSSECURITY_UH_ERROR_WRITE_FAILED;
}
