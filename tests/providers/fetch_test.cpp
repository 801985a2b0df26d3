// The clients against a local HTTPS server: what they send, and what they make of each answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform_case.hpp"
#include "support/fake_platform.hpp"
#include "support/fixtures.hpp"

namespace korvane {
namespace {

using test::FakePlatform;
using test::kGithub;
using test::kGitlab;
using test::PlatformCase;
using test::Response;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

// Pins the addresses and time limits used outside the tests, which the local server's endpoints
// replace everywhere else in these tests.
TEST(ProductionEndpoints, FixedHostsWithSystemTrustAndBounds) {
  EXPECT_EQ(github_endpoint().url, "https://api.github.com/notifications");
  EXPECT_EQ(gitlab_endpoint().url, "https://gitlab.com/api/v4/todos?state=pending&per_page=20");
  // Taking the addresses works only because both functions return references; a version that
  // returned by value would not compile here.
  for (const Endpoint* endpoint : {&github_endpoint(), &gitlab_endpoint()}) {
    EXPECT_EQ(endpoint->ca_file, "");
    EXPECT_EQ(endpoint->timeout, std::chrono::seconds(30));
    EXPECT_EQ(endpoint->connect_timeout, std::chrono::seconds(10));
  }
}

// Runs each test once per platform. GoogleTest builds a new fixture object for every test, so each
// has its own server and the request counts below include nothing from a neighbour.
class Fetch : public ::testing::TestWithParam<PlatformCase> {
 protected:
  void SetUp() override { server_.start(); }

  const PlatformCase& platform() const { return GetParam(); }
  // Uses the same path as respond(), so the client's request meets the answer prepared for it. A
  // test has to call respond() before it fetches.
  Endpoint endpoint() const { return server_.endpoint(platform().path()); }
  void respond(const Response& response) { server_.respond(platform().path(), response); }

  FakePlatform server_;
};

// The token holds inner and trailing blanks to show that nothing is trimmed or re-encoded. It also
// starts with a blank, but only for a platform whose prefix comes before it in the header value.
TEST_P(Fetch, SendsOneGetWithExactlyThePlatformHeaders) {
  // Blanks, a tab and non-ASCII are carried exactly as given.
  const std::string token =
      std::string(platform().token_prefix).empty() ? "glpat-Zz9 \t é " : " ghp_Zz9 \t é ";
  respond(Response::json("[]"));
  ASSERT_TRUE(platform().fetch(token, endpoint()).ok());

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, platform().path());
  EXPECT_EQ(requests[0].body, "");
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  const std::string token_value = platform().token_prefix + token;
  // Building a std::string makes this compare the characters; two plain C strings would be
  // compared by address.
  if (platform().name == std::string("GitHub")) {
    EXPECT_THAT(requests[0].headers,
                ElementsAre(Pair("Host", host), Pair("User-Agent", "Korvane/0.1"),
                            Pair("Authorization", token_value),
                            Pair("Accept", "application/vnd.github+json")));
  } else {
    EXPECT_THAT(requests[0].headers,
                ElementsAre(Pair("Host", host), Pair("User-Agent", "Korvane/0.1"),
                            Pair("PRIVATE-TOKEN", token_value)));
  }
}

// An empty token still makes a request that carries the token header, so the platform answers
// with its own refusal; libcurl leaves out a header written with an empty value.
TEST_P(Fetch, EmptyTokenIsSentAsAnEmptyValue) {
  respond(Response::json("[]"));
  ASSERT_TRUE(platform().fetch("", endpoint()).ok());

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // With nothing after it, the prefix alone is the expected value, and for a platform without a
  // prefix the header is present but empty.
  EXPECT_EQ(requests[0].header(platform().token_header), std::string(platform().token_prefix));
}

TEST_P(Fetch, DecodesTheAnswer) {
  respond(Response::json(test::read_fixture(platform().fixture)));
  auto result = platform().fetch("t", endpoint());
  ASSERT_TRUE(result.ok()) << result.error();
  // Only the number of items is compared here, since the contents of each field are covered by the
  // decoder tests.
  EXPECT_EQ(result.value().size(), platform().fixture_items);
}

TEST_P(Fetch, DecodesAChunkedAnswer) {
  Response response = Response::json(test::read_fixture(platform().fixture));
  // A chunked answer announces no total length, so the client has to join the pieces itself; the
  // item count must match that of the plain answer.
  response.chunked = true;
  respond(response);
  auto result = platform().fetch("t", endpoint());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().size(), platform().fixture_items);
}

TEST_P(Fetch, EmptyArrayGivesNoItems) {
  respond(Response::json(" [ ]\n"));
  auto result = platform().fetch("t", endpoint());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result.value().empty());
}

INSTANTIATE_TEST_SUITE_P(Platforms, Fetch, ::testing::Values(kGithub, kGitlab),
                         [](const auto& info) { return test::platform_name(info.param); });

struct StatusCase {
  const char* name;
  Response response;
  std::string expected;  // the error text after "{platform} API "
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

// Declares a length that differs from the real body. "partial body" has 12 bytes, so with 100
// declared the answer ends 88 bytes early and the transfer counts as failed.
Response cut_short(Response response, std::size_t declared) {
  response.content_length = declared;
  return response;
}

// The counterpart of cut_short() for a body without a declared length: a chunked body is complete
// only once its closing chunk arrives, so leaving that out is the only sign of a cut.
Response unterminated(Response response) {
  response.chunked = true;
  response.unterminated = true;
  return response;
}

// Error bodies are quoted whole, line breaks included, after conversion to UTF-8. When the body
// breaks off, the part that did arrive is dropped and only the status remains, because the status
// was already known. The 304 row carries a redirect target and must still be reported as it is.
const StatusCase kStatusCases[] = {
    {"UnauthorizedJson",
     Response::json(R"({"message":"Bad credentials","documentation_url":"https://docs.example/x"})",
                    401),
     R"(401 Unauthorized: {"message":"Bad credentials","documentation_url":"https://docs.example/x"})"},
    {"NotFoundText", Response::text(404, "Not Found\n  spaces kept  \n"),
     "404 Not Found: Not Found\n  spaces kept  \n"},
    {"UnknownCode", Response::text(599, "odd"), "599 <unknown status code>: odd"},
    {"Latin1Body", Response::text(500, "caf\xE9 \xA3", "text/html; charset=ISO-8859-1"),
     "500 Internal Server Error: café £"},
    {"InvalidUtf8Replaced", Response::text(503, "busy\xFF", "text/plain"),
     "503 Service Unavailable: busy\uFFFD"},
    {"EmptyBody", Response::text(429, ""), "429 Too Many Requests: "},
    {"BodyCutShort", cut_short(Response::text(500, "partial body"), 100),
     "500 Internal Server Error: "},
    {"ChunkedBodyCutShort", unterminated(Response::text(502, "partial body")), "502 Bad Gateway: "},
    {"NotModifiedIsNotFollowed", Response::redirect(304, "/elsewhere"), "304 Not Modified: "},
};

class FetchStatus : public ::testing::TestWithParam<std::tuple<PlatformCase, StatusCase>> {
 protected:
  void SetUp() override { server_.start(); }
  FakePlatform server_;
};

TEST_P(FetchStatus, GivesPlatformApiError) {
  const auto& [platform, status] = GetParam();
  server_.respond(platform.path(), status.response);
  auto result = platform.fetch("t", server_.endpoint(platform.path()));
  ASSERT_FALSE(result.ok());
  // Compares the full text, so the blank after the colon counts even for an empty body, as in
  // "GitHub API 429 Too Many Requests: ".
  EXPECT_EQ(result.error(), std::string(platform.name) + " API " + status.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FetchStatus,
                         ::testing::Combine(::testing::Values(kGithub, kGitlab),
                                            ::testing::ValuesIn(kStatusCases)),
                         [](const auto& info) {
                           // Each row runs for both platforms, and GoogleTest requires unique
                           // names within a suite, so the row's name alone would clash.
                           return test::platform_name(std::get<0>(info.param)) +
                                  std::get<1>(info.param).name;
                         });

// An answer with a success status whose body cannot be turned into items.
struct UnusableCase {
  const char* name;
  Response response;
  const char* hint;
};

void PrintTo(const UnusableCase& c, std::ostream* out) { *out << c.name; }

// The NotUtf8 row declares ISO-8859-1, in which 0xE9 is a valid letter, and still fails: a success
// body is parsed as the bytes it came in, unlike an error body. The cut-short rows send "[]",
// which would parse as an empty list, so a failed transfer must be noticed before the text is
// trusted to mean "no notifications".
const UnusableCase kUnusableCases[] = {
    // An empty body's description is the JSON parser's own, worded differently by its versions.
    {"EmptyBody", Response::json(""), ""},
    {"NoContent", Response::text(204, "", "application/json"), ""},
    {"Object", Response::json(R"({"message":"hi"})"), "expected a JSON array, found an object"},
    {"OneBadElement", Response::json(R"([{"id":"1"}])"), "element 0:"},
    {"NotJson", Response::text(200, "<html>maintenance</html>", "text/html"), "syntax error"},
    {"NotUtf8", Response::text(200, "[\"\xE9\"]", "application/json; charset=ISO-8859-1"),
     "invalid string"},
    {"BodyCutShort", cut_short(Response::json("[]"), 50), "could not be read"},
    {"ChunkedBodyCutShort", unterminated(Response::json("[]")), "could not be read"},
};

class FetchUnusableSuccess
    : public ::testing::TestWithParam<std::tuple<PlatformCase, UnusableCase>> {
 protected:
  void SetUp() override { server_.start(); }
  FakePlatform server_;
};

TEST_P(FetchUnusableSuccess, GivesJsonParseError) {
  const auto& [platform, unusable] = GetParam();
  server_.respond(platform.path(), unusable.response);
  auto result = platform.fetch("t", server_.endpoint(platform.path()));
  ASSERT_FALSE(result.ok());
  // These errors carry no platform name or status, which sets them apart from the ones that
  // FetchStatus expects.
  EXPECT_THAT(result.error(), StartsWith("JSON parse error: "));
  EXPECT_THAT(result.error(), HasSubstr(unusable.hint));
  // Parser messages can quote the input, so the check makes sure that no line break from there
  // reaches the error text.
  EXPECT_EQ(result.error().find_first_of("\r\n"), std::string::npos) << result.error();
}

INSTANTIATE_TEST_SUITE_P(Cases, FetchUnusableSuccess,
                         ::testing::Combine(::testing::Values(kGithub, kGitlab),
                                            ::testing::ValuesIn(kUnusableCases)),
                         [](const auto& info) {
                           return test::platform_name(std::get<0>(info.param)) +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace korvane
