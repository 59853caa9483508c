// SPDX-License-Identifier: MIT
#include "tools/onvif-host/library_gate.h"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/locks.h"

namespace wsuh::onvif::library_gate {

struct Slot {
  GMutex mutex{};
};

namespace {

GMutex slots_lock;          // over slots
std::vector<Slot *> slots;  // one per thread that has entered, while the thread lives

// This thread's slot, made on its first entry and let go when the thread ends.
struct ThreadSlot {
  Slot *slot = nullptr;
  ~ThreadSlot() {
    if (slot == nullptr) return;
    {
      MutexLock lock(slots_lock);
      slots.erase(std::find(slots.begin(), slots.end(), slot));
    }
    delete slot;
  }
  Slot *get() {
    if (slot != nullptr) return slot;
    slot = new Slot;
    MutexLock lock(slots_lock);
    slots.push_back(slot);
    return slot;
  }
};

thread_local ThreadSlot this_thread;

}  // namespace

GMutex &this_threads_lock() { return this_thread.get()->mutex; }

void exclusively(const std::function<void()> &work) {
  MutexLock lock(slots_lock);
  std::vector<std::unique_ptr<MutexLock>> held;
  held.reserve(slots.size());
  for (Slot *slot : slots) held.push_back(std::make_unique<MutexLock>(slot->mutex));
  work();
}

}  // namespace wsuh::onvif::library_gate
