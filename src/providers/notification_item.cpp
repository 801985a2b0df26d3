#include "providers/notification_item.hpp"

#include <nlohmann/json.hpp>

namespace korvane {

std::optional<Provider> provider_from_text(std::string_view text) {
  if (text == "github") return Provider::GitHub;
  if (text == "gitlab") return Provider::GitLab;
  return std::nullopt;
}

std::string_view provider_to_text(Provider provider) {
  return provider == Provider::GitHub ? "github" : "gitlab";
}

namespace {

// nlohmann::json objects sort their keys; ordered_json keeps insertion order.
nlohmann::ordered_json to_object(const NotificationItem& item) {
  nlohmann::ordered_json o;
  o["id"] = item.id;
  o["title"] = item.title;
  o["repo"] = item.repo;
  o["repo_url"] = item.repo_url;
  o["notification_type"] = item.notification_type;
  o["updated_at"] = item.updated_at;
  o["url"] = item.url ? nlohmann::ordered_json(*item.url) : nlohmann::ordered_json(nullptr);
  return o;
}

std::string dump(const nlohmann::ordered_json& j) {
  // Decoded texts are valid UTF-8 already; an item made any other way still encodes, its bad
  // bytes replaced by U+FFFD, rather than throwing out of a command's answer.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string to_json(const NotificationItem& item) { return dump(to_object(item)); }

std::string to_json(const std::vector<NotificationItem>& items) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& item : items) array.push_back(to_object(item));
  return dump(array);
}

}  // namespace korvane
