#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "providers/http.hpp"
#include "providers/notification_item.hpp"

namespace korvane {

using Items = Result<std::vector<NotificationItem>>;
using ItemsDone = std::function<void(Items)>;
using Decoder = Items (*)(std::string_view body);

// The error for a success answer whose body is not the list the platform documents.
Error json_parse_error(std::string_view detail);

// The flow both platform clients share: one GET, then either "{platform} API {status}: {body}"
// for a status outside 200 to 299 or the decoded success body. `done` runs as for http_get;
// decoding happens where the answer arrives.
void fetch_items(std::string_view platform, const Endpoint& endpoint,
                 std::span<const Header> headers, Decoder decode, ItemsDone done);

}  // namespace korvane
