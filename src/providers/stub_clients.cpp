// Placeholder until the real clients land.
#include "providers/github.hpp"
#include "providers/gitlab.hpp"

namespace korvane {
// Built on the first call and kept until the program ends, so callers may hold on to the
// reference.
const Endpoint& github_endpoint() {
  static const Endpoint e{"https://api.github.com/notifications", ""};
  return e;
}
const Endpoint& gitlab_endpoint() {
  static const Endpoint e{"https://gitlab.com/api/v4/todos?state=pending&per_page=20", ""};
  return e;
}
// The body is not looked at: both decoders and both fetchers return an error for any input, so
// callers get no items.
Result<std::vector<NotificationItem>> decode_github(std::string_view) { return Error{"stub"}; }
Result<std::vector<NotificationItem>> decode_gitlab(std::string_view) { return Error{"stub"}; }
Result<std::vector<NotificationItem>> fetch_github(const std::string&, const Endpoint&) {
  return Error{"stub"};
}
Result<std::vector<NotificationItem>> fetch_gitlab(const std::string&, const Endpoint&) {
  return Error{"stub"};
}
}  // namespace korvane
