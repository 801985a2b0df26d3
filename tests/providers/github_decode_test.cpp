/*
 * Holds decode_github to exact results: either the full list of items in the order of the answer,
 * or a single-line error for the whole call. Two tests read stored answers from fixtures, and the
 * tables build small bodies from raw JSON pieces through thread(), with item() giving the matching
 * result. Good rows go through expect_items and bad rows through expect_refused. The defaults of
 * thread() and item() describe the same notification, so a change to one needs the same change in
 * the other.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/decode_case.hpp"
#include "providers/github.hpp"
#include "support/case_name.hpp"
#include "support/fixtures.hpp"

namespace korvane {
namespace {

using test::BadDecode;
using test::GoodDecode;

constexpr const char* kSubject =
    R"({"title":"Fix the build","url":"https://api.github.com/repos/o/r/issues/1","type":"Issue"})";
constexpr const char* kRepo = R"({"full_name":"o/r","html_url":"https://github.com/o/r"})";

// One thread; each argument is the raw JSON of that member, or nullptr to leave the key out.
std::string thread(const char* id = R"("1")", const char* subject = kSubject,
                   const char* repository = kRepo, const char* unread = "true",
                   const char* updated_at = R"("2024-05-02T09:14:07Z")") {
  // Arguments are JSON source, so the quotes matter: R"("1")" is the string "1", while "1" is the
  // number 1, which the decoder refuses as an id. Likewise the text "null" writes a JSON null,
  // whereas nullptr drops the key.
  return test::json_object({{"id", id},
                            {"subject", subject},
                            {"repository", repository},
                            {"unread", unread},
                            {"updated_at", updated_at}});
}

// What thread() should decode to when called with its defaults. Only the id and the address vary;
// std::nullopt stands for a subject whose url is null or missing.
NotificationItem item(std::string id = "1", std::optional<std::string> url = std::string(
                                                "https://api.github.com/repos/o/r/issues/1")) {
  // The values are positional: id, title, repository name, repository page, type, time and
  // address. They are all texts, so the compiler would not notice two of them swapped.
  return NotificationItem{
      std::move(id), "Fix the build",        "o/r",         "https://github.com/o/r",
      "Issue",       "2024-05-02T09:14:07Z", std::move(url)};
}

TEST(DecodeGithub, RealisticAnswer) {
  auto result = decode_github(test::read_fixture("github/notifications.json"));
  ASSERT_TRUE(result.ok()) << result.error();
  // The address is expected exactly as the subject gives it, an API address, and is not rewritten
  // into a web page.
  const std::vector<NotificationItem> expected = {
      {"10293847561", "Cache the parsed manifest between builds", "northwind-labs/orbit",
       "https://github.com/northwind-labs/orbit", "PullRequest", "2024-05-02T09:14:07Z",
       "https://api.github.com/repos/northwind-labs/orbit/pulls/482"},
      // unread false is kept; a null subject url gives no url
      {"10293847555", "Nightly workflow run failed for main branch", "northwind-labs/orbit",
       "https://github.com/northwind-labs/orbit", "CheckSuite", "2024-05-01T22:40:51Z",
       std::nullopt},
      {"10293840001", "Résumé export drops \"quoted\" fields — ☂ edge case", "ana-k/paperweight",
       "https://github.com/ana-k/paperweight", "Issue", "2024-04-30T07:03:18Z",
       "https://api.github.com/repos/ana-k/paperweight/issues/17"},
  };
  EXPECT_EQ(result.value(), expected);
}

// The example answer of GitHub's REST documentation, every key kept: full repository and owner
// objects with their dozens of address templates, reason, last_read_at, subscription_url.
TEST(DecodeGithub, DocumentedAnswer) {
  // In the first element the subject's url points to octokit/octokit.rb while the repository is
  // octocat/Hello-World. Name and page must therefore come from the repository object and not be
  // worked out from the url.
  auto result = decode_github(test::read_fixture("github/notifications_documented.json"));
  ASSERT_TRUE(result.ok()) << result.error();
  const std::vector<NotificationItem> expected = {
      {"1", "Greetings", "octocat/Hello-World", "https://github.com/octocat/Hello-World", "Issue",
       "2014-11-07T22:01:45Z", "https://api.github.com/repos/octokit/octokit.rb/issues/123"},
      {"2", "Nightly workflow run failed for main branch", "octocat/Hello-World",
       "https://github.com/octocat/Hello-World", "CheckSuite", "2014-11-08T06:12:09Z",
       std::nullopt},
  };
  EXPECT_EQ(result.value(), expected);
}

class DecodeGithubGood : public ::testing::TestWithParam<GoodDecode> {};

TEST_P(DecodeGithubGood, GivesItems) { test::expect_items(&decode_github, GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeGithubGood,
    ::testing::Values(
        GoodDecode{"EmptyArray", "[]", {}},
        GoodDecode{"WhitespaceAroundArray", " \r\n\t[ \n" + thread() + " ]\n\n", {item()}},
        GoodDecode{
            "UrlNull",
            "[" + thread(R"("1")", R"({"title":"Fix the build","url":null,"type":"Issue"})") + "]",
            {item("1", std::nullopt)}},
        GoodDecode{"UrlMissing",
                   "[" + thread(R"("1")", R"({"type":"Issue","title":"Fix the build"})") + "]",
                   {item("1", std::nullopt)}},
        GoodDecode{
            "UnreadFalseKept", "[" + thread(R"("1")", kSubject, kRepo, "false") + "]", {item()}},
        GoodDecode{"ExtraKeysEverywhere",
                   R"([{"reason":"mention","id":"1","extra":{"id":5,"subject":[1,{"x":null}]},)"
                   R"("subject":{"latest_comment_url":null,"title":"Fix the build",)"
                   R"("url":"https://api.github.com/repos/o/r/issues/1","type":"Issue","n":1.5e3},)"
                   R"("repository":{"id":-3,"owner":{"login":"o","html_url":7},"full_name":"o/r",)"
                   R"("html_url":"https://github.com/o/r","topics":[]},"unread":true,)"
                   R"("updated_at":"2024-05-02T09:14:07Z","last_read_at":null}])",
                   {item()}},
        GoodDecode{
            "DuplicateUnknownKeysAccepted",
            R"([{"reason":"a","reason":1,"id":"1","subject":{"title":"Fix the build",)"
            R"("url":"https://api.github.com/repos/o/r/issues/1","type":"Issue","x":1,"x":2},)"
            R"("repository":{"full_name":"o/r","html_url":"https://github.com/o/r","id":1,"id":2},)"
            R"("unread":true,"updated_at":"2024-05-02T09:14:07Z"}])",
            {item()}},
        // repo_url is the repository's page, not the subject's API address
        GoodDecode{
            "TextsTakenAsTheyStand",
            R"([{"id":" 0042 ","subject":{"title":"  Tab\there\n \u00e9\ud83d\ude00 \"q\" ",)"
            R"("url":"HTTPS://API.example/x?y=1#z","type":"issue"},"repository":{"full_name":"",)"
            R"("html_url":"https://github.com/O/R/"},"unread":true,"updated_at":"yesterday"}])",
            {{" 0042 ", "  Tab\there\n é😀 \"q\" ", "", "https://github.com/O/R/", "issue",
              "yesterday", "HTTPS://API.example/x?y=1#z"}}},
        GoodDecode{"OrderKept",
                   "[" + thread(R"("3")") + "," + thread(R"("1")") + "," + thread(R"("2")") + "]",
                   {item("3"), item("1"), item("2")}}),
    test::kCaseName);

// Rows whose body must fail as a whole, even when other elements in it are good.
class DecodeGithubBad : public ::testing::TestWithParam<BadDecode> {};

TEST_P(DecodeGithubBad, FailsWholeCall) { test::expect_refused(&decode_github, GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeGithubBad,
    ::testing::Values(
        BadDecode{"EmptyBody", "", test::kParserWords},
        BadDecode{"OnlyWhitespace", " \n ", test::kParserWords},
        BadDecode{"Object", R"({"message":"hi"})", "expected a JSON array, found an object"},
        BadDecode{"Null", "null", "expected a JSON array, found null"},
        BadDecode{"ElementNotObject", "[" + thread() + ",[]]", "element 1: expected an object"},
        BadDecode{"UnreadMissing", "[" + thread(R"("1")", kSubject, kRepo, nullptr) + "]",
                  R"(element 0: missing "unread")"},
        BadDecode{"UnreadNotBoolean", "[" + thread(R"("1")", kSubject, kRepo, "1") + "]",
                  R"("unread" must be a boolean)"},
        BadDecode{"IdNumber", "[" + thread("1") + "]",
                  R"("id" must be a string, found the number 1)"},
        BadDecode{"IdNull", "[" + thread("null") + "]", R"("id" must be a string, found null)"},
        BadDecode{"IdMissing", "[" + thread(nullptr) + "]", R"(missing "id")"},
        BadDecode{"UpdatedAtMissing",
                  "[" + thread(R"("1")", kSubject, kRepo, "true", nullptr) + "]",
                  R"(missing "updated_at")"},
        BadDecode{"SubjectNull", "[" + thread(R"("1")", "null") + "]",
                  R"("subject" must be an object, found null)"},
        BadDecode{"SubjectTitleMissing",
                  "[" + thread(R"("1")", R"({"url":null,"type":"Issue"})") + "]",
                  R"(missing "subject.title")"},
        BadDecode{"SubjectTypeNull",
                  "[" + thread(R"("1")", R"({"title":"t","url":null,"type":null})") + "]",
                  R"("subject.type" must be a string, found null)"},
        BadDecode{"SubjectUrlNumber",
                  "[" + thread(R"("1")", R"({"title":"t","url":5,"type":"Issue"})") + "]",
                  R"("subject.url" must be a string or null, found the number 5)"},
        BadDecode{"RepositoryHtmlUrlMissing",
                  "[" + thread(R"("1")", kSubject, R"({"full_name":"o/r"})") + "]",
                  R"(missing "repository.html_url")"},
        BadDecode{"RepositoryArray", "[" + thread(R"("1")", kSubject, "[]") + "]",
                  R"("repository" must be an object, found an array)"},
        BadDecode{"DuplicateKnownKey",
                  R"([{"id":"1","id":"2","subject":)" + std::string(kSubject) +
                      R"(,"repository":)" + kRepo + R"(,"unread":true,"updated_at":"t"}])",
                  R"("id" appears twice)"},
        BadDecode{"DuplicateKnownNestedKey",
                  "[" + thread(R"("1")", R"({"title":"a","type":"Issue","title":"a"})") + "]",
                  R"("subject.title" appears twice)"},
        BadDecode{
            "DuplicateOptionalKeyEvenIfNull",
            "[" + thread(R"("1")", R"({"title":"a","url":null,"type":"Issue","url":null})") + "]",
            R"("subject.url" appears twice)"},
        BadDecode{"OneBadElementAmongGood",
                  "[" + thread() + "," + thread() + "," + thread("2") + "," + thread() + "]",
                  "element 2:"},
        BadDecode{"TrailingText", "[]x", "syntax error"},
        BadDecode{"TwoDocuments", "[] []", "syntax error"},
        BadDecode{"Truncated", "[" + thread().substr(0, 30), "syntax error"},
        BadDecode{"InvalidUtf8InKnownValue",
                  "[" + thread(R"("1")", "{\"title\":\"caf\xE9\",\"type\":\"Issue\"}") + "]",
                  "invalid string"},
        BadDecode{"InvalidUtf8InUnknownValue", "[{\"note\":\"\xC3\x28\"}]", "invalid string"},
        BadDecode{"LoneSurrogateEscape", "[" + thread(R"("\ud800")") + "]", "surrogate"},
        BadDecode{"ByteOrderMark", "\xEF\xBB\xBF[]", "byte order mark"}),
    test::kCaseName);

}  // namespace
}  // namespace korvane
