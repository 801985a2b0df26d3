#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "providers/http.hpp"
#include "providers/notification_item.hpp"
#include "providers/platform_client.hpp"

namespace korvane {

const Endpoint& github_endpoint();  // https://api.github.com/notifications

// Decodes a success body: a JSON array of notification threads.
Result<std::vector<NotificationItem>> decode_github(std::string_view body);

// One GET. Returns at once; `done` gets the items or the error text as for http_get.
void fetch_github(const std::string& token, ItemsDone done,
                  const Endpoint& endpoint = github_endpoint());

}  // namespace korvane
