#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/guarded.hpp"
#include "providers/notification_item.hpp"
#include "providers/platform_client.hpp"

namespace korvane {

// Starts one platform call and hands its outcome to `done` exactly once, from whatever thread
// the answer arrives on. The seam through which every check reaches a platform.
using Fetcher = std::function<void(const std::string& token, Provider provider, ItemsDone done)>;

// The client of the selected platform, at its public address.
void fetch_notifications(const std::string& token, Provider provider, ItemsDone done);

// The one shared record of the backend.
struct AppState {
  Guarded<std::vector<NotificationItem>> notifications;
  Guarded<std::optional<std::string>> token;
  Guarded<std::optional<std::string>> last_check;
  Guarded<Provider> provider{Provider::GitHub};
  Guarded<std::uint32_t> unread_count{0};

  // How every check of this application reaches its platform. Set before the application
  // starts, read (any thread) only as a check starts: a test that starts every check itself may
  // point it at another fake platform between two starts.
  Fetcher fetch = fetch_notifications;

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
