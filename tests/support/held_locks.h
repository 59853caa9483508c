/* SPDX-License-Identifier: MIT */
// Whether another thread holds one of the library's locks right now: how a test knows
// that a window it holds open has begun. Asked from a thread that holds neither.
#pragma once

#include <glib.h>

#include "policy/policy_store.h"
#include "users/user_store.h"

namespace wsuh::test {

inline bool users_lock_held_elsewhere() {
  if (!g_rec_mutex_trylock(&users_lock())) return true;
  g_rec_mutex_unlock(&users_lock());
  return false;
}

inline bool policy_lock_held_elsewhere() {
  if (!g_mutex_trylock(&policy_lock())) return true;
  g_mutex_unlock(&policy_lock());
  return false;
}

}  // namespace wsuh::test
