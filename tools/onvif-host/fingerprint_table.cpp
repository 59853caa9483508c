// SPDX-License-Identifier: MIT
#include "tools/onvif-host/fingerprint_table.h"

#include <utility>

namespace wsuh::onvif {
namespace {

// Probing starts at a fingerprint's home slot and wraps at the end. That home depends on the
// table's size, so growing places every fingerprint afresh.
constexpr std::size_t kFirstSlots = 16;

}  // namespace

FingerprintTable::FingerprintTable(bool counted) : counted_(counted) { resize(kFirstSlots); }

std::size_t FingerprintTable::find(guint64 fingerprint) const {
  for (std::size_t slot = home(fingerprint);;) {
    if (slots_[slot] == fingerprint) return slot;
    // Ends the search for an absent fingerprint; insert() keeps a quarter of the slots free, so
    // one is met.
    if (slots_[slot] == 0) return kAbsent;
    if (++slot == slots_.size()) slot = 0;
  }
}

void FingerprintTable::insert(guint64 fingerprint, guint32 count) {
  // Counts the newcomer: at 16 slots the thirteenth (52 > 48) grows the table to 24.
  if ((size_ + 1) * 4 > slots_.size() * 3) resize(slots_.size() + slots_.size() / 2);
  place(fingerprint, count);
  ++size_;
}

void FingerprintTable::place(guint64 fingerprint, guint32 count) {
  std::size_t slot = home(fingerprint);
  while (slots_[slot] != 0)
    if (++slot == slots_.size()) slot = 0;
  slots_[slot] = fingerprint;
  if (counted_) counts_[slot] = count;
}

void FingerprintTable::resize(std::size_t size) {
  std::vector<guint64> slots(size, 0);
  std::vector<guint32> counts(counted_ ? size : 0, 0);
  std::swap(slots, slots_);
  std::swap(counts, counts_);
  for (std::size_t slot = 0; slot < slots.size(); ++slot)
    if (slots[slot] != 0) place(slots[slot], counted_ ? counts[slot] : 0);
}

}  // namespace wsuh::onvif
