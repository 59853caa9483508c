// SPDX-License-Identifier: MIT
#include "policy/policy_file.h"


#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/hash_table.h"
#include "common/device_paths.h"
#include "common/file_read.h"
#include "common/file_replace.h"
#include "common/glib_owners.h"
#include "common/log.h"
#include "policy/namespace_table.h"

namespace {

using wsuh::GUniquePtr;
using wsuh::GUniqueStrv;

// Turns key-file text into a hash table keyed "prefix:name" and back. On loading, the size-limited
// text is handed to GLib's parser, then parse_group maps a group to its prefix and stores either
// setting text or an allocated rule; on saving, write_entry splits the keys again. The table does
// not record which kind a value is, so the prefix in the key alone tells how to cast it. No lock
// is taken here: a caller that shares a table has to hold its lock.
constexpr char kNewOperations[] = "NewOperations";
constexpr guint64 kLevelMaskLimit = 16;

static_assert(sizeof(wssecurity_uh_access_rule) == 10 * sizeof(guint32));

// A level mask in hexadecimal, as strtoull reads it; what follows the number is ignored.
std::optional<guint32> read_level_mask(const gchar *text) {
  gchar *end = nullptr;
  // strtoull sets errno only on failure, so an ERANGE left by an earlier call would otherwise be
  // taken for this one's.
  errno = 0;
  const guint64 value = g_ascii_strtoull(text, &end, 16);
  const int error = errno;
  if (error == ERANGE && (value == G_MAXUINT64 || value == 0)) return std::nullopt;
  if (error != 0 && value == 0) return std::nullopt;
  // Nothing parsed leaves `end` at the start, which refuses "" and "zz". The limit is exclusive:
  // "f" gives 15 and passes, "10" gives 16 and fails, and "-1" wraps to the largest value and
  // fails too.
  if (end == text || value >= kLevelMaskLimit) return std::nullopt;
  return static_cast<guint32>(value);
}

gchar *operation_key(const gchar *prefix, const gchar *name) {
  return g_strdup_printf("%s%c%s", prefix, ':', name);
}

bool is_valid_new_operations(const gchar *value) {
  return g_str_equal(value, "NO_ACCESS") || g_str_equal(value, "USE_DEFAULTS");
}

// Adds the entries of one group; false when the policy is invalid (logged, or `error` set).
bool parse_group(GKeyFile *key_file, const gchar *group, GHashTable *policy, GError **error) {
  GUniqueStrv keys(g_key_file_get_keys(key_file, group, nullptr, error));
  if (!keys) return false;
  // One unknown group refuses the whole policy. `error` stays unset on this path, as for a bad
  // value below, so a caller has to judge by the result.
  const gchar *prefix = wssecurity_uh_namespace_to_prefix(group);
  if (prefix == nullptr) {
    WSUH_WARNING("Incorrect format of incoming access policy file: Unknown group: '%s'", group);
    WSUH_WARNING("Failed to parse access policy");
    return false;
  }
  const bool settings = wsuh::kUpdatePrefix == prefix;
  for (gchar **key = keys.get(); *key != nullptr; ++key) {
    GUniquePtr<gchar> value(g_key_file_get_value(key_file, group, *key, error));
    if (!value) return false;
    if (settings) {
      if (g_str_equal(*key, kNewOperations) && !is_valid_new_operations(value.get())) {
        WSUH_WARNING("Failed to parse access policy");
        return false;
      }
      // The table takes over both allocations; if the key is already present, its old key and
      // value are freed and the later entry wins.
      g_hash_table_replace(policy, operation_key(prefix, *key), value.release());
      continue;
    }
    const std::optional<guint32> levels = read_level_mask(value.get());
    if (!levels) {
      WSUH_WARNING("Incorrect format of incoming access policy file: User level value for %s is invalid, was %s",
                   *key, value.get());
      WSUH_WARNING("Failed to parse access policy");
      return false;
    }
    g_hash_table_replace(policy, operation_key(prefix, *key), wssecurity_uh_new_access_rule(*levels));
  }
  return true;
}

// The whole file, refusing a NUL byte: no policy file holds one, but a power cut can
// leave a file at its full size and all zero, which the key-file syntax reads as no group
// at all. A file larger than any policy is refused unread.
GString *read_policy_text(const gchar *path, GError **error) {
  GUniquePtr<GString> text(wsuh::read_bounded_file(path, kPolicyFileLimit, error));
  if (!text) return nullptr;
  // Only `len` bytes are searched, because GString keeps a terminating NUL just after them that is
  // no part of the file.
  if (const void *nul = memchr(text->str, '\0', text->len)) {
    g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE, "Key file contains a NUL byte at offset %zu",
                static_cast<std::size_t>(static_cast<const char *>(nul) - text->str));
    return nullptr;
  }
  return text.release();
}

// Adds one table entry to the key file that is being written.
void write_entry(GKeyFile *key_file, std::string_view key, gconstpointer value) {
  const gchar *ns = wsuh::namespace_for_prefix(wsuh::key_prefix(key));
  // An entry whose prefix has no namespace is left out of the file without a message.
  if (ns == nullptr) return;
  const std::string_view operation = wsuh::key_name(key);
  if (operation.empty()) return;  // no key file key can be empty
  // A string_view carries no terminator of its own, and GLib needs one.
  const wsuh::GUniquePtr<gchar> name(g_strndup(operation.data(), operation.size()));
  if (wsuh::kUpdateNamespace == ns) {
    g_key_file_set_value(key_file, ns, name.get(), static_cast<const gchar *>(value));
    return;
  }
  gchar levels[17];
  // Only the mask is written, so the qualifiers return to their defaults on the next load. 15
  // becomes "f" and reads back as 15; a mask has to stay below 16 to be accepted again.
  g_snprintf(levels, sizeof levels, "%x", static_cast<const wssecurity_uh_access_rule *>(value)->levels);
  g_key_file_set_value(key_file, ns, name.get(), levels);
}

}  // namespace

GHashTable *wssecurity_uh_new_policy_table(void) {
  // Setting text and rules both come from GLib's allocator, so one g_free serves either kind of
  // value.
  return g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
}

wssecurity_uh_access_rule *wssecurity_uh_new_access_rule(guint32 levels) {
  auto *rule = g_new0(wssecurity_uh_access_rule, 1);
  rule->levels = levels;
  // The policy store compares this word with the host record's: a rule made here matches a record
  // with qualifier2 1 and the other compared qualifiers 0.
  rule->qualifier2 = 1;
  return rule;
}

GHashTable *wssecurity_uh_parse_policy(GKeyFile *key_file, gsize *groups, GError **error) {
  GUniquePtr<GHashTable> policy(wssecurity_uh_new_policy_table());
  gsize count = 0;
  GUniqueStrv names(g_key_file_get_groups(key_file, &count));
  // Stored before any group is parsed, so the caller gets the count even when the policy is then
  // refused.
  if (groups != nullptr) *groups = count;
  if (!names) {
    WSUH_WARNING("Incorrect format of incoming access policy file: Number of groups is incorrect");
    return policy.release();
  }
  for (gchar **group = names.get(); *group != nullptr; ++group) {
    // Entries already added go with the half-filled table, which its owner frees; no partial
    // policy gets out.
    if (!parse_group(key_file, *group, policy.get(), error)) return nullptr;
  }
  return policy.release();
}

GHashTable *wssecurity_uh_load_policy_file(const gchar *path) {
  GUniquePtr<GKeyFile> key_file(g_key_file_new());
  GUniquePtr<GError> error;
  GUniquePtr<GHashTable> policy;
  GUniquePtr<GString> text(read_policy_text(path, wsuh::out(error)));
  // Each step runs only if the one before succeeded, so the shared `error` is set at most once.
  if (text && g_key_file_load_from_data(key_file.get(), text->str, text->len, G_KEY_FILE_KEEP_COMMENTS,
                                        wsuh::out(error)))
    policy.reset(wssecurity_uh_parse_policy(key_file.get(), nullptr, wsuh::out(error)));
  if (!policy) {
    if (error)
      WSUH_WARNING("Failed to load file %s: %s", path, error->message);
    else
      WSUH_WARNING("Failed to load file %s", path);
  }
  return policy.release();
}

GHashTable *wssecurity_uh_load_current_policy(void) {
  return wssecurity_uh_load_policy_file(wsuh::device_path(wsuh::DevicePath::current_policy));
}

gboolean wssecurity_uh_save_policy(GHashTable *policy, const gchar *path, GError **error) {
  GUniquePtr<GKeyFile> key_file(g_key_file_new());
  // The new file is built from the table alone: comments in the old file are lost, and the order
  // follows the hash table.
  for (auto [key, value] : wsuh::entries<const void>(policy)) write_entry(key_file.get(), key, value);

  gsize length = 0;
  GUniquePtr<gchar> text(g_key_file_to_data(key_file.get(), &length, nullptr));
  if (!text) return FALSE;
  // No mode of its own: a new file gets what the umask leaves of 0666.
  return wsuh::replace_file(path, text.get(), length, wsuh::FileMode::from_umask(0666), wsuh::Durability::durable,
                            error);
}
