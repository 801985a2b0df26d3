// Checks decode_gitlab against nlohmann's own DOM parser: both must agree on what is JSON, every
// item must carry exactly the values (and fallbacks) the DOM implies, and a body the DOM finds
// valid may be refused only when it repeats a key or starts with a byte order mark.
#include <cstdint>
#include <string>

#include "fuzz/oracle.hpp"
#include "providers/gitlab.hpp"

namespace {

using korvane::fuzz::check;
using korvane::fuzz::has;
using korvane::fuzz::is_optional_string;
using korvane::fuzz::is_string;
using korvane::fuzz::Json;

bool fits(const Json& e) {
  if (!e.is_object() || !is_string(e, "created_at")) return false;
  if (!e.contains("id") || !e["id"].is_number_unsigned()) return false;
  if (!is_optional_string(e, "body") || !is_optional_string(e, "target_type") ||
      !is_optional_string(e, "target_url")) {
    return false;
  }
  if (!has(e, "project")) return true;
  const Json& p = e["project"];
  return p.is_object() && is_string(p, "path_with_namespace") && is_optional_string(p, "web_url");
}

std::string text_or(const Json& object, const char* key, const char* fallback) {
  return has(object, key) ? object[key].get<std::string>() : fallback;
}

void same(const Json& e, const korvane::NotificationItem& item) {
  check(item.id == std::to_string(e["id"].get<std::uint64_t>()));
  check(item.title == text_or(e, "body", "Todo"));
  check(item.notification_type == text_or(e, "target_type", "todo"));
  check(item.updated_at == e["created_at"].get<std::string>());
  bool project = has(e, "project");
  check(item.repo == (project ? e["project"]["path_with_namespace"].get<std::string>() : ""));
  std::string page;
  if (project) {
    page = has(e["project"], "web_url")
               ? e["project"]["web_url"].get<std::string>()
               : "https://gitlab.com/" + e["project"]["path_with_namespace"].get<std::string>();
  }
  check(item.repo_url == page);
  check(item.url.has_value() == has(e, "target_url"));
  if (item.url) check(*item.url == e["target_url"].get<std::string>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto body = korvane::fuzz::bytes(data, size);
  korvane::fuzz::check_decoder(body, korvane::decode_gitlab(body), fits, same,
                               [](const auto& items) { return korvane::to_json(items); });
  return 0;
}
