// Checks decode_github against nlohmann's own DOM parser: both must agree on what is JSON, every
// item must carry exactly the values the DOM holds, and a body the DOM finds valid may be
// refused only when it repeats a key or starts with a byte order mark.
#include <cstdint>

#include "fuzz/oracle.hpp"
#include "providers/github.hpp"

namespace {

using korvane::fuzz::check;
using korvane::fuzz::is_optional_string;
using korvane::fuzz::is_string;
using korvane::fuzz::Json;

bool fits(const Json& e) {
  if (!e.is_object() || !is_string(e, "id") || !is_string(e, "updated_at")) return false;
  if (!e.contains("unread") || !e["unread"].is_boolean()) return false;
  if (!e.contains("subject") || !e["subject"].is_object()) return false;
  const Json& s = e["subject"];
  if (!is_string(s, "title") || !is_string(s, "type") || !is_optional_string(s, "url")) {
    return false;
  }
  if (!e.contains("repository") || !e["repository"].is_object()) return false;
  const Json& r = e["repository"];
  return is_string(r, "full_name") && is_string(r, "html_url");
}

void same(const Json& e, const korvane::NotificationItem& item) {
  check(item.id == e["id"].get<std::string>());
  check(item.title == e["subject"]["title"].get<std::string>());
  check(item.notification_type == e["subject"]["type"].get<std::string>());
  check(item.repo == e["repository"]["full_name"].get<std::string>());
  check(item.repo_url == e["repository"]["html_url"].get<std::string>());
  check(item.updated_at == e["updated_at"].get<std::string>());
  bool has_url = is_string(e["subject"], "url");
  check(item.url.has_value() == has_url);
  if (has_url) check(*item.url == e["subject"]["url"].get<std::string>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto body = korvane::fuzz::bytes(data, size);
  korvane::fuzz::check_decoder(body, korvane::decode_github(body), fits, same,
                               [](const auto& items) { return korvane::to_json(items); });
  return 0;
}
