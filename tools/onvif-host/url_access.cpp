// SPDX-License-Identifier: MIT
#include "tools/onvif-host/url_access.h"

#include <algorithm>

#include <wsd_host.h>

#include "common/glib_owners.h"

namespace wsuh::onvif {

void UrlAccess::reload() {
  ++reloads_;
  users_.clear();
  GUniquePtr<GKeyFile> file(g_key_file_new());
  if (!g_key_file_load_from_file(file.get(), path_.c_str(), G_KEY_FILE_NONE,
                                 nullptr))
    return;
  for (std::string_view group : {kSnapshotGroup, kStreamGroup}) {
    const std::string name(group);
    GUniqueStrv list(
        g_key_file_get_string_list(file.get(), name.c_str(), "users", nullptr, nullptr));
    if (!list) continue;
    auto &users = users_[name];
    for (gchar **user = list.get(); *user != nullptr; ++user)
      if (**user != '\0') users.emplace_back(*user);
  }
}

bool UrlAccess::everyone(std::string_view group) const {
  const auto found = users_.find(group);
  return found != users_.end() &&
         std::find(found->second.begin(), found->second.end(), "*") != found->second.end();
}

bool UrlAccess::admits(std::string_view group, const char *username) const {
  if (everyone(group)) return true;
  const auto found = users_.find(group);
  if (found == users_.end() || username == nullptr) return false;
  GUniquePtr<gchar> encoded(keyfile_encode(username));
  return encoded && std::find(found->second.begin(), found->second.end(), encoded.get()) !=
                        found->second.end();
}

}  // namespace wsuh::onvif
