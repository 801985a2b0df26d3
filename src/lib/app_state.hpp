#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/guarded.hpp"
#include "providers/notification_item.hpp"

namespace korvane {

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
  // Each check takes the next number when it starts. A check whose answer arrives after a
  // later-started one's has been stored is stale and stores nothing: the last check to finish
  // is not always the one that saw the platform last.
  std::atomic<std::uint64_t> checks_started{0};
  // The start number of the check whose results are stored (0: none yet). Under store_mutex.
  std::uint64_t stored_check = 0;
};

}  // namespace korvane
