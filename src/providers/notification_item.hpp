#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// One pending item, whatever platform it came from.
struct NotificationItem {
  std::string id;
  std::string title;
  std::string repo;
  std::string repo_url;
  std::string notification_type;
  std::string updated_at;
  std::optional<std::string> url;

  bool operator==(const NotificationItem&) const = default;
};

enum class Provider { GitHub, GitLab };

// Exact, case-sensitive match of "github" / "gitlab"; no trimming.
std::optional<Provider> provider_from_text(std::string_view text);
std::string_view provider_to_text(Provider provider);

// Compact JSON, keys in field order, `url` null when absent, non-ASCII as raw UTF-8.
std::string to_json(const NotificationItem& item);
std::string to_json(const std::vector<NotificationItem>& items);

}  // namespace korvane
