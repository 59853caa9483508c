// SPDX-License-Identifier: MIT
#include "tests/policy/policy_support.h"

#include "policy/namespace_table.h"

namespace wsuh::test {

// Turns a table into a sorted map, so comparisons do not depend on hash order. NULL gives an empty
// map, like a table without entries.
Entries entries(GHashTable *policy) {
  Entries result;
  if (policy == nullptr) return result;
  GHashTableIter iter;
  gpointer key = nullptr;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, policy);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    const auto *name = static_cast<const gchar *>(key);
    // The key decides the type of the value: text under an update key, a rule struct otherwise. It
    // must be tested before either cast.
    if (is_update_key(name)) {
      result[name] = static_cast<const gchar *>(value);
      continue;
    }
    const auto *rule = static_cast<const wssecurity_uh_access_rule *>(value);
    GUniquePtr<gchar> shown(g_strdup_printf("%x", rule->levels));
    const guint32 q[] = {rule->qualifier1, rule->qualifier2, rule->qualifier3, rule->qualifier4, rule->qualifier5,
                         rule->qualifier6, rule->qualifier7, rule->qualifier8, rule->qualifier9};
    // The array counts from 0, so q[1] is qualifier2, the one that is 1 in an ordinary rule.
    const bool canonical = q[1] == 1 && q[0] == 0 && q[2] == 0 && q[3] == 0 && q[4] == 0 && q[5] == 0 &&
                           q[6] == 0 && q[7] == 0 && q[8] == 0;
    std::string text = shown.get();
    if (!canonical) {
      text += "/";
      for (int i = 0; i < 9; ++i) text += (i ? "," : "") + std::to_string(q[i]);
    }
    result[name] = text;
  }
  return result;
}

// Keys come out in map order, not in the order the caller wrote them. With no keys only the header
// remains.
std::string group(const std::string &name, const Entries &keys) {
  std::string text = "[" + name + "]\n";
  for (const auto &[key, value] : keys) text += key + "=" + value + "\n";
  return text;
}

// Passes the size, so NUL bytes inside the text reach the parser.
GUniquePtr<GHashTable> parse_text(const std::string &text, gsize *groups, GError **error) {
  GUniquePtr<GKeyFile> key_file(g_key_file_new());
  if (!g_key_file_load_from_data(key_file.get(), text.c_str(), text.size(), G_KEY_FILE_KEEP_COMMENTS, error))
    return nullptr;
  return GUniquePtr<GHashTable>(wssecurity_uh_parse_policy(key_file.get(), groups, error));
}

// The marker entry keeps a failed load from passing for an empty policy.
Entries file_entries(const std::string &path) {
  GUniquePtr<GHashTable> policy(wssecurity_uh_load_policy_file(path.c_str()));
  if (!policy) return {{"<unloadable>", ""}};
  return entries(policy.get());
}

// For rule keys only, as a setting's value is text.
const wssecurity_uh_access_rule *find_rule(GHashTable *policy, const char *key) {
  return static_cast<const wssecurity_uh_access_rule *>(g_hash_table_lookup(policy, key));
}

// Takes at most ten values, since the index is not checked. {8, 0, 1} means levels 8, qualifier1 0
// and qualifier2 1.
wsd_wssecurity_userdata record(std::initializer_list<guint32> fields) {
  guint32 words[10] = {};
  std::size_t i = 0;
  for (guint32 field : fields) words[i++] = field;
  return {words[0], words[1], words[2], words[3], words[4], words[5], words[6], words[7], words[8], words[9]};
}

}  // namespace wsuh::test
