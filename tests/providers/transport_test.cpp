// The clients when no usable response comes back, and where their token may travel.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <tuple>

#include "common/ascii.hpp"
#include "platform_case.hpp"
#include "support/fake_platform.hpp"

namespace korvane {
namespace {

using test::FakePlatform;
using test::kGithub;
using test::kGitlab;
using test::PlatformCase;
using test::Response;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A TCP port on 127.0.0.1 that is bound but not listening, so that connecting is refused; no
// other process can take it while the socket is held.
class RefusingPort {
 public:
  RefusingPort() {
    // SOCK_CLOEXEC keeps the descriptor out of programs started by this process, which would
    // otherwise hold the port after close.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The address was zeroed, so it asks for port 0 and the kernel picks a free one. getsockname
    // must come after bind, because it writes the chosen port back into address; the || chain
    // stops at the first step that fails.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot bind a local port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { close(fd_); }
  // A copy would close the same descriptor twice, perhaps after the number had been given to
  // another file.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class Transport : public ::testing::TestWithParam<PlatformCase> {
 protected:
  const PlatformCase& platform() const { return GetParam(); }
};

TEST_P(Transport, ConnectionRefused) {
  // Has to outlive the fetch, since the port is held just as long as this object exists.
  RefusingPort port;
  Endpoint endpoint{"https://127.0.0.1:" + std::to_string(port.port()) + platform().path(), ""};
  auto result = platform().fetch("t", endpoint);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), StartsWith("HTTP error: "));
  EXPECT_THAT(result.error(), HasSubstr("connect"));
}

TEST_P(Transport, UntrustedCertificate) {
  FakePlatform server;
  server.start();
  Endpoint endpoint = server.endpoint(platform().path());
  endpoint.ca_file = "";  // the system store does not know the test authority
  auto result = platform().fetch("t", endpoint);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), StartsWith("HTTP error: "));
  EXPECT_THAT(ascii_lower(result.error()), HasSubstr("certificate"));
  // The handshake fails before any HTTP is exchanged, so the server must have recorded no request
  // and thus no token.
  EXPECT_TRUE(server.requests().empty());
}

TEST_P(Transport, NameDoesNotResolve) {
  // The .invalid top-level domain is reserved and never resolves, so the test needs no outside
  // host.
  Endpoint endpoint{"https://korvane-test.invalid" + platform().path(), ""};
  // Limits the wait where the resolver is slow to answer.
  endpoint.timeout = std::chrono::seconds(5);
  auto result = platform().fetch("t", endpoint);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), StartsWith("HTTP error: "));
  EXPECT_THAT(ascii_lower(result.error()), HasSubstr("resolv"));
}

TEST_P(Transport, ServerThatNeverAnswersIsGivenUpOn) {
  FakePlatform server;
  server.start();
  Response silent;
  silent.never_answer = true;
  server.respond(platform().path(), silent);
  Endpoint endpoint = server.endpoint(platform().path());
  // Short enough to keep the test quick, yet long enough for the request to reach the local
  // server, which the last check relies on.
  endpoint.timeout = std::chrono::milliseconds(1500);
  auto result = platform().fetch("t", endpoint);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), StartsWith("HTTP error: "));
  EXPECT_THAT(ascii_lower(result.error()), HasSubstr("timed out"));
  // Exactly one request shows that the server was reached and that the client did not try again
  // after timing out.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_P(Transport, SlowAnswerWithinTheBoundIsTaken) {
  FakePlatform server;
  server.start();
  Response slow = Response::json("[]");
  // The delay is well above a normal local round trip, so a client that gave up too early would
  // fail here.
  slow.delay = std::chrono::milliseconds(300);
  server.respond(platform().path(), slow);
  auto result = platform().fetch("t", server.endpoint(platform().path()));
  EXPECT_TRUE(result.ok()) << result.error();
}

// GoogleTest allows just letters, digits and underscores in these names, which the platform names
// satisfy.
INSTANTIATE_TEST_SUITE_P(Platforms, Transport, ::testing::Values(kGithub, kGitlab),
                         [](const auto& info) { return test::platform_name(info.param); });

struct TokenCase {
  const char* name;
  std::string token;
};

void PrintTo(const TokenCase& c, std::ostream* out) { *out << c.name; }

// The token with a NUL is built with an explicit length of 7, because construction from a plain
// literal would stop at the NUL and leave the sendable token "abc".
const TokenCase kUnsendableTokens[] = {
    {"LineFeed", "abc\n"},
    {"CarriageReturn", "abc\rdef"},
    {"HeaderInjection", "abc\r\nX-Injected: yes"},
    {"Nul", std::string("abc\0def", 7)},
    {"Escape", "abc\x1b[0m"},
    {"Delete", "abc\x7f"},
};

class UnsendableToken : public ::testing::TestWithParam<std::tuple<PlatformCase, TokenCase>> {};

// The server is ready to answer with an empty list, so a token that did get through would make the
// fetch succeed. The failure therefore has to come from the client, before a request is recorded.
TEST_P(UnsendableToken, FailsBeforeAnythingIsSent) {
  const auto& [platform, token] = GetParam();
  FakePlatform server;
  server.start();
  server.respond(platform.path(), Response::json("[]"));
  auto result = platform.fetch(token.token, server.endpoint(platform.path()));
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), StartsWith("HTTP error: "));
  // The error stays on one line even where the token itself holds a line feed.
  EXPECT_EQ(result.error().find('\n'), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, UnsendableToken,
                         ::testing::Combine(::testing::Values(kGithub, kGitlab),
                                            ::testing::ValuesIn(kUnsendableTokens)),
                         [](const auto& info) {
                           // Joins both parts into names such as GitHubLineFeed, so each pair of
                           // platform and token gets a name of its own.
                           return test::platform_name(std::get<0>(info.param)) +
                                  std::get<1>(info.param).name;
                         });

// HTTP strips the blanks around a header value, so a GitLab token of blanks only cannot arrive as
// given. GitHub's value starts with its scheme word and is never blank.
TEST(BlankToken, RefusedForGitLabBeforeAnythingIsSentAndSentForGitHub) {
  FakePlatform server;
  server.start();
  server.respond(kGitlab.path(), Response::json("[]"));
  server.respond(kGithub.path(), Response::json("[]"));
  for (const std::string token : {" ", "\t", " \t  "}) {
    SCOPED_TRACE("token of " + std::to_string(token.size()) + " blanks");
    auto refused = kGitlab.fetch(token, server.endpoint(kGitlab.path()));
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error(), StartsWith("HTTP error: "));
    EXPECT_THAT(refused.error(), HasSubstr("PRIVATE-TOKEN"));
    // Holds on each pass because the GitHub request of the pass before is cleared at the end of
    // the loop.
    EXPECT_TRUE(server.requests().empty());

    EXPECT_TRUE(kGithub.fetch(token, server.endpoint(kGithub.path())).ok());
    auto sent = server.requests(1);
    ASSERT_EQ(sent.size(), 1u);
    // The token's blanks must still be there after the scheme word: for the token " " the recorded
    // value is "Bearer" followed by two spaces.
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + token);
    server.clear_requests();
  }
}

// Runs the redirect cases against a server that is created and started anew for each test. The
// token is fixed as "secret", so the expected header value is "Bearer secret" for GitHub and
// "secret" for GitLab.
class Redirect : public ::testing::TestWithParam<PlatformCase> {
 protected:
  void SetUp() override { server_.start(); }

  const PlatformCase& platform() const { return GetParam(); }
  std::string token_value() const { return std::string(platform().token_prefix) + "secret"; }
  auto fetch() { return platform().fetch("secret", server_.endpoint(platform().path())); }

  // Every request the server saw carried the token.
  void expect_token_on_each(const std::vector<test::RecordedRequest>& requests) {
    // An empty list would pass without checking anything, so assert the number of requests before
    // calling this.
    for (const auto& request : requests) {
      EXPECT_EQ(request.header(platform().token_header), token_value()) << request.target;
    }
  }

  FakePlatform server_;
};

TEST_P(Redirect, SameHostIsFollowedWithTheToken) {
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    // Drops what the previous status code left behind; otherwise the count of two requests below
    // would include earlier passes.
    server_.reset();
    server_.respond(platform().path(), Response::redirect(code, "/moved?page=1"));
    // Registered without the query, yet it answers "/moved?page=1"; the target check below shows
    // that the query was sent along.
    server_.respond("/moved", Response::json("[]"));
    auto result = fetch();
    ASSERT_TRUE(result.ok()) << result.error();
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/moved?page=1");
    EXPECT_EQ(requests[1].method, "GET");
    expect_token_on_each(requests);
  }
}

// The start path redirects to /hop1, and /hop1 to /hop9 each redirect to the next, which makes ten
// redirects. With the first request and the final answer from /hop10 that is 11 requests.
TEST_P(Redirect, TenHopsAreFollowedButNotEleven) {
  // The first hop is given as an absolute address and the later ones as bare paths, so both forms
  // of Location are followed.
  server_.respond(platform().path(), Response::redirect(302, server_.url("/hop1")));
  for (int i = 1; i < 10; ++i) {
    server_.respond("/hop" + std::to_string(i),
                    Response::redirect(302, "/hop" + std::to_string(i + 1)));
  }
  server_.respond("/hop10", Response::json("[]"));
  auto result = fetch();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(server_.requests().size(), 11u);

  server_.clear_requests();
  // Replaces the final answer with an eleventh redirect. The other hops stay as registered above.
  server_.respond("/hop10", Response::redirect(302, "/hop11"));
  server_.respond("/hop11", Response::json("[]"));
  result = fetch();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "HTTP error: Maximum (10) redirects followed");
  // Again 11 requests: the start and /hop1 to /hop10. /hop11 would have answered with success but
  // is not asked.
  EXPECT_EQ(server_.requests().size(), 11u);
}

// Both servers are local, so the port is what sets them apart. The other one would answer with a
// valid list, which means a followed redirect would show both as a success and as a recorded
// request.
TEST_P(Redirect, AnotherPortIsRefused) {
  FakePlatform other;
  other.start();
  other.respond("/stolen", Response::json("[]"));
  server_.respond(platform().path(), Response::redirect(302, other.url("/stolen")));
  auto result = fetch();
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), StartsWith("HTTP error: refused a redirect to another host"));
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_P(Redirect, AnotherHostNameOnTheSamePortIsRefused) {
  // "localhost" reaches the same server, so any request sent there would be recorded.
  server_.respond(
      platform().path(),
      Response::redirect(307, "https://localhost:" + std::to_string(server_.port()) + "/stolen"));
  // A valid answer waits there, so following the redirect would make the fetch succeed instead of
  // failing for some other reason.
  server_.respond("/stolen", Response::json("[]"));
  auto result = fetch();
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), StartsWith("HTTP error: refused a redirect to another host"));
  EXPECT_EQ(server_.requests().size(), 1u);
}

// Address and port are the same as the server's own, which leaves the scheme as the sole reason to
// refuse.
TEST_P(Redirect, PlainHttpIsRefused) {
  server_.respond(
      platform().path(),
      Response::redirect(301, "http://127.0.0.1:" + std::to_string(server_.port()) + "/insecure"));
  auto result = fetch();
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), StartsWith("HTTP error: refused a redirect to a non-HTTPS address"));
  EXPECT_EQ(server_.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Platforms, Redirect, ::testing::Values(kGithub, kGitlab),
                         [](const auto& info) { return test::platform_name(info.param); });

}  // namespace
}  // namespace korvane
