#pragma once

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
};

}  // namespace korvane
