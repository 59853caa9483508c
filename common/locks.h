/* SPDX-License-Identifier: MIT */
// Scoped holders for the library's statically allocated GLib locks.
#pragma once

#include <glib.h>

#if defined(__SANITIZE_THREAD__)
#define WSUH_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WSUH_THREAD_SANITIZER 1
#endif
#endif
#ifdef WSUH_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace wsuh {

// GMutex is a bare futex on Linux, which ThreadSanitizer cannot see through; under it the
// lock is announced by hand. GRecMutex is a pthread mutex and needs nothing.
class MutexLock {
 public:
  explicit MutexLock(GMutex &mutex) noexcept : mutex_(mutex) {
#ifdef WSUH_THREAD_SANITIZER
    __tsan_mutex_pre_lock(&mutex_, __tsan_mutex_linker_init);
    g_mutex_lock(&mutex_);
    __tsan_mutex_post_lock(&mutex_, __tsan_mutex_linker_init, 0);
#else
    g_mutex_lock(&mutex_);
#endif
  }
  ~MutexLock() {
#ifdef WSUH_THREAD_SANITIZER
    __tsan_mutex_pre_unlock(&mutex_, 0);
    g_mutex_unlock(&mutex_);
    __tsan_mutex_post_unlock(&mutex_, 0);
#else
    g_mutex_unlock(&mutex_);
#endif
  }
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
