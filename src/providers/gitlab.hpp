#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "providers/http.hpp"
#include "providers/notification_item.hpp"
#include "providers/platform_client.hpp"

namespace korvane {

const Endpoint& gitlab_endpoint();  // https://gitlab.com/api/v4/todos?state=pending&per_page=20

// Decodes a success body: a JSON array of to-dos.
Result<std::vector<NotificationItem>> decode_gitlab(std::string_view body);

// One GET. Returns at once; `done` gets the items or the error text as for http_get.
void fetch_gitlab(const std::string& token, ItemsDone done,
                  const Endpoint& endpoint = gitlab_endpoint());

}  // namespace korvane
