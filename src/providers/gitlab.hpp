#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "providers/http.hpp"
#include "providers/notification_item.hpp"

namespace korvane {

const Endpoint& gitlab_endpoint();  // https://gitlab.com/api/v4/todos?state=pending&per_page=20

// Decodes a success body: a JSON array of to-dos.
Result<std::vector<NotificationItem>> decode_gitlab(std::string_view body);

// One GET; blocks the calling worker until the answer, an error or the time-out.
Result<std::vector<NotificationItem>> fetch_gitlab(const std::string& token,
                                                   const Endpoint& endpoint = gitlab_endpoint());

}  // namespace korvane
