/*
 * Turns a JSON array of GitHub notification threads into NotificationItems and starts the request
 * that obtains it. The constexpr tables describe the expected objects, nested ones included, and
 * tie each key to a slot; decode_github reads those slots for each array element. fetch_github
 * hands that decoder to fetch_items, which runs it once a success body has arrived.
 */
#include "providers/github.hpp"

#include <array>
#include <utility>

#include "providers/platform_client.hpp"
#include "providers/strict_json.hpp"

namespace korvane {

namespace {

using strict_json::Key;
using strict_json::Shape;
using strict_json::Slot;
using strict_json::Type;

// The nested subject and repository objects share one flat slot array with the thread itself, so
// an index may not repeat across the three key tables. kSlotCount must stay last, since its value,
// 10 here, is the slot count given to decode_array.
enum SlotIndex : int {
  kId,
  kUnread,
  kUpdatedAt,
  kSubject,
  kTitle,
  kUrl,
  kType,
  kRepository,
  kFullName,
  kHtmlUrl,
  kSlotCount,
};

constexpr std::array kSubjectKeys = {
    Key{"title", Type::kString, true, kTitle},
    Key{"url", Type::kString, false, kUrl},
    Key{"type", Type::kString, true, kType},
};
constexpr Shape kSubjectShape{kSubjectKeys};

constexpr std::array kRepoKeys = {
    Key{"full_name", Type::kString, true, kFullName},
    Key{"html_url", Type::kString, true, kHtmlUrl},
};
constexpr Shape kRepoShape{kRepoKeys};

constexpr std::array kNotificationKeys = {
    Key{"id", Type::kString, true, kId},
    Key{"subject", Type::kObject, true, kSubject, &kSubjectShape},
    Key{"repository", Type::kObject, true, kRepository, &kRepoShape},
    Key{"unread", Type::kBoolean, true, kUnread},
    Key{"updated_at", Type::kString, true, kUpdatedAt},
};
constexpr Shape kNotification{kNotificationKeys};

}  // namespace

const Endpoint& github_endpoint() {
  static const Endpoint endpoint{"https://api.github.com/notifications", ""};
  return endpoint;
}

Result<std::vector<NotificationItem>> decode_github(std::string_view body) {
  std::vector<NotificationItem> items;
  Result<void> decoded =
      strict_json::decode_array(body, kNotification, kSlotCount, [&](std::span<Slot> slots) {
        NotificationItem& item = items.emplace_back();
        item.id = std::move(slots[kId].text);
        item.title = std::move(slots[kTitle].text);
        item.repo = std::move(slots[kFullName].text);
        item.repo_url = std::move(slots[kHtmlUrl].text);
        item.notification_type = std::move(slots[kType].text);
        item.updated_at = std::move(slots[kUpdatedAt].text);
        // A thread without a subject url leaves item.url unset, which to_json writes as null.
        if (slots[kUrl].present) item.url = std::move(slots[kUrl].text);
      });
  // On failure only the error is returned; items appended before it go away with the vector.
  if (!decoded) return json_parse_error(decoded.error());
  return items;
}

void fetch_github(const std::string& token, ItemsDone done, const Endpoint& endpoint) {
  const std::array headers = {
      Header{"Authorization", "Bearer " + token},
      Header{"Accept", "application/vnd.github+json"},
  };
  fetch_items("GitHub", endpoint, headers, &decode_github, std::move(done));
}

}  // namespace korvane
