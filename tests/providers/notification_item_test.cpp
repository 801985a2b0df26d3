/*
 * Checks the text form of notification items and of provider names. Each JsonCase pairs a list of
 * items with the exact JSON text expected, so key order, spacing and escapes are compared byte for
 * byte. One further test goes through decode_github first, to show that the order of keys in the
 * input does not reach the output. ProviderText then checks provider_from_text against exact words
 * and, where a provider is expected, turns it back into text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/github.hpp"
#include "providers/notification_item.hpp"
#include "support/case_name.hpp"

namespace korvane {
namespace {

struct JsonCase {
  const char* name;
  std::vector<NotificationItem> items;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so a failing case is listed by its name
// rather than by its whole contents.
void PrintTo(const JsonCase& c, std::ostream* out) { *out << c.name; }

class ItemsToJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(ItemsToJson, IsCompactWithKeysInFieldOrder) {
  EXPECT_EQ(to_json(GetParam().items), GetParam().expected);
  // The overload for a single item returns the bare object, so putting brackets around it must
  // give the same text as a list of one. The empty list and the list of two have no such
  // counterpart and skip this check.
  if (GetParam().items.size() == 1) {
    EXPECT_EQ("[" + to_json(GetParam().items.front()) + "]", GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ItemsToJson,
    ::testing::Values(
        JsonCase{"EmptyList", {}, "[]"},
        JsonCase{"WithUrl",
                 {{"1", "T", "o/r", "https://github.com/o/r", "Issue", "2024-05-02T09:14:07Z",
                   "https://api.github.com/x"}},
                 R"([{"id":"1","title":"T","repo":"o/r","repo_url":"https://github.com/o/r",)"
                 R"("notification_type":"Issue","updated_at":"2024-05-02T09:14:07Z",)"
                 R"("url":"https://api.github.com/x"}])"},
        JsonCase{
            "AbsentUrlIsNull",
            {{"4390", "Todo", "", "", "todo", "t", std::nullopt}},
            R"([{"id":"4390","title":"Todo","repo":"","repo_url":"","notification_type":"todo",)"
            R"("updated_at":"t","url":null}])"},
        JsonCase{"EmptyUrlIsNotNull",
                 {{"1", "", "", "", "", "", ""}},
                 R"([{"id":"1","title":"","repo":"","repo_url":"","notification_type":"",)"
                 R"("updated_at":"","url":""}])"},
        JsonCase{"Escaping",
                 {{"q\"b\\", "line\nbreak\ttab\x01\x1f", "</script>", "a/b", "é 😀 ☂", "\x7f",
                   std::nullopt}},
                 R"([{"id":"q\"b\\","title":"line\nbreak\ttab\u0001\u001f","repo":"</script>",)"
                 "\"repo_url\":\"a/b\",\"notification_type\":\"é 😀 ☂\",\"updated_at\":\"\x7f\","
                 R"("url":null}])"},
        // Not from a decoder, so not checked: encoding still answers, never throws.
        JsonCase{"InvalidUtf8Replaced",
                 {{"1", "caf\xE9", "", "", "x", "t", std::nullopt}},
                 R"([{"id":"1","title":"caf�","repo":"","repo_url":"",)"
                 R"("notification_type":"x","updated_at":"t","url":null}])"},
        JsonCase{"TwoItemsInListOrder",
                 {{"2", "b", "", "", "x", "t", std::nullopt}, {"1", "a", "", "", "x", "t", "u"}},
                 R"([{"id":"2","title":"b","repo":"","repo_url":"","notification_type":"x",)"
                 R"("updated_at":"t","url":null},{"id":"1","title":"a","repo":"","repo_url":"",)"
                 R"("notification_type":"x","updated_at":"t","url":"u"}])"}),
    test::kCaseName);

// The input has updated_at first and id last, and an unread key that must not appear in the
// output. GoogleTest registers the parameterised suite as Cases/ItemsToJson, so this plain test
// can share the name.
TEST(ItemsToJson, KeyOrderDoesNotFollowThePlatform) {
  auto items = decode_github(
      R"([{"updated_at":"t","unread":true,"repository":{"html_url":"h","full_name":"f"},)"
      R"("subject":{"type":"Issue","url":"u","title":"T"},"id":"9"}])");
  ASSERT_TRUE(items.ok()) << items.error();
  EXPECT_EQ(to_json(items.value()),
            R"([{"id":"9","title":"T","repo":"f","repo_url":"h","notification_type":"Issue",)"
            R"("updated_at":"t","url":"u"}])");
}

struct ProviderCase {
  const char* text;
  // nullopt means the text must not be recognised, which covers wrong case, surrounding blanks and
  // the empty text.
  std::optional<Provider> provider;
};

class ProviderText : public ::testing::TestWithParam<ProviderCase> {};

TEST_P(ProviderText, OnlyTheExactLowerCaseWordsName) {
  EXPECT_EQ(provider_from_text(GetParam().text), GetParam().provider);
  // The way back to text can be checked just for recognised words, since there is no provider to
  // convert otherwise.
  if (GetParam().provider) {
    EXPECT_EQ(provider_to_text(*GetParam().provider), GetParam().text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderText,
    ::testing::Values(ProviderCase{"github", Provider::GitHub},
                      ProviderCase{"gitlab", Provider::GitLab},
                      ProviderCase{"GitHub", std::nullopt}, ProviderCase{"GITLAB", std::nullopt},
                      ProviderCase{" github", std::nullopt}, ProviderCase{"github ", std::nullopt},
                      ProviderCase{"gitlab\n", std::nullopt}, ProviderCase{"", std::nullopt},
                      ProviderCase{"bitbucket", std::nullopt}));

}  // namespace
}  // namespace korvane
