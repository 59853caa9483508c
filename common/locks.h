// Scoped holders for the library's statically allocated GLib locks.
#pragma once

#include <glib.h>

namespace wsuh {

class MutexLock {
 public:
  explicit MutexLock(GMutex &mutex) noexcept : mutex_(mutex) { g_mutex_lock(&mutex_); }
  ~MutexLock() { g_mutex_unlock(&mutex_); }
  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;

 private:
  GMutex &mutex_;
};

class RecMutexLock {
 public:
  explicit RecMutexLock(GRecMutex &mutex) noexcept : mutex_(mutex) { g_rec_mutex_lock(&mutex_); }
  ~RecMutexLock() { g_rec_mutex_unlock(&mutex_); }
  RecMutexLock(const RecMutexLock &) = delete;
  RecMutexLock &operator=(const RecMutexLock &) = delete;

 private:
  GRecMutex &mutex_;
};

}  // namespace wsuh
