// Checks decode_gitlab against nlohmann's own DOM parser: both must agree on what is JSON, every
// item must carry exactly the values (and fallbacks) the DOM implies, and a body the DOM finds
// valid may be refused only when it repeats a key or starts with a byte order mark.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "providers/gitlab.hpp"

namespace {

using Json = nlohmann::json;

bool has(const Json& object, const char* key) {
  return object.contains(key) && !object[key].is_null();
}

bool is_optional_string(const Json& object, const char* key) {
  return !has(object, key) || object[key].is_string();
}

bool fits(const Json& e) {
  if (!e.is_object()) return false;
  if (!e.contains("id") || !e["id"].is_number_unsigned()) return false;
  if (!e.contains("created_at") || !e["created_at"].is_string()) return false;
  if (!is_optional_string(e, "body") || !is_optional_string(e, "target_type") ||
      !is_optional_string(e, "target_url")) {
    return false;
  }
  if (!has(e, "project")) return true;
  const Json& p = e["project"];
  return p.is_object() && p.contains("path_with_namespace") &&
         p["path_with_namespace"].is_string() && is_optional_string(p, "web_url");
}

std::string text_or(const Json& object, const char* key, const char* fallback) {
  return has(object, key) ? object[key].get<std::string>() : fallback;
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
  auto result = korvane::decode_gitlab(body);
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
