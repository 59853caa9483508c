// SPDX-License-Identifier: MIT
// Creating, changing and deleting users: the whole request is checked under the users
// lock, handed to the file interface (distribution, then apply), and consumed.
#include "users/user_changes.h"

#include <wssecurity_uh.h>

#include "common/hash_table.h"
#include "url_policy/url_policy.h"
#include "users/user_limits.h"
#include "users/user_store.h"

namespace {

using RecordCheck = gint (*)(wssecurity_uh_user_info *user);

struct ChangeRules {
  wssecurity_uh_change change;
  gint empty_request;  // the answer when there is nothing to work on
  bool bounded;        // may not take the users table beyond kMaxUsers
  RecordCheck check_record;
};

bool is_stored(const gchar *username) {
  GHashTable *table = wsuh::users_table();
  return table != nullptr && g_hash_table_contains(table, username);
}

guint stored_count() {
  GHashTable *table = wsuh::users_table();
  return table == nullptr ? 0 : g_hash_table_size(table);
}

bool is_named(const wssecurity_uh_user_info *user) {
  return user != nullptr && user->username != nullptr;
}

gint check_new_user(wssecurity_uh_user_info *user) {
  if (!is_named(user)) return WSSECURITY_UH_ERROR_INVALID_ARGUMENT;
  if (is_stored(user->username)) return WSSECURITY_UH_ERROR_USERNAME_CLASH;
  return wssecurity_uh_validate_user(user);
}

gint check_changed_user(wssecurity_uh_user_info *user) {
  if (!is_named(user)) return WSSECURITY_UH_ERROR_INVALID_ARGUMENT;
  if (!is_stored(user->username)) return WSSECURITY_UH_ERROR_USER_NOT_FOUND;
  return wssecurity_uh_validate_user(user);
}

// Deletion reads nothing but the name. A stored name that is not UTF-8 (from a users file
// written by hand) cannot be sent to the distribution service; the host's persist road
// removes such a user.
gint check_deleted_user(wssecurity_uh_user_info *user) {
  if (!is_named(user) || !is_stored(user->username)) return WSSECURITY_UH_ERROR_USER_NOT_FOUND;
  if (!g_utf8_validate(user->username, -1, nullptr)) return WSSECURITY_UH_ERROR_INVALID_ARGUMENT;
  return WSSECURITY_UH_OK;
}

constexpr ChangeRules kCreate{WSSECURITY_UH_CHANGE_CREATE, WSSECURITY_UH_ERROR_MISSING_ARGUMENT,
                              true, check_new_user};
constexpr ChangeRules kSet{WSSECURITY_UH_CHANGE_SET, WSSECURITY_UH_ERROR_USER_NOT_FOUND, false,
                           check_changed_user};
constexpr ChangeRules kDelete{WSSECURITY_UH_CHANGE_DELETE, WSSECURITY_UH_ERROR_USER_NOT_FOUND,
                              false, check_deleted_user};

// The first failing check decides; later records are not looked at.
gint check_request(const ChangeRules &rules, GHashTable *request) {
  const guint count = request == nullptr ? 0 : g_hash_table_size(request);
  if (count == 0) return rules.empty_request;
  if (rules.bounded && stored_count() + count > wsuh::kMaxUsers)
    return WSSECURITY_UH_ERROR_TOO_MANY_USERS;
  for (auto [key, user] : wsuh::entries<wssecurity_uh_user_info>(request)) {
    const gint status = rules.check_record(user);
    if (status != WSSECURITY_UH_OK) return status;
  }
  return WSSECURITY_UH_OK;
}

// The request belongs to the change from the call on, whatever the outcome.
struct ConsumedRequest {
  GHashTable *table;
  ~ConsumedRequest() {
    if (table == nullptr) return;
    wssecurity_uh_free_request_records(table);
    g_hash_table_destroy(table);
  }
};

gint run_change(const ChangeRules &rules, GHashTable *request) {
  const ConsumedRequest consumed{request};
  gint result = WSSECURITY_UH_OK;
  {
    // Held across the checks, the distribution exchange and the apply step, so nothing
    // comes between a check (existence, the user limit) and the change it allows.
    wsuh::UsersLock lock;
    result = check_request(rules, request);
    if (result == WSSECURITY_UH_OK)
      result = file_interface_send_users_to_files(rules.change, request);
  }
  // Only now: the regeneration takes the URL-policy lock and then the users lock, and
  // waiting for the former while holding the latter could deadlock with it.
  if (result == WSSECURITY_UH_OK) wssecurity_uh_write_url_policy();
  return result;
}

}  // namespace

void wssecurity_uh_free_request_records(GHashTable *request) {
  for (auto [key, user] : wsuh::entries<wssecurity_uh_user_info>(request))
    wssecurity_uh_free_user_info(user);
}

extern "C" {

gint wssecurity_uh_create_users(GHashTable *request) { return run_change(kCreate, request); }

gint wssecurity_uh_set_users(GHashTable *request) { return run_change(kSet, request); }

gint wssecurity_uh_delete_users(GHashTable *request) { return run_change(kDelete, request); }

}  // extern "C"
