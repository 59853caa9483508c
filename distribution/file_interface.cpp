// SPDX-License-Identifier: MIT
// The seam between the user store and the places outside it where the users also live:
// the user distribution service (send) and the host's digest with the users file (write).
#include "distribution/file_interface.h"

#include "users/user_store.h"

namespace {

using Distribute = gboolean (*)(GHashTable *users);

// Indexed by wssecurity_uh_change.
constexpr Distribute kDistribute[] = {
    user_dist_proxy_add_users,     // WSSECURITY_UH_CHANGE_CREATE
    user_dist_proxy_remove_users,  // WSSECURITY_UH_CHANGE_DELETE
    user_dist_proxy_mod_users,     // WSSECURITY_UH_CHANGE_SET
};
static_assert(WSSECURITY_UH_CHANGE_CREATE == 0 && WSSECURITY_UH_CHANGE_DELETE == 1 &&
              WSSECURITY_UH_CHANGE_SET == 2);

}  // namespace

extern "C" {

void file_interface_init(void) {}

// The users lock is recursive: taking it here keeps a host that calls in directly safe,
// and costs nothing under the user changes, which hold it already.
gint file_interface_send_users_to_files(gint change, GHashTable *users) {
  if (!wsuh::is_user_change(change)) return WSSECURITY_UH_ERROR;
  wsuh::UsersLock lock;
  if (!kDistribute[change](users)) return WSSECURITY_UH_ERROR;
  wssecurity_uh_apply_user_changes(change, users);
  return WSSECURITY_UH_OK;
}

gint file_interface_write_users_to_files(gint change, GHashTable *users) {
  if (!wsuh::is_user_change(change)) return WSSECURITY_UH_ERROR;
  wsuh::UsersLock lock;
  return wssecurity_uh_persist_users(change, users);
}

gint wssecurity_uh_write_users_to_files(gint change, GHashTable *users) {
  if (!wsuh::is_user_change(change)) return WSSECURITY_UH_ERROR;
  wsuh::UsersLock lock;
  wssecurity_uh_apply_user_changes(change, users);
  return file_interface_write_users_to_files(change, users);
}

}  // extern "C"
