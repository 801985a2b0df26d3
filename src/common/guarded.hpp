#pragma once

#include <mutex>
#include <utility>

namespace korvane {

// One value behind its own lock. The lock is held only to copy or replace the value, so
// no caller can hold it across a wait or while taking another one.
template <class T>
class Guarded {
 public:
  explicit Guarded(T initial = T{}) : value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      // Found through the value's own namespace too, whatever the headers' order.
      using std::swap;
      swap(value_, value);
    }
    // `value` now holds the old one and is released outside the lock.
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace korvane
