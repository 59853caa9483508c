// SPDX-License-Identifier: MIT
#include "tools/onvif-host/url_access.h"

#include <algorithm>

#include <wsd_host.h>

#include "common/glib_owners.h"
#include "common/locks.h"

namespace wsuh::onvif {

void UrlAccess::reload() {
  std::map<std::string, std::vector<std::string>, std::less<>> read;
  GUniquePtr<GKeyFile> file(g_key_file_new());
  if (g_key_file_load_from_file(file.get(), path_.c_str(), G_KEY_FILE_NONE, nullptr)) {
    for (std::string_view group : {kSnapshotGroup, kStreamGroup}) {
      const std::string name(group);
      GUniqueStrv list(
          g_key_file_get_string_list(file.get(), name.c_str(), "users", nullptr, nullptr));
      if (!list) continue;
      auto &users = read[name];
      for (gchar **user = list.get(); *user != nullptr; ++user)
        if (**user != '\0') users.emplace_back(*user);
    }
  }
  MutexLock lock(lock_);
  users_.swap(read);
  ++reloads_;
}

bool UrlAccess::everyone(std::string_view group) const {
  MutexLock lock(lock_);
  return everyone_locked(group);
}

bool UrlAccess::everyone_locked(std::string_view group) const {
  const auto found = users_.find(group);
  return found != users_.end() &&
         std::find(found->second.begin(), found->second.end(), "*") != found->second.end();
}

bool UrlAccess::admits(std::string_view group, const char *username) const {
  GUniquePtr<gchar> encoded(username != nullptr ? keyfile_encode(username) : nullptr);
  MutexLock lock(lock_);
  if (everyone_locked(group)) return true;
  const auto found = users_.find(group);
  if (found == users_.end() || username == nullptr) return false;
  return encoded && std::find(found->second.begin(), found->second.end(), encoded.get()) !=
                        found->second.end();
}

}  // namespace wsuh::onvif
