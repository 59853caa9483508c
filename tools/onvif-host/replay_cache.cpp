// SPDX-License-Identifier: MIT
#include "tools/onvif-host/replay_cache.h"

#include <algorithm>

namespace wsuh::onvif {

void ReplayCache::forget_expired(gint64 now) {
  for (auto user = users_.begin(); user != users_.end();) {
    auto &[keys, by_stamp, window_after] = user->second;
    while (!by_stamp.empty() && by_stamp.begin()->first + lifetime_ < now) {
      keys.erase(keys.find(by_stamp.begin()->second));
      by_stamp.erase(by_stamp.begin());
    }
    // A user without keys has nothing left in its window: whatever it let go has expired
    // too, being older than what it kept.
    user = keys.empty() ? users_.erase(user) : std::next(user);
  }
}

ReplayCache::Use ReplayCache::check(std::string_view user, std::string_view key, guint64 count,
                                    gint64 stamp, gint64 now) {
  forget_expired(now);
  const auto found_user = users_.find(user);
  if (found_user == users_.end()) return Use::fresh;
  const UserKeys &keys = found_user->second;
  const auto found = keys.keys.find(key);
  if (found != keys.keys.end()) return count <= found->second.count ? Use::replayed : Use::fresh;
  return stamp <= keys.window_after ? Use::before_window : Use::fresh;
}

void ReplayCache::record(std::string_view user, std::string_view key, guint64 count,
                         gint64 stamp) {
  if (keys_per_user_ == 0) return;
  auto found_user = users_.find(user);
  if (found_user == users_.end()) found_user = users_.emplace(std::string(user), UserKeys{}).first;
  auto &[keys, by_stamp, window_after] = found_user->second;
  const auto found = keys.find(key);
  if (found != keys.end()) {
    found->second.count = std::max(found->second.count, count);
    return;
  }
  if (keys.size() >= keys_per_user_) {
    const auto oldest = by_stamp.begin();
    // The oldest of all goes, and that may be the new one itself.
    if (stamp < oldest->first) {
      window_after = std::max(window_after, stamp);
      return;
    }
    window_after = std::max(window_after, oldest->first);
    keys.erase(keys.find(oldest->second));
    by_stamp.erase(oldest);
  }
  const auto inserted = keys.emplace(std::string(key), Entry{count, stamp}).first;
  by_stamp.emplace(stamp, inserted->first);
}

std::size_t ReplayCache::size() const {
  std::size_t total = 0;
  for (const auto &[name, user] : users_) total += user.keys.size();
  return total;
}

}  // namespace wsuh::onvif
