#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/decode_case.hpp"
#include "providers/gitlab.hpp"
#include "support/case_name.hpp"
#include "support/fixtures.hpp"

namespace korvane {
namespace {

using test::BadDecode;
using test::GoodDecode;

// The page here equals the hosted service's address plus the path, so rows that leave "web_url"
// out can expect the same item as rows that give it.
constexpr const char* kProject =
    R"({"path_with_namespace":"grp/app","web_url":"https://gitlab.com/grp/app"})";

// A project whose page is somewhere other than its path on the hosted service.
constexpr const char* kProjectElsewhere =
    R"({"path_with_namespace":"grp/app","web_url":"https://git.example.org/x"})";

// One to-do; each argument is the raw JSON of that member, or nullptr to leave the key out.
std::string todo(const char* id = "7", const char* body = R"("Review this")",
                 const char* target_type = R"("MergeRequest")",
                 const char* target_url = R"("https://gitlab.com/grp/app/-/merge_requests/1")",
                 const char* project = kProject,
                 const char* created_at = R"("2024-05-02T08:30:12.441Z")") {
  // The id is passed as bare digits because it is a JSON number here; R"("7")" would make it a
  // string, which is refused. A nullptr leaves the key out and the text "null" writes a null, so
  // both forms of absence can be tested.
  return test::json_object({{"id", id},
                            {"body", body},
                            {"target_type", target_type},
                            {"target_url", target_url},
                            {"project", project},
                            {"created_at", created_at}});
}

// The default to-do with another project.
std::string todo_in(const char* project, const char* id = "7") {
  return todo(id, R"("Review this")", R"("MergeRequest")",
              R"("https://gitlab.com/grp/app/-/merge_requests/1")", project);
}

NotificationItem item(std::string id = "7") {
  return NotificationItem{std::move(id),
                          "Review this",
                          "grp/app",
                          "https://gitlab.com/grp/app",
                          "MergeRequest",
                          "2024-05-02T08:30:12.441Z",
                          "https://gitlab.com/grp/app/-/merge_requests/1"};
}

// A to-do with none of the optional values.
NotificationItem bare_item(std::string id = "7") {
  return NotificationItem{std::move(id), "Todo", "", "", "todo", "2024-05-02T08:30:12.441Z",
                          std::nullopt};
}

TEST(DecodeGitlab, RealisticAnswer) {
  auto result = decode_gitlab(test::read_fixture("gitlab/todos.json"));
  ASSERT_TRUE(result.ok()) << result.error();
  // Fallbacks apply to each value separately: the last item has the fallback title and no project
  // or address, yet it keeps its own type "Namespace". The second keeps the "#note_55" at the end
  // of its address.
  const std::vector<NotificationItem> expected = {
      {"4401", "Pin the runner image", "platform/ci-templates",
       "https://gitlab.com/platform/ci-templates", "MergeRequest", "2024-05-02T08:30:12.441Z",
       "https://gitlab.com/platform/ci-templates/-/merge_requests/58"},
      {"4398", "@you could you check the on-call section? ✔", "team/handbook",
       "https://gitlab.com/team/handbook", "Issue", "2024-05-01T15:02:44.000Z",
       "https://gitlab.com/team/handbook/-/issues/3#note_55"},
      {"4390", "Todo", "", "", "Namespace", "2024-04-29T11:11:11.000Z", std::nullopt},
  };
  EXPECT_EQ(result.value(), expected);
}

// The example answer of GitLab's REST documentation, every key kept: the project in the to-do
// API's short form (no "web_url"), authors, the target merge request with its milestone.
TEST(DecodeGitlab, DocumentedAnswer) {
  auto result = decode_gitlab(test::read_fixture("gitlab/todos_documented.json"));
  ASSERT_TRUE(result.ok()) << result.error();
  const std::string title =
      "Dolores in voluptatem tenetur praesentium omnis repellendus voluptatem quaerat.";
  // Both to-dos point to the same merge request and differ only in id and time. Both are expected,
  // so entries with equal targets are not merged.
  const std::string target = "https://gitlab.com/gitlab-org/gitlab-foss/-/merge_requests/7";
  const std::vector<NotificationItem> expected = {
      {"102", title, "gitlab-org/gitlab-foss", "https://gitlab.com/gitlab-org/gitlab-foss",
       "MergeRequest", "2016-06-17T07:52:35.225Z", target},
      {"98", title, "gitlab-org/gitlab-foss", "https://gitlab.com/gitlab-org/gitlab-foss",
       "MergeRequest", "2016-06-17T07:49:24.624Z", target},
  };
  EXPECT_EQ(result.value(), expected);
}

TEST(DecodeGitlab, MoreThanOnePageWorthAllReturnedInOrder) {
  std::string body = "[";
  std::vector<NotificationItem> expected;
  // Builds 25 elements, more than the 20 per page that the production address asks for, so the
  // decoder must not apply a limit itself. The ids run from 25000 down to 1000, so sorting them
  // upwards would show as a failure.
  for (int i = 25; i > 0; --i) {
    std::string id = std::to_string(i * 1000);
    // The first round has i at 25 and adds no comma, since JSON allows none before the first
    // element.
    body += (i == 25 ? "" : ",") + todo(id.c_str());
    expected.push_back(item(id));
  }
  auto result = decode_gitlab(body + "]");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), expected);
}

class DecodeGitlabGood : public ::testing::TestWithParam<GoodDecode> {};

TEST_P(DecodeGitlabGood, GivesItems) { test::expect_items(&decode_gitlab, GetParam()); }

// Takes the item by value and returns the changed copy, so calls can be nested around item()
// within a row.
NotificationItem with_title(NotificationItem i, std::string title) {
  i.title = std::move(title);
  return i;
}

NotificationItem with_type(NotificationItem i, std::string type) {
  i.notification_type = std::move(type);
  return i;
}

NotificationItem with_repo_url(NotificationItem i, std::string repo_url) {
  i.repo_url = std::move(repo_url);
  return i;
}

// Null and missing lead to the fallback, but an empty text is a value and stays empty; this holds
// for the body, the target type and the project's "web_url". The largest id is
// 18446744073709551615, the top of an unsigned 64-bit integer, and must survive without rounding.
// In WebUrlDoesNotCarryOver, an address left over from the first project would appear in item "2"
// in place of the one built from its path.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeGitlabGood,
    ::testing::Values(
        GoodDecode{"EmptyArray", "\n[]\n", {}},
        GoodDecode{"AllOptionalNull",
                   "[" + todo("7", "null", "null", "null", "null") + "]",
                   {bare_item()}},
        GoodDecode{"AllOptionalMissing",
                   "[" + todo("7", nullptr, nullptr, nullptr, nullptr) + "]",
                   {bare_item()}},
        GoodDecode{"EmptyBodyStaysEmpty", "[" + todo("7", R"("")") + "]", {with_title(item(), "")}},
        GoodDecode{"EmptyTargetTypeStaysEmpty",
                   "[" + todo("7", R"("Review this")", R"("")") + "]",
                   {with_type(item(), "")}},
        GoodDecode{"IdZero", "[" + todo("0") + "]", {item("0")}},
        GoodDecode{
            "IdLargest", "[" + todo("18446744073709551615") + "]", {item("18446744073709551615")}},
        GoodDecode{
            "ExtraAndDuplicateUnknownKeys",
            R"([{"state":"pending","state":1,"author":{"id":-1,"id":2.5},"id":7,)"
            R"("target":{"id":"x","body":null},"body":"Review this","target_type":"MergeRequest",)"
            R"("target_url":"https://gitlab.com/grp/app/-/merge_requests/1","project":{"id":3,)"
            R"("name":[],"path_with_namespace":"grp/app","web_url":"https://gitlab.com/grp/app",)"
            R"("name":{}},"created_at":"2024-05-02T08:30:12.441Z","group":null}])",
            {item()}},
        // The to-do API's short project form has no "web_url": the project's page is its path
        // on the hosted service.
        GoodDecode{"ProjectWithoutWebUrl",
                   "[" + todo_in(R"({"id":2,"path_with_namespace":"grp/app"})") + "]",
                   {item()}},
        GoodDecode{"ProjectWebUrlNull",
                   "[" + todo_in(R"({"path_with_namespace":"grp/app","web_url":null})") + "]",
                   {item()}},
        GoodDecode{"ProjectWebUrlKeptAsGiven",
                   "[" + todo_in(kProjectElsewhere) + "]",
                   {with_repo_url(item(), "https://git.example.org/x")}},
        GoodDecode{"ProjectWebUrlEmptyStaysEmpty",
                   "[" + todo_in(R"({"path_with_namespace":"grp/app","web_url":""})") + "]",
                   {with_repo_url(item(), "")}},
        // A project given once with and once without its address: nothing carries over.
        GoodDecode{"WebUrlDoesNotCarryOver",
                   "[" + todo_in(kProjectElsewhere, "1") + "," +
                       todo_in(R"({"path_with_namespace":"grp/app"})", "2") + "]",
                   {with_repo_url(item("1"), "https://git.example.org/x"), item("2")}},
        GoodDecode{"OrderKept",
                   "[" + todo("3") + "," + todo("1") + "," + todo("2") + "]",
                   {item("3"), item("1"), item("2")}}),
    test::kCaseName);

// Rows that must fail with the hint in the message. Most set the optional values to null, which is
// allowed, so the fault named can only be the one under test.
class DecodeGitlabBad : public ::testing::TestWithParam<BadDecode> {};

TEST_P(DecodeGitlabBad, FailsWholeCall) { test::expect_refused(&decode_gitlab, GetParam()); }

// An id must be written as plain digits: -0, 7.0 and 7e2 are refused although their values are
// whole numbers, and the message repeats them as written. 18446744073709551616 is one more than an
// unsigned 64-bit integer can hold, so it fails instead of wrapping round to 0. A project may be
// null or absent, but once it is an object its path is required, even if "web_url" is there.
// Repeating a known key fails even with equal values, as with the id 7 given twice. Elements count
// from zero, so the bad third one is "element 2:".
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeGitlabBad,
    ::testing::Values(
        BadDecode{"EmptyBody", "", test::kParserWords},
        BadDecode{"Object", "{}", "expected a JSON array, found an object"},
        BadDecode{"IdNegative", "[" + todo("-1") + "]", R"("id" must be a non-negative integer)"},
        BadDecode{"IdNegativeZero", "[" + todo("-0") + "]", "non-negative integer"},
        BadDecode{"IdFraction", "[" + todo("7.5") + "]", "found the number 7.5"},
        BadDecode{"IdIntegralFraction", "[" + todo("7.0") + "]", "found the number 7.0"},
        BadDecode{"IdExponent", "[" + todo("7e2") + "]", "found the number 7e2"},
        BadDecode{"IdTooLarge", "[" + todo("18446744073709551616") + "]",
                  "found the number 18446744073709551616"},
        BadDecode{"IdString", "[" + todo(R"("7")") + "]", "found a string"},
        BadDecode{"IdNull", "[" + todo("null") + "]", "found null"},
        BadDecode{"IdMissing", "[" + todo(nullptr) + "]", R"(missing "id")"},
        BadDecode{"CreatedAtMissing",
                  "[" + todo("7", "null", "null", "null", "null", nullptr) + "]",
                  R"(missing "created_at")"},
        BadDecode{"CreatedAtNull", "[" + todo("7", "null", "null", "null", "null", "null") + "]",
                  R"("created_at" must be a string, found null)"},
        BadDecode{"BodyNumber", "[" + todo("7", "3") + "]",
                  R"("body" must be a string or null, found the number 3)"},
        BadDecode{"TargetUrlObject", "[" + todo("7", "null", "null", "{}") + "]",
                  R"("target_url" must be a string or null)"},
        BadDecode{"ProjectWebUrlNumber",
                  "[" +
                      todo("7", "null", "null", "null",
                           R"({"path_with_namespace":"grp/app","web_url":5})") +
                      "]",
                  R"("project.web_url" must be a string or null, found the number 5)"},
        BadDecode{
            "ProjectWithoutPath",
            "[" + todo("7", "null", "null", "null", R"({"web_url":"https://gitlab.com/grp/app"})") +
                "]",
            R"(missing "project.path_with_namespace")"},
        BadDecode{"ProjectPathNull",
                  "[" + todo("7", "null", "null", "null", R"({"path_with_namespace":null})") + "]",
                  R"("project.path_with_namespace" must be a string, found null)"},
        BadDecode{"ProjectString", "[" + todo("7", "null", "null", "null", R"("grp/app")") + "]",
                  R"("project" must be an object or null, found a string)"},
        BadDecode{"DuplicateId", R"([{"id":7,"id":7,"created_at":"t"}])", R"("id" appears twice)"},
        BadDecode{"DuplicateProjectKey",
                  "[" +
                      todo("7", "null", "null", "null",
                           R"({"path_with_namespace":"a","web_url":"u","web_url":"u"})") +
                      "]",
                  R"("project.web_url" appears twice)"},
        BadDecode{"OneBadElementAmongGood",
                  "[" + todo("1") + "," + todo("2") + "," + todo("-3") + "]", "element 2:"}),
    test::kCaseName);

}  // namespace
}  // namespace korvane
