/* SPDX-License-Identifier: MIT */
// The nonces each user has used, kept for a lifetime after their stamp (a token's Created,
// a Digest nonce's issue), so that a message or an Authorization header sent again is
// refused. Only uses that passed the password check are kept, and each user has a share
// of its own: a client without a password fills nothing, and no account pushes out the
// nonces of another.
//
// A nonce is kept as a 64-bit keyed hash of its bytes (SipHash-2-4 under a key drawn at
// start), in the table of the time slice its stamp falls in (an eighth of the lifetime);
// a slice goes whole once its latest stamp has expired. So the whole window fits in
// little: 8 bytes a nonce in tables at least half full, at most 16 bytes (24 with Digest
// counts). A fresh nonce is taken for one already kept only when their fingerprints
// collide: at most n / 2^64 of the time for a user who holds n.
//
// The share bounds what one user may hold. Should a user reach it, its oldest slice goes,
// and from then on that user's nonces must be stamped after the latest that went (a nonce
// stamped no later may be one that went, so it is refused): no replay is ever taken, and
// an honest client is refused only past that rate.
//
// Safe to call from several threads at once: the users are spread over shards, each with
// a lock of its own, held for a lookup or an insertion only.
#pragma once

#include <glib.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/onvif-host/fingerprint_table.h"
#include "tools/onvif-host/siphash.h"

namespace wsuh::onvif {

class ReplayCache {
 public:
  // `counted`: each use carries a count that must grow (HTTP Digest's nc); otherwise a key
  // is good once.
  ReplayCache(std::size_t keys_per_user, GTimeSpan lifetime, bool counted);
  ~ReplayCache();
  ReplayCache(ReplayCache &&) noexcept;
  ReplayCache &operator=(ReplayCache &&) noexcept;

  enum class Use {
    fresh,
    replayed,       // the key was used at this count or a higher one
    before_window,  // an unknown key stamped no later than one this user's share let go
  };

  // How a use of `key` by `user` at `count`, stamped `stamp`, would go; what has expired
  // by `now` is forgotten first. A look only: another thread may take the key meanwhile.
  Use check(std::string_view user, std::string_view key, guint32 count, gint64 stamp, gint64 now);
  // The same, and a fresh use is kept until stamp + lifetime (a known key keeps its own
  // stamp and takes the new count), at once: of two threads that claim one use, one only
  // is told fresh.
  Use claim(std::string_view user, std::string_view key, guint32 count, gint64 stamp, gint64 now);

  // The keys held that have not expired by `now`, and the memory all tables take.
  std::size_t size(gint64 now) const;
  std::size_t memory_bytes() const;

 private:
  struct Slice {
    gint64 index;         // stamps from index * slice width on
    gint64 latest_stamp;  // of those it holds
    FingerprintTable table;
  };
  struct UserUses {
    std::vector<Slice> slices;  // by index, the oldest first
    std::size_t held = 0;
    gint64 window_after = G_MININT64;  // the latest stamp of a slice let go
  };
  struct Shard;
  struct Shards;

  Shard &shard_of(std::string_view user) const;
  guint64 fingerprint(std::string_view key) const;
  void forget_expired(Shard &shard, gint64 now) const;
  // The use's verdict from what `uses` holds; `slot` and `slice` say where a known key lies.
  Use look(UserUses &uses, guint64 fingerprint, guint32 count, gint64 stamp, Slice **slice,
           std::size_t *slot) const;
  void keep(UserUses &uses, guint64 fingerprint, guint32 count, gint64 stamp);

  std::size_t keys_per_user_;
  GTimeSpan lifetime_;
  GTimeSpan slice_width_;
  bool counted_;
  SipKey key_{};
  std::unique_ptr<Shards> shards_;
};

}  // namespace wsuh::onvif
