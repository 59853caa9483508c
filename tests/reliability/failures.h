/* SPDX-License-Identifier: MIT */
// What the threads of a bounded run found wrong: the first few, and how many in all.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace wsuh::test {

class Failures {
 public:
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    if (list_.size() < 10) list_.push_back(std::move(what));
    ++count_;
  }
  int count() const { return count_; }
  std::vector<std::string> list() const {
    std::lock_guard lock(mutex_);
    return list_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> list_;
  std::atomic<int> count_{0};
};

}  // namespace wsuh::test
