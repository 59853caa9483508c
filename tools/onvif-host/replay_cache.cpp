// SPDX-License-Identifier: MIT
#include "tools/onvif-host/replay_cache.h"

namespace wsuh::onvif {

void ReplayCache::forget_expired(gint64 now) {
  for (auto user = users_.begin(); user != users_.end();) {
    auto &[keys, by_expiry] = user->second;
    while (!by_expiry.empty() && by_expiry.begin()->first < now) {
      keys.erase(keys.find(by_expiry.begin()->second));
      by_expiry.erase(by_expiry.begin());
    }
    user = keys.empty() ? users_.erase(user) : std::next(user);
  }
}

ReplayCache::Use ReplayCache::check(std::string_view user, std::string_view key, guint64 count,
                                    gint64 now) {
  forget_expired(now);
  const auto found_user = users_.find(user);
  if (found_user == users_.end()) return keys_per_user_ == 0 ? Use::full : Use::fresh;
  const auto &keys = found_user->second.keys;
  const auto found = keys.find(key);
  if (found != keys.end()) return count <= found->second.count ? Use::replayed : Use::fresh;
  // Forgetting a live key would let its message be replayed: refuse instead.
  return keys.size() >= keys_per_user_ ? Use::full : Use::fresh;
}

void ReplayCache::record(std::string_view user, std::string_view key, guint64 count,
                         gint64 expires) {
  auto found_user = users_.find(user);
  if (found_user == users_.end()) found_user = users_.emplace(std::string(user), UserKeys{}).first;
  auto &[keys, by_expiry] = found_user->second;
  const auto found = keys.find(key);
  if (found != keys.end()) {
    found->second.count = count;
    return;
  }
  const auto inserted = keys.emplace(std::string(key), Entry{count, expires}).first;
  by_expiry.emplace(expires, inserted->first);
}

std::size_t ReplayCache::size() const {
  std::size_t total = 0;
  for (const auto &[name, user] : users_) total += user.keys.size();
  return total;
}

}  // namespace wsuh::onvif
