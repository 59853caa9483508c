// SPDX-License-Identifier: MIT
// The users table and the questions the daemon asks of it.
#include "users/user_store.h"

#include <wsd_host.h>
#include <wssecurity_uh.h>

#include "common/hash_table.h"
#include "common/device_paths.h"
#include "common/glib_owners.h"
#include "common/log.h"
#include "users/users_file.h"

namespace wsuh {
namespace {

constexpr char kRootPasswordParameter[] = "root.System.RootPwdSet";

GRecMutex users_lock_;
GHashTable *users_table_ = nullptr;

// Until the parameter has been read, the root password counts as set: the policy
// applies even when there are no users.
gboolean root_password_set = TRUE;
bool root_password_read = false;

// A stored user who may log in at all. The users file can hold an empty password, and a
// name that is not UTF-8, which the distribution service cannot be sent: such a user
// could be neither changed nor deleted through the user changes.
bool may_log_in(const wssecurity_uh_user_info &user) {
  return user.password != nullptr && user.password[0] != '\0' &&
         g_utf8_validate(user.username, -1, nullptr);
}

wssecurity_uh_user_info *find_user(const gchar *username) {
  if (users_table_ == nullptr || username == nullptr) return nullptr;
  return static_cast<wssecurity_uh_user_info *>(g_hash_table_lookup(users_table_, username));
}

}  // namespace

GRecMutex &users_lock() noexcept { return users_lock_; }

GHashTable *users_table() noexcept { return users_table_; }

void destroy_users_table() noexcept {
  if (users_table_ == nullptr) return;
  g_hash_table_destroy(users_table_);
  users_table_ = nullptr;
}

void load_users_table() noexcept {
  destroy_users_table();
  // Keys are the records' own names: the value destroy function frees both.
  users_table_ = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                       reinterpret_cast<GDestroyNotify>(wssecurity_uh_free_user_info));
  const char *path = device_path(DevicePath::users_file);
  GUniqueSecret text(wssecurity_uh_read_users_file(path));
  wssecurity_uh_parse_users(users_table_, text.get(), path);
}

void clear_root_password_read_mark() noexcept { root_password_read = false; }

gboolean root_password_set_locked() noexcept {
  if (!root_password_read) {
    GUniquePtr<gchar> value(wsd_prm_read_validate(kRootPasswordParameter, "Yes", "yes", "No", "no", nullptr));
    if (!value) {
      WSUH_WARNING("Unable to read parameter: %s", kRootPasswordParameter);
    } else {
      root_password_set = g_strcmp0(value.get(), "yes") == 0 || g_strcmp0(value.get(), "Yes") == 0;
    }
    root_password_read = true;
  }
  return root_password_set;
}

}  // namespace wsuh

extern "C" {

gint wssecurity_uh_get_user_level(const gchar *username) {
  wsuh::UsersLock lock;
  const wssecurity_uh_user_info *user = wsuh::find_user(username);
  return user == nullptr ? 0 : user->level;
}

guint wssecurity_uh_get_users_size(void) {
  wsuh::UsersLock lock;
  return wsuh::users_table_ == nullptr ? 0 : g_hash_table_size(wsuh::users_table_);
}

void wssecurity_uh_get_users(wssecurity_uh_user_visitor *visitor) {
  if (visitor == nullptr) return;
  wsuh::UsersLock lock;
  visitor->count = wsuh::users_table_ == nullptr ? 0 : g_hash_table_size(wsuh::users_table_);
  if (visitor->count == 0 || visitor->callback == nullptr) return;
  for (auto [name, user] : wsuh::entries<wssecurity_uh_user_info>(wsuh::users_table_))
    visitor->callback(name, user, visitor);
}

gint wssecurity_uh_validate_password(wssecurity_uh_password_check *check, const gchar *username) {
  wsuh::UsersLock lock;
  const wssecurity_uh_user_info *user = wsuh::find_user(username);
  if (user == nullptr || check == nullptr || check->check == nullptr) return 0;
  if (!wsuh::may_log_in(*user)) return 0;
  return check->check(check->data, user->password);
}

gboolean wssecurity_uh_root_pwd_set(void) {
  wsuh::UsersLock lock;
  return wsuh::root_password_set_locked();
}

}  // extern "C"
