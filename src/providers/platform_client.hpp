#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "providers/http.hpp"
#include "providers/notification_item.hpp"

namespace korvane {

using Decoder = Result<std::vector<NotificationItem>> (*)(std::string_view body);

// The flow both platform clients share: one GET, then either "{platform} API {status}: {body}"
// for a status outside 200 to 299 or the decoded success body.
Result<std::vector<NotificationItem>> fetch_items(std::string_view platform,
                                                  const Endpoint& endpoint,
                                                  std::span<const Header> headers, Decoder decode);

}  // namespace korvane
