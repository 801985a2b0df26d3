// Checks decode_github against nlohmann's own DOM parser: both must agree on what is JSON, every
// item must carry exactly the values the DOM holds, and a body the DOM finds valid may be
// refused only when it repeats a key or starts with a byte order mark.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <vector>

#include "providers/github.hpp"

namespace {

using Json = nlohmann::json;

bool is_optional_string(const Json& object, const char* key) {
  return !object.contains(key) || object[key].is_null() || object[key].is_string();
}

bool fits(const Json& e) {
  if (!e.is_object()) return false;
  if (!e.contains("id") || !e["id"].is_string()) return false;
  if (!e.contains("unread") || !e["unread"].is_boolean()) return false;
  if (!e.contains("updated_at") || !e["updated_at"].is_string()) return false;
  if (!e.contains("subject") || !e["subject"].is_object()) return false;
  const Json& s = e["subject"];
  if (!s.contains("title") || !s["title"].is_string()) return false;
  if (!s.contains("type") || !s["type"].is_string()) return false;
  if (!is_optional_string(s, "url")) return false;
  if (!e.contains("repository") || !e["repository"].is_object()) return false;
  const Json& r = e["repository"];
  return r.contains("full_name") && r["full_name"].is_string() && r.contains("html_url") &&
         r["html_url"].is_string();
}

// Whether any object in the body names a key twice; the DOM then keeps only the last value, so
// it no longer shows what the strict decoder saw.
bool has_duplicate_key(std::string_view body) {
  std::vector<std::set<std::string>> open;
  bool duplicate = false;
  (void)Json::parse(
      body.begin(), body.end(),
      [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) {
          open.emplace_back();
        } else if (event == Json::parse_event_t::object_end) {
          open.pop_back();
        } else if (event == Json::parse_event_t::key) {
          duplicate = !open.back().insert(parsed.get<std::string>()).second || duplicate;
        }
        return true;
      },
      false);
  return duplicate;
}

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto result = korvane::decode_github(body);
  Json dom = Json::parse(body.begin(), body.end(), nullptr, false);
  bool dom_fits = !dom.is_discarded() && dom.is_array();
  if (dom_fits) {
    for (const Json& e : dom) dom_fits = dom_fits && fits(e);
  }

  if (result.ok()) {
    check(dom_fits && dom.size() == result.value().size());
    for (std::size_t i = 0; i < dom.size(); ++i) {
      const Json& e = dom[i];
      const korvane::NotificationItem& item = result.value()[i];
      check(item.id == e["id"].get<std::string>());
      check(item.title == e["subject"]["title"].get<std::string>());
      check(item.notification_type == e["subject"]["type"].get<std::string>());
      check(item.repo == e["repository"]["full_name"].get<std::string>());
      check(item.repo_url == e["repository"]["html_url"].get<std::string>());
      check(item.updated_at == e["updated_at"].get<std::string>());
      bool has_url = e["subject"].contains("url") && e["subject"]["url"].is_string();
      check(item.url.has_value() == has_url);
      if (has_url) check(*item.url == e["subject"]["url"].get<std::string>());
    }
    Json encoded = Json::parse(korvane::to_json(result.value()));
    check(encoded.is_array() && encoded.size() == result.value().size());
  } else {
    const std::string& error = result.error();
    check(error.starts_with("JSON parse error: "));
    check(error.find_first_of("\r\n") == std::string::npos);
    (void)Json(error).dump();  // throws, and so aborts, on invalid UTF-8
    if (dom_fits && !has_duplicate_key(body)) {
      check(error.find("byte order mark") != std::string::npos);
    }
  }
  return 0;
}
