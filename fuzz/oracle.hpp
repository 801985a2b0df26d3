// What every decoder target checks beside its platform's own record rules: nlohmann's DOM parser
// is the reference for what is JSON, and a failure is one line of valid UTF-8 that says what it
// is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::fuzz {

using Json = nlohmann::json;

inline void check(bool condition) {
  if (!condition) __builtin_trap();
}

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Present and not null.
inline bool has(const Json& object, const char* key) {
  return object.contains(key) && !object[key].is_null();
}

inline bool is_string(const Json& object, const char* key) {
  return object.contains(key) && object[key].is_string();
}

inline bool is_optional_string(const Json& object, const char* key) {
  return !has(object, key) || object[key].is_string();
}

// Whether any object in the body names a key twice; the DOM then keeps only the last value, so
// it no longer shows what the strict decoder saw.
inline bool has_duplicate_key(std::string_view body) {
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

// The body as the DOM reads it, and whether it is an array whose every element `fits`.
template <typename Fits>
Json parse_records(std::string_view body, Fits fits, bool& all_fit) {
  Json dom = Json::parse(body.begin(), body.end(), nullptr, false);
  all_fit = !dom.is_discarded() && dom.is_array();
  if (all_fit) {
    for (const Json& e : dom) all_fit = all_fit && fits(e);
  }
  return dom;
}

// A decoder's verdict against the DOM's: every accepted body holds records that fit, item for
// item (`same` compares one), and its items encode to a JSON array again; every refusal is one
// line of valid UTF-8 under the parse-error prefix, and a body the DOM takes for well-formed
// records may be refused only for a repeated key or a byte order mark.
template <typename Decoded, typename Fits, typename Same, typename Encode>
void check_decoder(std::string_view body, const Decoded& result, Fits fits, Same same,
                   Encode encode) {
  bool all_fit = false;
  Json dom = parse_records(body, fits, all_fit);
  if (result.ok()) {
    check(all_fit && dom.size() == result.value().size());
    for (std::size_t i = 0; i < dom.size(); ++i) same(dom[i], result.value()[i]);
    Json encoded = Json::parse(encode(result.value()));
    check(encoded.is_array() && encoded.size() == result.value().size());
  } else {
    const std::string& error = result.error();
    check(error.starts_with("JSON parse error: "));
    check(error.find_first_of("\r\n") == std::string::npos);
    (void)Json(error).dump();  // throws, and so aborts, on invalid UTF-8
    if (all_fit && !has_duplicate_key(body)) {
      check(error.find("byte order mark") != std::string::npos);
    }
  }
}

}  // namespace korvane::fuzz
