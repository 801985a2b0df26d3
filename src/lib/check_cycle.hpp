#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "providers/notification_item.hpp"

namespace korvane {

namespace shell {
class App;
}

using Fetcher = std::function<Result<std::vector<NotificationItem>>(const std::string& token,
                                                                    Provider provider)>;

// The client of the selected platform, at its public address.
Result<std::vector<NotificationItem>> fetch_notifications(const std::string& token,
                                                          Provider provider);

// "%Y-%m-%dT%H:%M:%SZ" in UTC.
std::string get_now_iso();

std::string tooltip_text(std::uint32_t count);

// One check: on success stores count, list and time in AppState, sets the tooltip of tray
// "main" (on the main thread) and yields the count; on failure changes nothing. Runs on the
// calling worker thread and blocks it until the platform answers.
Result<std::uint32_t> fetch_and_store(shell::App& app, const std::string& token,
                                      const Fetcher& fetch = fetch_notifications);

}  // namespace korvane
