/* SPDX-License-Identifier: MIT */
// The nonces each user has used, kept until they expire, so that a message or an
// Authorization header sent again is refused. Every user has a quota of its own and only
// uses that passed the password check are kept: no account can push out or block the
// nonces of another, and a client without a password cannot fill anything.
#pragma once

#include <glib.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace wsuh::onvif {

class ReplayCache {
 public:
  explicit ReplayCache(std::size_t keys_per_user) : keys_per_user_(keys_per_user) {}

  enum class Use {
    fresh,
    replayed,  // the key was used at this count or a higher one
    full,      // the user already has as many live keys as it may
  };

  // How a use of `key` by `user` at `count` would go. A key used without counts (0) is
  // good once. What has expired by `now` is forgotten first.
  Use check(std::string_view user, std::string_view key, guint64 count, gint64 now);
  // Remembers the use until `expires` (a new key's; a known key keeps its own).
  void record(std::string_view user, std::string_view key, guint64 count, gint64 expires);

  std::size_t size() const;

 private:
  struct Entry {
    guint64 count;
    gint64 expires;
  };
  struct UserKeys {
    std::map<std::string, Entry, std::less<>> keys;
    std::multimap<gint64, std::string_view> by_expiry;  // views of the keys above
  };

  void forget_expired(gint64 now);

  std::size_t keys_per_user_;
  std::map<std::string, UserKeys, std::less<>> users_;
};

}  // namespace wsuh::onvif
