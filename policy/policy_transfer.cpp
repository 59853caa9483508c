// SPDX-License-Identifier: MIT
// The access policy handed in and out as the base64 of a policy file.
#include <utility>

#include <wssecurity_uh.h>

#include "common/base64.h"
#include "common/device_paths.h"
#include "common/file_read.h"
#include "common/glib_owners.h"
#include "common/locks.h"
#include "common/log.h"
#include "policy/policy_file.h"
#include "policy/policy_store.h"
#include "url_policy/url_policy.h"

namespace {

using wsuh::GUniquePtr;

const gchar *current_policy_path() { return wsuh::device_path(wsuh::DevicePath::current_policy); }

// The uploaded policy as a new table, or NULL when it is none (14).
GHashTable *parse_upload(const gchar *policy_base64) {
  GUniquePtr<gchar> decoded(wssecurity_uh_base64_decode(policy_base64));
  if (!decoded) return nullptr;
  GUniquePtr<GKeyFile> key_file(g_key_file_new());
  GUniquePtr<GError> error;
  if (!g_key_file_load_from_data(key_file.get(), decoded.get(), -1, G_KEY_FILE_NONE, wsuh::out(error))) {
    WSUH_WARNING("Failed to load new access policy data: %s", error->message);
    return nullptr;
  }
  return wssecurity_uh_parse_policy(key_file.get(), nullptr, nullptr);
}

// Fits the upload to the current policy, saves it and installs it; a wssecurity_uh_status.
gint save_and_install(GUniquePtr<GHashTable> upload) {
  wsuh::MutexLock lock(wsuh::policy_lock());
  // Without a current policy there is nothing to fit the upload to: it is taken whole,
  // which is how a device whose policy files are broken gets repaired.
  if (GHashTable *current = wsuh::current_policy())
    wssecurity_uh_merge_policy(upload.get(), current, TRUE, 0);
  GUniquePtr<GError> error;
  if (!wssecurity_uh_save_policy(upload.get(), current_policy_path(), wsuh::out(error))) {
    WSUH_WARNING("Unable to save new access policy: %s", error ? error->message : "");
    const bool no_space = error && error->domain == G_FILE_ERROR &&
                          (error->code == G_FILE_ERROR_NOSPC || error->code == G_FILE_ERROR_NOMEM);
    return no_space ? WSSECURITY_UH_ERROR_NO_SPACE : WSSECURITY_UH_ERROR;
  }
  wsuh::install_current_policy(upload.release());
  return WSSECURITY_UH_OK;
}

}  // namespace

extern "C" {

gint wssecurity_uh_get_access_policy(gchar **policy_base64) {
  if (policy_base64 == nullptr) return WSSECURITY_UH_ERROR_MISSING_ARGUMENT;
  const gchar *path = current_policy_path();
  wsuh::MutexLock lock(wsuh::policy_lock());
  GUniquePtr<GError> error;
  const GUniquePtr<GString> contents(wsuh::read_bounded_file(path, kPolicyFileLimit, wsuh::out(error)));
  if (!contents) {
    WSUH_WARNING("Unable to get contents from %s: %s\n", path, error->message);
    return g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT) ? WSSECURITY_UH_ERROR_POLICY_NOT_FOUND
                                                                          : WSSECURITY_UH_ERROR;
  }
  if (contents->str[0] == '\0') return WSSECURITY_UH_ERROR_POLICY_NOT_FOUND;
  *policy_base64 = wssecurity_uh_base64_encode(contents->str);
  if (*policy_base64 == nullptr) {
    WSUH_WARNING("Failed to base64 encode file contents of %s", path);
    return WSSECURITY_UH_ERROR;
  }
  return WSSECURITY_UH_OK;
}

gint wssecurity_uh_set_access_policy(const gchar *policy_base64) {
  if (policy_base64 == nullptr) return WSSECURITY_UH_ERROR_MISSING_ARGUMENT;
  GUniquePtr<GHashTable> upload(parse_upload(policy_base64));
  if (!upload) return WSSECURITY_UH_ERROR_INVALID_POLICY;
  const gint result = save_and_install(std::move(upload));
  // The URL policy generation takes the users lock and then the policy lock itself.
  if (result == WSSECURITY_UH_OK) wssecurity_uh_write_url_policy();
  return result;
}

}  // extern "C"
