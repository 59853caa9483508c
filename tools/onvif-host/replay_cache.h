/* SPDX-License-Identifier: MIT */
// The nonces each user has used, kept for a lifetime after their stamp (a token's Created,
// a Digest nonce's issue), so that a message or an Authorization header sent again is
// refused. Only uses that passed the password check are kept, and each user has a share
// of its own: a client without a password fills nothing, and no account pushes out the
// nonces of another.
//
// A user's full share makes room rather than refuse: the nonce with the oldest stamp goes,
// and from then on that user's window starts after it (a nonce stamped no later than one
// let go is refused, since it may be that one again). So a busy honest client, whose
// stamps grow, is never refused for its rate, and memory stays within the shares.
#pragma once

#include <glib.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace wsuh::onvif {

class ReplayCache {
 public:
  ReplayCache(std::size_t keys_per_user, GTimeSpan lifetime)
      : keys_per_user_(keys_per_user), lifetime_(lifetime) {}

  enum class Use {
    fresh,
    replayed,     // the key was used at this count or a higher one
    before_window,  // an unknown key stamped no later than one this user's share let go
  };

  // How a use of `key` by `user` at `count`, stamped `stamp`, would go. A key used without
  // counts (0) is good once. What has expired by `now` is forgotten first.
  Use check(std::string_view user, std::string_view key, guint64 count, gint64 stamp, gint64 now);
  // Remembers the use until stamp + lifetime (a known key keeps its own stamp and takes the
  // new count), letting the user's oldest key go when its share is full.
  void record(std::string_view user, std::string_view key, guint64 count, gint64 stamp);

  std::size_t size() const;

 private:
  struct Entry {
    guint64 count;
    gint64 stamp;
  };
  struct UserKeys {
    std::map<std::string, Entry, std::less<>> keys;
    std::multimap<gint64, std::string_view> by_stamp;  // views of the keys above
    gint64 window_after = G_MININT64;  // the latest stamp of a key let go
  };

  void forget_expired(gint64 now);

  std::size_t keys_per_user_;
  GTimeSpan lifetime_;
  std::map<std::string, UserKeys, std::less<>> users_;
};

}  // namespace wsuh::onvif
