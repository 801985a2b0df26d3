#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "providers/notification_item.hpp"

namespace korvane::test {

// What both platforms' decoders are held to, so that their tables of cases read the same.
using Decoder = Result<std::vector<NotificationItem>> (*)(std::string_view body);

struct GoodDecode {
  const char* name;
  std::string body;
  std::vector<NotificationItem> expected;
};

struct BadDecode {
  const char* name;
  std::string body;
  const char* hint;  // part of the description that names the fault
};

// The hint of a fault that only the JSON parser describes, in words that change between its
// versions (nlohmann::json 3.11.2 calls an empty input "unexpected end of input", 3.11.3
// "attempting to parse an empty input"): the prefix and the single line are what is held.
inline constexpr const char* kParserWords = "";

inline void PrintTo(const GoodDecode& c, std::ostream* out) { *out << c.name; }
inline void PrintTo(const BadDecode& c, std::ostream* out) { *out << c.name; }

inline void expect_items(Decoder decode, const GoodDecode& c) {
  auto result = decode(c.body);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), c.expected);
}

// A refusal fails the whole call with one line that says what is wrong.
inline void expect_refused(Decoder decode, const BadDecode& c) {
  auto result = decode(c.body);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), ::testing::StartsWith("JSON parse error: "));
  EXPECT_THAT(result.error(), ::testing::HasSubstr(c.hint));
  EXPECT_EQ(result.error().find_first_of("\r\n"), std::string::npos) << result.error();
}

// A JSON object of raw member texts, in order; a null text leaves that key out.
inline std::string json_object(std::initializer_list<std::pair<const char*, const char*>> members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (value == nullptr) continue;
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(key) + "\":" + value;
  }
  return out + "}";
}

}  // namespace korvane::test
