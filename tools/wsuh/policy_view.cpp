// SPDX-License-Identifier: MIT
#include "tools/wsuh/policy_view.h"

#include <algorithm>
#include <array>

#include <wssecurity_uh.h>

#include "common/glib_owners.h"
#include "policy/namespace_table.h"
#include "policy/policy_file.h"

namespace wsuh::sandbox {
namespace {

// Turns policy text into sorted rules and settings, and resolves the names a user types for
// operations and services. read_policy fetches the library's base64 export, decodes it and hands
// it to parse_policy_text, which relies on the library's parser and copies the result into a
// PolicyView. Access classes come from a separate scan of the default policy's comment lines,
// matched against the fixed table of class masks. The class names handed out are views into that
// table, so they outlast the file they were found in.
struct ClassMask {
  std::string_view name;
  guint32 mask;
};

// The masks nest: 0x8 lies within 0xc, that within 0xe, and that within 0xf. The names must match
// the default policy's comments exactly, case included.
constexpr std::array<ClassMask, 8> kClassMasks = {{
    {"PRE_AUTH", 0xf},
    {"READ_SYSTEM", 0xe},
    {"READ_MEDIA", 0xe},
    {"READ_SYSTEM_SENSITIVE", 0xc},
    {"ACTUATE", 0xc},
    {"READ_SYSTEM_SECRET", 0x8},
    {"WRITE_SYSTEM", 0x8},
    {"UNRECOVERABLE", 0x8},
}};

struct ShortName {
  std::string_view name;
  std::string_view prefix;
};

// Searched after prefixes and namespaces, ignoring case. The array size is part of the type, so it
// has to grow with a new entry.
constexpr std::array<ShortName, 13> kShortNames = {{
    {"device", "tds"},
    {"media", "trt"},
    {"ptz", "tptz"},
    {"imaging", "timg"},
    {"events", "tev"},
    {"notification", "wsnt"},
    {"analytics", "tan"},
    {"accesscontrol", "tac"},
    {"user", "udb"},
    {"doorcontrol", "tdc"},
    {"idpoint", "tid"},
    {"schedule", "sch"},
    {"remote", "trs"},
}};

// Strips '#' and white space in any mixture from the front, but white space alone from the end:
// "## READ_MEDIA " becomes "READ_MEDIA".
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == '#' || g_ascii_isspace(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && g_ascii_isspace(text.back())) text.remove_suffix(1);
  return text;
}

// The table's own spelling of an access class.
std::optional<std::string_view> class_name(std::string_view text) {
  // Returns the table's view, not `text`, which points into a file buffer that is freed after the
  // scan.
  for (const auto &entry : kClassMasks)
    if (entry.name == text) return entry.name;
  return std::nullopt;
}

}  // namespace

// Compares the full key exactly. The pointer leads into `rules` and is good until that vector
// changes.
const Rule *PolicyView::find(std::string_view key) const {
  for (const auto &rule : rules)
    if (rule.key == key) return &rule;
  return nullptr;
}

bool parse_policy_text(const std::string &text, PolicyView &view) {
  GUniquePtr<GKeyFile> key_file(g_key_file_new());
  if (!g_key_file_load_from_data(key_file.get(), text.c_str(), text.size(), G_KEY_FILE_NONE,
                                 nullptr))
    return false;
  // The table owns its keys and values, so whatever the view keeps is copied out before the table
  // is released.
  GUniquePtr<GHashTable> table(wssecurity_uh_parse_policy(key_file.get(), nullptr, nullptr));
  if (!table) return false;
  // Cleared once parsing has succeeded, so a failure leaves the caller's view as it was.
  view = PolicyView{};
  view.text = text;
  GHashTableIter iter;
  gpointer key = nullptr;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, table.get());
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    const std::string_view full(static_cast<const gchar *>(key));
    // Splits at the last colon: "trt:GetSnapshotUri" gives "trt" and "GetSnapshotUri". Without a
    // colon the whole key becomes the prefix and the name is empty.
    const auto colon = full.rfind(':');
    const std::string prefix(full.substr(0, colon));
    const std::string name(colon == std::string_view::npos ? "" : full.substr(colon + 1));
    // Entries under this prefix hold plain strings, while the others hold rule structures, so they
    // must be told apart before the cast below.
    if (prefix == kUpdatePrefix) {
      view.settings[name] = static_cast<const gchar *>(value);
      continue;
    }
    const auto *rule = static_cast<const wssecurity_uh_access_rule *>(value);
    view.rules.push_back({std::string(full), prefix, name, rule->levels});
  }
  // A hash table has no useful order; sorting makes listings repeatable and keeps a service's
  // rules together.
  std::sort(view.rules.begin(), view.rules.end(), [](const Rule &a, const Rule &b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : a.name < b.name;
  });
  return true;
}

int read_policy(PolicyView &view) {
  gchar *encoded = nullptr;
  const gint code = wssecurity_uh_get_access_policy(&encoded);
  // Takes ownership before the status is looked at, so the early return frees the text too.
  GUniquePtr<gchar> owned(encoded);
  if (code != WSSECURITY_UH_OK) return code;
  gsize length = 0;
  // The decoded bytes are not NUL-terminated, so the string below is built from `length`.
  GUniquePtr<gchar> decoded(reinterpret_cast<gchar *>(g_base64_decode(encoded, &length)));
  const std::string text(reinterpret_cast<const char *>(decoded.get()), length);
  return parse_policy_text(text, view) ? WSSECURITY_UH_OK : WSSECURITY_UH_ERROR_INVALID_POLICY;
}

std::optional<std::string> resolve_operation(const PolicyView &view, std::string_view text,
                                             std::string &error) {
  // A name with a colon is taken as a key without checking that the view has it; callers look it
  // up themselves.
  if (text.find(':') != std::string_view::npos) return std::string(text);
  std::vector<std::string> keys;
  for (const auto &rule : view.rules)
    if (rule.name == text) keys.push_back(rule.key);
  if (keys.size() == 1) return keys.front();
  if (keys.empty()) {
    error = "no operation " + std::string(text) +
            " in the access policy (name it with its service prefix, e.g. trt:GetSnapshotUri)";
  } else {
    error = std::string(text) + " is an operation of several services; name one:";
    for (const auto &key : keys) error += " " + key;
  }
  return std::nullopt;
}

std::optional<std::string> resolve_service(std::string_view text) {
  const std::string given(text);
  // The update prefix is in the namespace table but names settings, not a service, so it is turned
  // away here and in the namespace lookup below.
  if (wssecurity_uh_prefix_to_namespace(given.c_str()) != nullptr && given != kUpdatePrefix)
    return given;
  if (const gchar *prefix = wssecurity_uh_namespace_to_prefix(given.c_str());
      prefix != nullptr && std::string_view(prefix) != kUpdatePrefix)
    return std::string(prefix);
  for (const auto &entry : kShortNames)
    if (g_ascii_strcasecmp(given.c_str(), std::string(entry.name).c_str()) == 0)
      return std::string(entry.prefix);
  return std::nullopt;
}

std::string service_namespace(const std::string &prefix) {
  // A null result must be replaced, since a std::string cannot be built from a null pointer.
  const gchar *ns = wssecurity_uh_prefix_to_namespace(prefix.c_str());
  return ns != nullptr ? ns : "";
}

// One pass over the file's lines, as the key file reads them: a class comment line names
// the class of the keys after it in its group, until the next one. (GKeyFile's comments,
// fetched key by key, cost a search of the group each.)
AccessClasses read_access_classes(const std::string &default_policy_path) {
  AccessClasses classes;
  GUniquePtr<gchar> contents;
  gsize length = 0;
  if (!g_file_get_contents(default_policy_path.c_str(), out(contents), &length, nullptr)) return classes;
  std::string_view rest(contents.get(), length);
  // "prefix:" of the group being read, when it is a service's, then each key after it.
  std::string key;
  // Zero marks a group that is not a service's; its comments and keys are then passed over.
  std::size_t prefix_size = 0;
  std::optional<std::string_view> current;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!line.empty() && g_ascii_isspace(line.front())) line.remove_prefix(1);
    if (line.starts_with('[')) {
      const auto close = line.find(']');
      const std::string group(line.substr(1, close == std::string_view::npos ? 0 : close - 1));
      const gchar *found = wssecurity_uh_namespace_to_prefix(group.c_str());
      prefix_size = 0;
      if (found != nullptr && std::string_view(found) != kUpdatePrefix) {
        classes.service_order.emplace_back(found);
        key.assign(found).push_back(':');
        prefix_size = key.size();
      }
      // A class must not carry over from one group into the next.
      current.reset();
    } else if (line.starts_with('#')) {
      // Comments that are not a class name leave the current class in force, so explanatory
      // remarks may stand between keys.
      if (const auto name = class_name(trimmed(line)); prefix_size != 0 && name) current = name;
    } else if (const auto equals = line.find('=');
               prefix_size != 0 && equals != std::string_view::npos && current) {
      std::string_view name = line.substr(0, equals);
      while (!name.empty() && g_ascii_isspace(name.back())) name.remove_suffix(1);
      // Cuts the key back to its prefix, so one buffer serves the group: "trt:GetProfiles" shrinks
      // to "trt:" before the next name is added.
      key.resize(prefix_size);
      key.append(name);
      // If a key occurs twice, the later line's class wins.
      classes.of_key.insert_or_assign(key, *current);
    }
  }
  return classes;
}

std::optional<guint32> class_mask(std::string_view access_class) {
  for (const auto &entry : kClassMasks)
    if (entry.name == access_class) return entry.mask;
  return std::nullopt;
}

}  // namespace wsuh::sandbox
