// SPDX-License-Identifier: MIT
#include "tools/onvif-host/replay_cache.h"

#include <algorithm>
#include <array>

#include "common/locks.h"
#include "tools/onvif-host/random_bytes.h"

namespace wsuh::onvif {
namespace {

// Enough that threads serving different users seldom meet on one lock.
constexpr std::size_t kShards = 64;
constexpr gint64 kSlicesPerLifetime = 8;
constexpr std::size_t kClaimsPerSweep = 16;

gint64 floor_divide(gint64 value, gint64 divisor) {
  const gint64 quotient = value / divisor;
  return quotient * divisor > value ? quotient - 1 : quotient;
}

}  // namespace

struct ReplayCache::Shard {
  Shard() { g_mutex_init(&mutex); }
  ~Shard() { g_mutex_clear(&mutex); }
  Shard(const Shard &) = delete;
  Shard &operator=(const Shard &) = delete;

  GMutex mutex;
  std::map<std::string, UserUses, std::less<>> users;
};

struct ReplayCache::Shards {
  std::array<Shard, kShards> shards;
};

ReplayCache::ReplayCache(std::size_t keys_per_user, GTimeSpan lifetime, bool counted)
    : keys_per_user_(std::max<std::size_t>(keys_per_user, 1)),
      lifetime_(lifetime),
      slice_width_(std::max<GTimeSpan>(lifetime / kSlicesPerLifetime, 1)),
      counted_(counted),
      shards_(std::make_unique<Shards>()) {
  draw_key(key_);
}

ReplayCache::~ReplayCache() = default;
ReplayCache::ReplayCache(ReplayCache &&) noexcept = default;
ReplayCache &ReplayCache::operator=(ReplayCache &&) noexcept = default;

ReplayCache::Shard &ReplayCache::shard_of(std::string_view user) const {
  return shards_->shards[siphash24(key_, user) % kShards];
}

guint64 ReplayCache::fingerprint(std::string_view key) const {
  // 0 marks a free slot; the one fingerprint it would be shares 1 with another.
  return std::max<guint64>(siphash24(key_, key), 1);
}

void ReplayCache::forget_expired(Shard &shard, gint64 now) const {
  for (auto user = shard.users.begin(); user != shard.users.end();) {
    UserUses &uses = user->second;
    // The slices go by index, which orders their latest stamps too.
    auto &slices = uses.slices;
    const auto live = std::find_if(slices.begin(), slices.end(), [&](const Slice &slice) {
      return slice.latest_stamp >= now - lifetime_;
    });
    for (auto slice = slices.begin(); slice != live; ++slice) uses.held -= slice->table.size();
    slices.erase(slices.begin(), live);
    // A user keeps its record while a nonce it let go could still be sent within the window.
    const bool window_open = uses.window_after != G_MININT64 && uses.window_after >= now - lifetime_;
    user = slices.empty() && !window_open ? shard.users.erase(user) : std::next(user);
  }
}

ReplayCache::Use ReplayCache::look(UserUses &uses, guint64 fingerprint, guint32 count,
                                   gint64 stamp, Slice **slice, std::size_t *slot) const {
  for (auto kept = uses.slices.rbegin(); kept != uses.slices.rend(); ++kept) {
    const std::size_t found = kept->table.find(fingerprint);
    if (found == FingerprintTable::kAbsent) continue;
    *slice = &*kept;
    *slot = found;
    return counted_ && count > kept->table.count(found) ? Use::fresh : Use::replayed;
  }
  return stamp <= uses.window_after ? Use::before_window : Use::fresh;
}

void ReplayCache::keep(UserUses &uses, guint64 fingerprint, guint32 count, gint64 stamp) {
  auto &slices = uses.slices;
  // A full share lets its oldest slice go, and the window starts after what it held.
  while (uses.held >= keys_per_user_ && !slices.empty()) {
    uses.window_after = std::max(uses.window_after, slices.front().latest_stamp);
    uses.held -= slices.front().table.size();
    slices.erase(slices.begin());
  }
  // What went may have been older than this use, or as old: then it goes at once too.
  if (stamp <= uses.window_after) return;
  const gint64 index = floor_divide(stamp, slice_width_);
  auto slice = std::lower_bound(slices.begin(), slices.end(), index,
                                [](const Slice &kept, gint64 wanted) { return kept.index < wanted; });
  if (slice == slices.end() || slice->index != index)
    slice = slices.insert(slice, Slice{index, stamp, FingerprintTable(counted_)});
  slice->latest_stamp = std::max(slice->latest_stamp, stamp);
  slice->table.insert(fingerprint, count);
  ++uses.held;
}

ReplayCache::Use ReplayCache::check(std::string_view user, std::string_view key, guint32 count,
                                    gint64 stamp, gint64 now) {
  Shard &shard = shard_of(user);
  const guint64 print = fingerprint(key);
  const MutexLock lock(shard.mutex);
  forget_expired(shard, now);
  const auto found = shard.users.find(user);
  if (found == shard.users.end()) return Use::fresh;
  Slice *slice = nullptr;
  std::size_t slot = 0;
  return look(found->second, print, count, stamp, &slice, &slot);
}

ReplayCache::Use ReplayCache::claim(std::string_view user, std::string_view key, guint32 count,
                                    gint64 stamp, gint64 now) {
  // Now and then each thread has a shard of users it may not serve shed what has expired,
  // one after the other, so that a user who went quiet leaves nothing behind for long.
  thread_local std::size_t claims = 0;
  if (++claims % kClaimsPerSweep == 0) {
    Shard &other = shards_->shards[claims / kClaimsPerSweep % kShards];
    const MutexLock lock(other.mutex);
    forget_expired(other, now);
  }
  Shard &shard = shard_of(user);
  const guint64 print = fingerprint(key);
  const MutexLock lock(shard.mutex);
  forget_expired(shard, now);
  auto found = shard.users.find(user);
  if (found == shard.users.end()) found = shard.users.emplace(std::string(user), UserUses{}).first;
  UserUses &uses = found->second;
  Slice *slice = nullptr;
  std::size_t slot = 0;
  const Use use = look(uses, print, count, stamp, &slice, &slot);
  if (use != Use::fresh) return use;
  if (slice != nullptr)
    slice->table.set_count(slot, count);
  else
    keep(uses, print, count, stamp);
  return Use::fresh;
}

std::size_t ReplayCache::size(gint64 now) const {
  std::size_t total = 0;
  for (Shard &shard : shards_->shards) {
    const MutexLock lock(shard.mutex);
    for (const auto &[name, uses] : shard.users)
      for (const Slice &slice : uses.slices)
        if (slice.latest_stamp >= now - lifetime_) total += slice.table.size();
  }
  return total;
}

std::size_t ReplayCache::memory_bytes() const {
  std::size_t total = 0;
  for (Shard &shard : shards_->shards) {
    const MutexLock lock(shard.mutex);
    for (const auto &[name, uses] : shard.users)
      for (const Slice &slice : uses.slices) total += slice.table.bytes();
  }
  return total;
}

}  // namespace wsuh::onvif
