// SPDX-License-Identifier: MIT
// The policy store and the two authorization questions. wssecurity_uh_allowed_access is
// asked for every request the daemon serves: with a rule present it costs one host call,
// the user count (and the root password flag when there are no users), one lookup under
// the policy lock and eight word comparisons, and it allocates nothing.
#include "policy/policy_store.h"

#include <cstring>

#include <wsd_host.h>
#include <wssecurity_uh.h>

#include "common/hash_table.h"
#include "common/device_paths.h"
#include "common/locks.h"
#include "common/log.h"
#include "policy/namespace_table.h"
#include "policy/policy_file.h"
#include "users/user_store.h"

namespace wsuh {
namespace {

constexpr char kNewOperationsKey[] = "update:NewOperations";

GMutex policy_lock_;
GHashTable *default_policy_ = nullptr;
GHashTable *current_policy_ = nullptr;

void drop(GHashTable *&table) noexcept {
  if (table == nullptr) return;
  g_hash_table_unref(table);
  table = nullptr;
}

// The user count and, without users, the root password flag, asked under one hold of the
// users lock: on the authorization path a second acquisition would cost as much as the
// policy lock.
bool access_control_off() {
  UsersLock lock;
  GHashTable *users = users_table();
  if (users != nullptr && g_hash_table_size(users) != 0) return false;
  return !root_password_set_locked();
}

// The rule of an operation key in the current table; settings are never rules. The
// caller holds the policy lock.
const wssecurity_uh_access_rule *find_rule(const gchar *operation) {
  if (current_policy_ == nullptr || operation == nullptr || is_update_key(operation)) return nullptr;
  return static_cast<const wssecurity_uh_access_rule *>(g_hash_table_lookup(current_policy_, operation));
}

void log_missing_operation(const gchar *name) {
  WSUH_WARNING("Operation \"%s\" missing from access policy file", name);
}

// The operation name as the level lookup reports it: after the last ":", or the whole key.
const gchar *reported_name(const gchar *operation) {
  if (operation == nullptr) return "(null)";
  const gchar *colon = strrchr(operation, ':');
  return colon == nullptr ? operation : colon + 1;
}

bool qualifiers_match(const wssecurity_uh_access_rule &rule, const wsd_wssecurity_userdata &record) {
  return rule.qualifier1 == record.qualifier1 && rule.qualifier2 == record.qualifier2 &&
         rule.qualifier4 == record.qualifier4 && rule.qualifier5 == record.qualifier5 &&
         rule.qualifier6 == record.qualifier6 && rule.qualifier7 == record.qualifier7 &&
         rule.qualifier8 == record.qualifier8 && rule.qualifier9 == record.qualifier9;
}

bool rule_admits(const wssecurity_uh_access_rule &rule, const wsd_wssecurity_userdata &record) {
  const bool shares_level = (record.levels & rule.levels) != 0;
  if (qualifiers_match(rule, record)) return shares_level;
  return (record.levels & WSSECURITY_UH_LEVEL_ANONYMOUS) != 0 && shares_level;
}

gpointer copy_entry(const gchar *key, gconstpointer value, gboolean copy_rules, guint64 new_levels) {
  if (is_update_key(key)) return g_strdup(static_cast<const gchar *>(value));
  if (copy_rules) return g_memdup2(value, sizeof(wssecurity_uh_access_rule));
  return wssecurity_uh_new_access_rule(static_cast<guint32>(new_levels));
}

gboolean choose_copy_rules(GHashTable *policy) {
  const auto *setting = static_cast<const gchar *>(g_hash_table_lookup(policy, kNewOperationsKey));
  if (setting == nullptr || g_str_equal(setting, "USE_DEFAULTS")) return TRUE;
  if (g_str_equal(setting, "NO_ACCESS")) return FALSE;
  WSUH_WARNING("Wrong value of key '%s' in section '%s', using default values", "NewOperations",
               kUpdateNamespace.data());
  return TRUE;
}

void save_current_policy() {
  wssecurity_uh_save_policy(current_policy_, device_path(DevicePath::current_policy), nullptr);
}

}  // namespace

GMutex &policy_lock() noexcept { return policy_lock_; }

GHashTable *current_policy() noexcept { return current_policy_; }

void install_current_policy(GHashTable *policy) noexcept {
  drop(current_policy_);
  current_policy_ = policy;
}

}  // namespace wsuh

gboolean wssecurity_uh_merge_policy(GHashTable *target, GHashTable *reference, gboolean copy_rules,
                                    guint64 new_levels) {
  gboolean changed = FALSE;
  for (auto [key, value] : wsuh::entries<const void>(reference)) {
    if (g_hash_table_contains(target, key)) continue;
    g_hash_table_insert(target, g_strdup(key), wsuh::copy_entry(key, value, copy_rules, new_levels));
    changed = TRUE;
  }
  // Removing while walking needs the iterator itself.
  GHashTableIter iter;
  gpointer key = nullptr;
  g_hash_table_iter_init(&iter, target);
  while (g_hash_table_iter_next(&iter, &key, nullptr)) {
    if (g_hash_table_contains(reference, key)) continue;
    g_hash_table_iter_remove(&iter);
    changed = TRUE;
  }
  return changed;
}

void wssecurity_uh_init_policy(void) {
  using namespace wsuh;
  if (default_policy_ == nullptr)
    default_policy_ = wssecurity_uh_load_policy_file(device_path(DevicePath::default_policy));

  MutexLock lock(policy_lock_);
  if (current_policy_ != nullptr) return;
  GHashTable *loaded = wssecurity_uh_load_current_policy();
  if (default_policy_ == nullptr) {
    current_policy_ = loaded;
    return;
  }
  if (loaded == nullptr) {
    current_policy_ = g_hash_table_ref(default_policy_);
    save_current_policy();
    return;
  }
  const gboolean changed =
      wssecurity_uh_merge_policy(loaded, default_policy_, choose_copy_rules(loaded), 0);
  current_policy_ = loaded;
  if (changed) save_current_policy();
}

void wssecurity_uh_cleanup_policy(void) {
  wsuh::MutexLock lock(wsuh::policy_lock_);
  wsuh::drop(wsuh::current_policy_);
  wsuh::drop(wsuh::default_policy_);
}

extern "C" {

guint64 wssecurity_uh_get_operation_level(const gchar *operation) {
  using namespace wsuh;
  if (access_control_off()) return WSSECURITY_UH_LEVEL_ANONYMOUS;
  bool found = false;
  guint64 levels = 0;
  {
    MutexLock lock(policy_lock_);
    if (current_policy_ == nullptr) current_policy_ = wssecurity_uh_load_current_policy();
    if (const wssecurity_uh_access_rule *rule = find_rule(operation)) {
      found = true;
      levels = rule->levels;
    }
  }
  if (!found) log_missing_operation(reported_name(operation));
  return levels;
}

gboolean wssecurity_uh_allowed_access(gpointer request, const gchar *operation, gpointer arg3,
                                      gpointer arg4) {
  using namespace wsuh;
  const wsd_wssecurity_userdata *record = wsd_get_wssecurity_userdata(request, operation, arg3, arg4);
  if (access_control_off()) return TRUE;
  if (operation == nullptr || record == nullptr) return FALSE;
  if ((record->levels & WSSECURITY_UH_LEVEL_ANONYMOUS) == 0 && record->qualifier2 == 0) return FALSE;
  bool found = false;
  bool admitted = false;
  {
    MutexLock lock(policy_lock_);
    if (const wssecurity_uh_access_rule *rule = find_rule(operation)) {
      found = true;
      admitted = rule_admits(*rule, *record);
    }
  }
  if (!found) log_missing_operation(operation);
  return admitted;
}

}  // extern "C"
