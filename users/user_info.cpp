// SPDX-License-Identifier: MIT
// User records, level encodings and the record check.
#include <cstring>

#include <wssecurity_uh.h>

#include "common/glib_owners.h"
#include "users/user_limits.h"

extern "C" {

wssecurity_uh_user_info *wssecurity_uh_allocate_user_info(void) {
  auto *user = g_new0(wssecurity_uh_user_info, 1);
  user->level = WSSECURITY_UH_ONVIF_LEVEL_UNSET;
  return user;
}

void wssecurity_uh_free_user_info(wssecurity_uh_user_info *user) {
  if (user == nullptr) return;
  g_free(user->username);
  wsuh::free_secret(user->password);
  g_free(user);
}

gint wssecurity_uh_convert_user_level_from_internal(gint level) {
  if (level & WSSECURITY_UH_LEVEL_ADMIN) return WSSECURITY_UH_ONVIF_LEVEL_ADMINISTRATOR;
  if (level & WSSECURITY_UH_LEVEL_OPERATOR) return WSSECURITY_UH_ONVIF_LEVEL_OPERATOR;
  if (level & WSSECURITY_UH_LEVEL_VIEWER) return WSSECURITY_UH_ONVIF_LEVEL_USER;
  if (level & WSSECURITY_UH_LEVEL_ANONYMOUS) return WSSECURITY_UH_ONVIF_LEVEL_ANONYMOUS;
  return WSSECURITY_UH_ONVIF_LEVEL_UNSET;
}

gint wssecurity_uh_validate_user(wssecurity_uh_user_info *user) {
  // A record without a name cannot name a user: the same answer as an empty name.
  if (user == nullptr || user->username == nullptr) return WSSECURITY_UH_ERROR_INVALID_ARGUMENT;

  const std::size_t name_length = strlen(user->username);
  if (name_length == 0) return WSSECURITY_UH_ERROR_INVALID_ARGUMENT;
  // "*" stands for everyone in the URL policy: as a user's name it would open the
  // snapshot and stream URIs to callers without credentials.
  if (g_str_equal(user->username, wsuh::kEveryone)) return WSSECURITY_UH_ERROR_INVALID_ARGUMENT;
  if (name_length > wsuh::kMaxTextLength) return WSSECURITY_UH_ERROR_USERNAME_TOO_LONG;
  // The distribution service takes texts only, so such a user could never be sent; it is
  // refused here, as the caller's argument, rather than as a service that did not answer.
  if (!g_utf8_validate(user->username, static_cast<gssize>(name_length), nullptr))
    return WSSECURITY_UH_ERROR_INVALID_ARGUMENT;

  if (user->password == nullptr) return WSSECURITY_UH_ERROR_PASSWORD_MISSING;
  const std::size_t password_length = strlen(user->password);
  if (password_length == 0) return WSSECURITY_UH_ERROR_PASSWORD_MISSING;
  if (password_length > wsuh::kMaxTextLength) return WSSECURITY_UH_ERROR_PASSWORD_TOO_LONG;
  if (!g_utf8_validate(user->password, static_cast<gssize>(password_length), nullptr))
    return WSSECURITY_UH_ERROR_INVALID_ARGUMENT;

  switch (user->level) {
    case WSSECURITY_UH_ONVIF_LEVEL_ADMINISTRATOR:
      user->level = WSSECURITY_UH_LEVEL_ADMIN;
      return WSSECURITY_UH_OK;
    case WSSECURITY_UH_ONVIF_LEVEL_OPERATOR:
      user->level = WSSECURITY_UH_LEVEL_OPERATOR;
      return WSSECURITY_UH_OK;
    case WSSECURITY_UH_ONVIF_LEVEL_USER:
      // The ONVIF number of a User is already the viewer bit.
      user->level = WSSECURITY_UH_LEVEL_VIEWER;
      return WSSECURITY_UH_OK;
    case WSSECURITY_UH_ONVIF_LEVEL_ANONYMOUS:
      return WSSECURITY_UH_ERROR_ANONYMOUS_NOT_ALLOWED;
    default:
      return WSSECURITY_UH_ERROR_INVALID_ARGUMENT;
  }
}

}  // extern "C"
