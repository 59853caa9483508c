// SPDX-License-Identifier: MIT
// The library's lock holders order memory the way ThreadSanitizer understands, so that
// its reports on data guarded by them are real ones.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/locks.h"

namespace wsuh::test {
namespace {

GMutex counter_mutex;
GRecMutex counter_rec_mutex;
long counter = 0;

TEST(LockConcurrency, DataGuardedByEitherLockHolderIsNotRacedOn) {
  counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20000; ++i) {
        if (t % 2 == 0) {
          MutexLock lock(counter_mutex);
          RecMutexLock inner(counter_rec_mutex);
          ++counter;
        } else {
          MutexLock lock(counter_mutex);
          ++counter;
        }
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(counter, 80000);
}

}  // namespace
}  // namespace wsuh::test
