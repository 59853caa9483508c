// SPDX-License-Identifier: MIT
// The URL policy: for the snapshot and the stream URI path, the users that the access
// policy of the operation handing the URI out admits.
#include "url_policy/url_policy.h"

#include <sys/stat.h>

#include <array>

#include <wsd_host.h>
#include <wssecurity_uh.h>

#include "common/device_paths.h"
#include "common/file_replace.h"
#include "common/glib_owners.h"
#include "common/locks.h"
#include "common/log.h"
#include "users/user_limits.h"

namespace {

using wsuh::GUniquePtr;

struct UrlRow {
  const char *path;
  const char *operation;
};

constexpr std::array<UrlRow, 2> kUrlRows = {{
    {"http/onvif-cgi/jpg/image.cgi", "trt:GetSnapshotUri"},
    {"rtsp/onvif-media/media.amp", "trt:GetStreamUri"},
}};

constexpr char kUsersKey[] = "users";
constexpr mode_t kUrlPolicyMode = 0644;
constexpr guint32 kUserLevels =
    WSSECURITY_UH_LEVEL_ADMIN | WSSECURITY_UH_LEVEL_OPERATOR | WSSECURITY_UH_LEVEL_VIEWER;

GMutex url_policy_lock;

void free_name(gpointer element) { g_free(*static_cast<gchar **>(element)); }

// The users walk: the visitor the user store fills in, and the names it collected.
struct UsersWalk {
  wssecurity_uh_user_visitor visitor;
  GArray *names;  // of gchar *, zero-terminated

  UsersWalk() : visitor{collect, 0, 0}, names(nullptr) {}
  ~UsersWalk() {
    if (names != nullptr) g_array_unref(names);
  }
  UsersWalk(const UsersWalk &) = delete;
  UsersWalk &operator=(const UsersWalk &) = delete;

  static void collect(const gchar *, wssecurity_uh_user_info *user, wssecurity_uh_user_visitor *visitor) {
    auto *walk = reinterpret_cast<UsersWalk *>(visitor);
    if (walk->names == nullptr) {
      walk->names = g_array_sized_new(TRUE, TRUE, sizeof(gchar *), visitor->count);
      g_array_set_clear_func(walk->names, free_name);
    }
    gchar *name = g_strdup(user->username);
    g_array_append_val(walk->names, name);
    ++visitor->visited;
    // The array owns the name now (free_name).
    // cppcheck-suppress memleak
  }

  guint collected() const { return names == nullptr ? 0 : names->len; }
  const gchar *name(guint i) const { return g_array_index(names, gchar *, i); }
};
static_assert(offsetof(UsersWalk, visitor) == 0);

// A list of one element: "*" for everyone, "" for nobody.
void set_single_user(GKeyFile *key_file, const gchar *group, const gchar *element) {
  const gchar *const list[] = {element};
  g_key_file_set_string_list(key_file, group, kUsersKey, list, 1);
}

// Why an encoded name cannot stand in a list, or nullptr. Readers take "*" for everyone
// and a list of one empty element for nobody, and a key-file reader refuses the whole
// list when one element is not UTF-8; any other text reads back as itself.
const char *unlistable(const gchar *encoded) {
  if (g_str_equal(encoded, wsuh::kEveryone)) return "would read as everyone";
  if (encoded[0] == '\0') return "is empty";
  if (!g_utf8_validate(encoded, -1, nullptr)) return "is not valid UTF-8";
  return nullptr;
}

// The encoded names of the collected users whose level is in the mask.
void set_admitted_users(GKeyFile *key_file, const gchar *group, const UsersWalk &walk, guint32 mask) {
  const GUniquePtr<GPtrArray> admitted(g_ptr_array_new_with_free_func(g_free));
  const guint count = MIN(walk.visitor.count, walk.collected());
  for (guint i = 0; i < count; ++i) {
    GUniquePtr<gchar> name(keyfile_encode(walk.name(i)));
    const auto level = static_cast<guint32>(wssecurity_uh_get_user_level(walk.name(i)));
    if (!name || (level & mask & kUserLevels) == 0) continue;
    if (const char *why = unlistable(name.get())) {
      // Such names come only from a users file written by hand or by an older version.
      const GUniquePtr<gchar> shown(g_utf8_make_valid(walk.name(i), -1));
      WSUH_WARNING("User \"%s\" left out of the URL policy for %s: its name as listed %s",
                   shown.get(), group, why);
      continue;
    }
    g_ptr_array_add(admitted.get(), name.release());
  }
  if (admitted->len == 0) {
    set_single_user(key_file, group, "");
    return;
  }
  g_key_file_set_string_list(key_file, group, kUsersKey,
                             reinterpret_cast<const gchar *const *>(admitted->pdata), admitted->len);
}

void set_row(GKeyFile *key_file, const UrlRow &row, const UsersWalk &walk) {
  const auto mask = static_cast<guint32>(wssecurity_uh_get_operation_level(row.operation));
  if ((mask & WSSECURITY_UH_LEVEL_ANONYMOUS) != 0)
    set_single_user(key_file, row.path, wsuh::kEveryone);
  else if (mask == 0 || walk.visitor.count == 0)
    set_single_user(key_file, row.path, "");
  else
    set_admitted_users(key_file, row.path, walk, mask);
}

// The file's text for the users and the access policy as they stand now.
GUniquePtr<gchar> render_url_policy(gsize &length) {
  GUniquePtr<GKeyFile> key_file(g_key_file_new());
  {
    UsersWalk walk;
    wssecurity_uh_get_users(&walk.visitor);
    for (const UrlRow &row : kUrlRows) set_row(key_file.get(), row, walk);
  }
  return GUniquePtr<gchar>(g_key_file_to_data(key_file.get(), &length, nullptr));
}

}  // namespace

void wssecurity_uh_write_url_policy(void) {
  const gchar *path = wsuh::device_path(wsuh::DevicePath::url_policy);
  GUniquePtr<gchar> text;
  {
    wsuh::MutexLock lock(url_policy_lock);
    gsize length = 0;
    text = render_url_policy(length);
    GUniquePtr<GError> error;
    // Whole for the host's reader, and no syncs: the device recreates the run-time
    // directory empty at boot, and the host has the file generated again then.
    // A new file has its mode from its creation; an old one that stays is put right.
    if (!wsuh::replace_file(path, text.get(), length, wsuh::FileMode::exactly(kUrlPolicyMode),
                            wsuh::Durability::atomic, wsuh::out(error))) {
      WSUH_WARNING("Failed to save file %s: %s", path, error->message);
      if (!wsuh::set_regular_file_mode(path, kUrlPolicyMode)) WSUH_WARNING("Failed to chmod file %s", path);
    }
    wsd_rtsp_read_config();
  }
}

void wssecurity_uh_cleanup_url_policy(void) {}

extern "C" void wssecurity_uh_init_url_policy(void) { wssecurity_uh_write_url_policy(); }
