/* SPDX-License-Identifier: MIT */
// The users table, its lock and the root password flag, for the rest of the library.
#pragma once

#include <glib.h>

#include "common/locks.h"

namespace wsuh {

// The recursive lock that guards the users table and the root password flag.
GRecMutex &users_lock() noexcept;

// The users table (name -> wssecurity_uh_user_info), or nullptr between a cleanup and
// the next init. Read or change it only while holding users_lock().
GHashTable *users_table() noexcept;

// wssecurity_uh_root_pwd_set for a caller that holds users_lock() already.
gboolean root_password_set_locked() noexcept;

// Holds the users lock for a scope.
class UsersLock : public RecMutexLock {
 public:
  UsersLock() noexcept : RecMutexLock(users_lock()) {}
};

// Lifecycle steps of the user store, run by wssecurity_uh_init and _cleanup.
void load_users_table() noexcept;
void destroy_users_table() noexcept;
void clear_root_password_read_mark() noexcept;

}  // namespace wsuh

// Applies a change (records with internal level bits) to the users table, which the
// caller holds the lock of. Defined with the file interface's seam in the user store.
void wssecurity_uh_apply_user_changes(gint change, GHashTable *users);

// Tells the host of the change through wsd_digest and rewrites the users file from the
// whole users table; a wssecurity_uh_status.
gint wssecurity_uh_persist_users(gint change, GHashTable *users);
