/* SPDX-License-Identifier: MIT */
// The access policy file: a key file with one group per service (named by its namespace)
// holding operation=level-mask lines, and the settings group "UpdateBehavior".
#pragma once

#include <glib.h>

// The value of an operation key in a policy table; the same ten words as the host's
// security record, compared with it field by field.
struct wssecurity_uh_access_rule {
  guint32 levels;  // mask of internal level bits
  guint32 qualifier1;
  guint32 qualifier2;
  guint32 qualifier3;
  guint32 qualifier4;
  guint32 qualifier5;
  guint32 qualifier6;
  guint32 qualifier7;
  guint32 qualifier8;
  guint32 qualifier9;
};

// The largest policy file the library reads, a megabyte: a policy of every operation of
// every ONVIF service is some tens of kilobytes (the sample device's 300 operations take
// 8 KB). A larger file is invalid, refused before it is read.
inline constexpr gsize kPolicyFileLimit = 1 << 20;

// An empty policy table: text keys, keys and values freed with g_free.
GHashTable *wssecurity_uh_new_policy_table(void);

// A new rule as the library makes them: `levels`, qualifier2 1, the rest 0 (g_free).
wssecurity_uh_access_rule *wssecurity_uh_new_access_rule(guint32 levels);

// A new policy table (one reference) from a loaded key file, or NULL when the file is
// no valid access policy (logged). `groups`, when given, receives the number of groups.
// Errors of the key-file library go to `error`.
GHashTable *wssecurity_uh_parse_policy(GKeyFile *key_file, gsize *groups, GError **error);

// Loads and parses the file at `path`; NULL on failure (logged).
GHashTable *wssecurity_uh_load_policy_file(const gchar *path);

// wssecurity_uh_load_policy_file of the current policy file.
GHashTable *wssecurity_uh_load_current_policy(void);

// Replaces the file at `path` with the table written as an access policy. FALSE when it
// was not written; a write error goes to `error`. Logs nothing.
gboolean wssecurity_uh_save_policy(GHashTable *policy, const gchar *path, GError **error);
