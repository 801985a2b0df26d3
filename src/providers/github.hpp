#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "providers/http.hpp"
#include "providers/notification_item.hpp"

namespace korvane {

const Endpoint& github_endpoint();  // https://api.github.com/notifications

// Decodes a success body: a JSON array of notification threads.
Result<std::vector<NotificationItem>> decode_github(std::string_view body);

// One GET; blocks the calling worker until the answer, an error or the time-out.
Result<std::vector<NotificationItem>> fetch_github(const std::string& token,
                                                   const Endpoint& endpoint = github_endpoint());

}  // namespace korvane
