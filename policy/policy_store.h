/* SPDX-License-Identifier: MIT */
// The default and current policy tables, the policy lock, and the completion of a policy
// from another.
#pragma once

#include <glib.h>

namespace wsuh {

// The plain, innermost lock guarding both tables and the current policy file: nothing
// else is locked and no host function is called while it is held.
GMutex &policy_lock() noexcept;

// The current policy table, or nullptr; read it only while holding policy_lock().
GHashTable *current_policy() noexcept;

// Makes `policy` (whose reference the store takes over) the current policy table and
// drops the old one. The caller holds policy_lock().
void install_current_policy(GHashTable *policy) noexcept;

}  // namespace wsuh

// Completes `target` from `reference` in place: keys only the reference has are added
// (settings as text copies; rules as copies when `copy_rules`, else as new rules with
// `new_levels`), keys only the target has are removed. TRUE when the target changed.
gboolean wssecurity_uh_merge_policy(GHashTable *target, GHashTable *reference, gboolean copy_rules,
                                    guint64 new_levels);

// Loads the default and current policy and completes the current one; run by
// wssecurity_uh_init after the users table has been loaded.
void wssecurity_uh_init_policy(void);

// Releases both policy tables; run by wssecurity_uh_cleanup.
void wssecurity_uh_cleanup_policy(void);
