/* SPDX-License-Identifier: MIT */
// The library's init and cleanup take no lock: they may run only while no other call into
// the library runs. Every request enters the gate on its own thread for as long as it
// calls the library; a restart of the library waits until every thread is out, and keeps
// them out meanwhile. Entering costs a lock of the thread's own, which no other thread
// takes but a restart: requests never wait for each other here.
#pragma once

#include <glib.h>

#include <functional>

#include "common/locks.h"

namespace wsuh::onvif {

namespace library_gate {

// The lock of this thread's own that a restart takes too.
GMutex &this_threads_lock();

// This thread is inside for as long as it lives.
class Inside {
 public:
  Inside() : lock_(this_threads_lock()) {}

 private:
  MutexLock lock_;
};

// Runs `work` while no thread is inside. Not from inside.
void exclusively(const std::function<void()> &work);

}  // namespace library_gate

}  // namespace wsuh::onvif
