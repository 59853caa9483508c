/* SPDX-License-Identifier: MIT */
// Walks a GHashTable with a range-for: for (auto [key, user] : entries<wssecurity_uh_user_info>(t)).
// The table must not change during the walk. A NULL table has no entries.
#pragma once

#include <glib.h>

namespace wsuh {

template <typename Value>
struct HashTableEntry {
  const gchar *key;
  Value *value;
};

template <typename Value>
class HashTableEntries {
 public:
  class iterator {
   public:
    iterator() = default;
    explicit iterator(GHashTable *table) noexcept {
      if (table == nullptr) return;
      g_hash_table_iter_init(&iter_, table);
      advance();
    }
    HashTableEntry<Value> operator*() const noexcept {
      return {static_cast<const gchar *>(key_), static_cast<Value *>(value_)};
    }
    iterator &operator++() noexcept {
      advance();
      return *this;
    }
    bool operator!=(const iterator &other) const noexcept { return done_ != other.done_; }

   private:
    void advance() noexcept { done_ = !g_hash_table_iter_next(&iter_, &key_, &value_); }

    GHashTableIter iter_{};
    gpointer key_ = nullptr;
    gpointer value_ = nullptr;
    bool done_ = true;
  };

  explicit HashTableEntries(GHashTable *table) noexcept : table_(table) {}
  iterator begin() const noexcept { return iterator(table_); }
  iterator end() const noexcept { return iterator(); }

 private:
  GHashTable *table_;
};

template <typename Value>
HashTableEntries<Value> entries(GHashTable *table) noexcept {
  return HashTableEntries<Value>(table);
}

}  // namespace wsuh
