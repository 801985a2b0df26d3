/*
 * Requests pending GitLab to-dos and maps each onto the same NotificationItem that GitHub threads
 * become. Several keys may be missing from a to-do, so decode_gitlab checks their slots and
 * supplies a fallback text or leaves the field empty. fetch_gitlab passes the decoder to
 * fetch_items, which calls it with the body of a 2xx answer.
 */
#include "providers/gitlab.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "providers/platform_client.hpp"
#include "providers/strict_json.hpp"

namespace korvane {

namespace {

using strict_json::Key;
using strict_json::Shape;
using strict_json::Slot;
using strict_json::Type;

enum SlotIndex : int {
  kId,
  kBody,
  kTargetType,
  kTargetUrl,
  kProject,
  kPath,
  kWebUrl,
  kCreatedAt,
  kSlotCount,
};

// The hosted service's web root; its API lives under it, and a project's page is its path
// under it.
constexpr std::string_view kGitLabWeb = "https://gitlab.com/";

// The to-do API sends the project in its short form, without "web_url"; when an answer does carry
// one, it is the project's own address.
constexpr std::array kProjectKeys = {
    Key{"path_with_namespace", Type::kString, true, kPath},
    Key{"web_url", Type::kString, false, kWebUrl},
};
// kTodoKeys stores the address of this shape in a constexpr table, so the shape needs static
// storage and a place above that table.
constexpr Shape kProjectShape{kProjectKeys};

constexpr std::array kTodoKeys = {
    Key{"id", Type::kUnsigned, true, kId},
    Key{"body", Type::kString, false, kBody},
    Key{"target_type", Type::kString, false, kTargetType},
    Key{"target_url", Type::kString, false, kTargetUrl},
    Key{"project", Type::kObject, false, kProject, &kProjectShape},
    Key{"created_at", Type::kString, true, kCreatedAt},
};
constexpr Shape kTodo{kTodoKeys};

}  // namespace

const Endpoint& gitlab_endpoint() {
  static const Endpoint endpoint{std::string(kGitLabWeb) + "api/v4/todos?state=pending&per_page=20",
                                 ""};
  return endpoint;
}

Result<std::vector<NotificationItem>> decode_gitlab(std::string_view body) {
  std::vector<NotificationItem> items;
  Result<void> decoded =
      strict_json::decode_array(body, kTodo, kSlotCount, [&](std::span<Slot> slots) {
        NotificationItem& item = items.emplace_back();
        // The id arrives as an unsigned number and becomes decimal text, 42 giving "42", because
        // NotificationItem holds ids as strings.
        item.id = std::to_string(slots[kId].number);
        item.title = slots[kBody].present ? std::move(slots[kBody].text) : "Todo";
        if (slots[kProject].present) {
          // Without web_url, a path such as "group/app" is appended to kGitLabWeb, whose trailing
          // slash separates the two. This must come before the path text is moved into item.repo,
          // or the address would lose its path.
          item.repo_url = slots[kWebUrl].present ? std::move(slots[kWebUrl].text)
                                                 : std::string(kGitLabWeb) + slots[kPath].text;
          item.repo = std::move(slots[kPath].text);
        }
        item.notification_type =
            slots[kTargetType].present ? std::move(slots[kTargetType].text) : "todo";
        item.updated_at = std::move(slots[kCreatedAt].text);
        if (slots[kTargetUrl].present) item.url = std::move(slots[kTargetUrl].text);
      });
  if (!decoded) return json_parse_error(decoded.error());
  return items;
}

void fetch_gitlab(const std::string& token, ItemsDone done, const Endpoint& endpoint) {
  // A local array is enough here: http_get copies the header lines into its own list before it
  // returns.
  const std::array headers = {Header{"PRIVATE-TOKEN", token}};
  fetch_items("GitLab", endpoint, headers, &decode_gitlab, std::move(done));
}

}  // namespace korvane
