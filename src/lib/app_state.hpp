#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "providers/notification_item.hpp"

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
      std::swap(value_, value);
    }
    // `value` now holds the old one and is released outside the lock.
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// The one shared record of the backend.
struct AppState {
  Guarded<std::vector<NotificationItem>> notifications;
  Guarded<std::optional<std::string>> token;
  Guarded<std::optional<std::string>> last_check;
  Guarded<Provider> provider{Provider::GitHub};
  Guarded<std::uint32_t> unread_count{0};

  // Serialises the store step of overlapping checks, so that the count, the list and the time
  // left behind always belong to one check. Readers never take it.
  std::mutex store_mutex;
};

}  // namespace korvane
