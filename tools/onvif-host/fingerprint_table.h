/* SPDX-License-Identifier: MIT */
// A set of 64-bit fingerprints, each with a 32-bit count where the table keeps counts:
// open addressing with linear probing, at most 3/4 of the slots taken; past that the
// table grows by half, so that it is at least half full once it has outgrown its first 16
// slots. A slot costs 8 bytes (12 with counts), a fingerprint at most 16 (24). The
// fingerprints are keyed hashes, spread evenly, so their high bits pick the slot. 0 marks
// a free slot and is no fingerprint.
#pragma once

#include <glib.h>

#include <cstddef>
#include <vector>

namespace wsuh::onvif {

class FingerprintTable {
 public:
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

  explicit FingerprintTable(bool counted);

  // The slot that holds `fingerprint` (never 0), or kAbsent.
  std::size_t find(guint64 fingerprint) const;
  // The count kept in a slot find() gave: 0 in a table without counts.
  guint32 count(std::size_t slot) const { return counted_ ? counts_[slot] : 0; }
  void set_count(std::size_t slot, guint32 count) {
    if (counted_) counts_[slot] = count;
  }
  // Adds a fingerprint (never 0) that the table does not hold.
  void insert(guint64 fingerprint, guint32 count);

  std::size_t size() const { return size_; }
  // The memory the slots take.
  std::size_t bytes() const {
    return slots_.capacity() * sizeof(guint64) + counts_.capacity() * sizeof(guint32);
  }

 private:
  std::size_t home(guint64 fingerprint) const {
    return static_cast<std::size_t>((static_cast<unsigned __int128>(fingerprint) * slots_.size()) >> 64);
  }
  void resize(std::size_t slots);
  void place(guint64 fingerprint, guint32 count);

  bool counted_;
  std::size_t size_ = 0;
  std::vector<guint64> slots_;
  std::vector<guint32> counts_;
};

}  // namespace wsuh::onvif
