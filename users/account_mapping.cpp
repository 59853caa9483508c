// SPDX-License-Identifier: MIT
// Which level bits a system account or group stands for, by group name.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include <wssecurity_uh.h>

#include "common/glib_owners.h"
#include "common/log.h"

namespace {

constexpr gsize kLevelSlots = 5;
constexpr gsize kAccountBufferSize = 1024;
constexpr int kMaxGroups = 128;
constexpr gsize kGroupBufferStart = 1024;
// A group entry larger than this is not a group the device defines; it is skipped.
constexpr gsize kGroupBufferLimit = gsize{1024} * 1024;

struct GroupLevel {
  std::string_view name;
  gint32 level;
};

constexpr std::array<GroupLevel, 3> kGroupLevels = {{
    {"admin", WSSECURITY_UH_LEVEL_ADMIN},
    {"operator", WSSECURITY_UH_LEVEL_OPERATOR},
    {"viewer", WSSECURITY_UH_LEVEL_VIEWER},
}};

struct Levels {
  gint32 *entries = static_cast<gint32 *>(g_malloc0(kLevelSlots * sizeof(gint32)));
  gint32 count = 0;
};

// Appends the level of a matching group name; the array never takes more than its slots.
void append_group_level(Levels &levels, const char *group) {
  if (group == nullptr) return;
  for (const GroupLevel &match : kGroupLevels) {
    if (match.name != group) continue;
    if (static_cast<gsize>(levels.count) < kLevelSlots) levels.entries[levels.count++] = match.level;
    return;
  }
}

// Looks a group up, growing the buffer while the entry does not fit. nullptr when the
// group cannot be resolved.
const struct group *lookup_group(gid_t gid, struct group &entry, wsuh::GUniquePtr<gchar> &buffer,
                                 gsize &size) {
  for (;;) {
    struct group *result = nullptr;
    const int status = getgrgid_r(gid, &entry, buffer.get(), size, &result);
    if (status != ERANGE) return status == 0 ? result : nullptr;
    if (size >= kGroupBufferLimit) return nullptr;
    size *= 2;
    buffer.reset(static_cast<gchar *>(g_malloc(size)));
  }
}

// Account databases answer an absent account with 0 or with one of these (getpwnam(3)).
bool is_not_found(int status) {
  return status == 0 || status == ENOENT || status == ESRCH || status == EBADF || status == EPERM;
}

}  // namespace

extern "C" {

gint wssecurity_uh_map_tarel_user_to_onvif_group(const gchar *account, gint32 **levels,
                                                 gint32 *count) {
  if (account == nullptr || levels == nullptr || count == nullptr) return -1;

  std::array<gid_t, kMaxGroups> groups{};
  int group_count = kMaxGroups;
  {
    wsuh::GUniquePtr<gchar> buffer(static_cast<gchar *>(g_malloc(kAccountBufferSize)));
    struct passwd entry {};
    struct passwd *result = nullptr;
    const int status = getpwnam_r(account, &entry, buffer.get(), kAccountBufferSize, &result);
    if (result == nullptr) {
      if (!is_not_found(status)) WSUH_WARNING("Failed to call getpwnam_r");
      return -1;
    }
    if (getgrouplist(account, entry.pw_gid, groups.data(), &group_count) == -1) return -1;
  }

  Levels found;
  gsize size = kGroupBufferStart;
  wsuh::GUniquePtr<gchar> buffer(static_cast<gchar *>(g_malloc(size)));
  for (int i = 0; i < group_count; ++i) {
    struct group entry {};
    const struct group *group = lookup_group(groups[i], entry, buffer, size);
    if (group != nullptr) append_group_level(found, group->gr_name);
  }
  *levels = found.entries;
  *count = found.count;
  return 0;
}

gint wssecurity_uh_map_tarel_group_to_onvif_group(const gchar *group, gint32 **levels,
                                                  gint32 *count) {
  if (levels == nullptr || count == nullptr) return -1;
  Levels found;
  append_group_level(found, group);
  *levels = found.entries;
  *count = found.count;
  return 0;
}

}  // extern "C"
