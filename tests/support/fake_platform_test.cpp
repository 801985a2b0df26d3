// The fake platform server that the client, check and page tests rely on.
#include "support/fake_platform.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

namespace korvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// When the transfer fails, `code` tells why, `status` stays 0 if no response line came, and `body`
// and `headers` hold whatever arrived before the failure.
struct Answer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
};

// Serves both the body and the header callback, so `user` must point to a std::string. libcurl
// aborts the transfer with a write error if the returned count differs from the bytes offered.
std::size_t append(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// A plain libcurl request, independent of the code under test.
Answer request(const std::string& url, const std::string& ca_file,
               const std::vector<std::string>& headers = {}, const char* post_body = nullptr) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  curl_slist* list = nullptr;
  for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
  Answer answer;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  // Some tests call this from a std::async thread, where libcurl must not use signals for its
  // time-outs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Bounds the wait when the server holds a connection open without answering.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  // libcurl keeps only the pointer, so the list is freed after the transfer. A null list leaves
  // the default headers in place.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &append);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer.headers);
  // Setting this also turns the request into a POST. The length is taken with strlen, so a body
  // ends at its first NUL byte, and the bytes are not copied: they must outlive the transfer.
  if (post_body != nullptr) curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body);
  answer.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(list);
  return answer;
}

// Each test gets its own started server, so scripts and recorded requests do not carry over from
// one test to the next.
class FakePlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.start(); }
  Answer get(const std::string& target, const std::vector<std::string>& headers = {}) {
    return request(server_.url(target), server_.ca_file(), headers);
  }
  FakePlatform server_;
};

TEST_F(FakePlatformTest, AnswersAsScriptedInHeaderOrder) {
  // The lone byte E9 is not valid UTF-8, so the body comparison below would catch any re-encoding
  // on the way.
  Response response = Response::text(201, "caf\xE9", "text/plain; charset=latin1");
  response.headers.emplace_back("X-First", "1");
  response.headers.emplace_back("X-First", "2");
  server_.respond("/a", response);
  Answer answer = get("/a");
  ASSERT_EQ(answer.code, CURLE_OK);
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, "caf\xE9");
  // A substring match leaves room for other headers around this run, yet still pins the order and
  // shows that the repeated name is neither merged nor dropped.
  EXPECT_THAT(answer.headers, ::testing::HasSubstr("Content-Type: text/plain; charset=latin1\r\n"
                                                   "X-First: 1\r\nX-First: 2\r\n"));
}

TEST_F(FakePlatformTest, PathWithQueryMatchesOnlyThatTarget) {
  server_.respond("/todos", Response::text(200, "any query"));
  server_.respond("/todos?page=2", Response::text(200, "page two"));
  EXPECT_EQ(get("/todos?page=1").body, "any query");
  EXPECT_EQ(get("/todos").body, "any query");
  EXPECT_EQ(get("/todos?page=2").body, "page two");
  Answer unscripted = get("/other");
  EXPECT_EQ(unscripted.status, 404);
  EXPECT_EQ(unscripted.body, "no scripted response for /other");
}

TEST_F(FakePlatformTest, RecordsRequestsWithHeaderBytesInOrder) {
  server_.respond("/r", Response::text(200, "ok"));
  get("/r?x=1", {"X-Token:   spaced \t\xC3\xA9\xFF ", "Accept:"});
  request(server_.url("/post"), server_.ca_file(), {}, "payload\x01");
  auto requests = server_.requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/r?x=1");
  // Exactly two headers are expected because "Accept:" with no value makes libcurl leave out its
  // default one. The three spaces after "X-Token:" are dropped, but the trailing space, the tab
  // and the non-UTF-8 byte FF survive.
  EXPECT_THAT(requests[0].headers,
              ElementsAre(Pair("Host", "127.0.0.1:" + std::to_string(server_.port())),
                          Pair("X-Token", "spaced \t\xC3\xA9\xFF ")));
  // Lookup by name ignores case, and an absent header gives nullopt rather than an empty string.
  EXPECT_EQ(requests[0].header("x-token"), "spaced \t\xC3\xA9\xFF ");
  EXPECT_EQ(requests[0].header("Accept"), std::nullopt);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, "payload\x01");
}

TEST_F(FakePlatformTest, RequestsWaitsForThoseStillToCome) {
  server_.respond("/slow", Response::text(200, "ok"));
  auto later = std::async(std::launch::async, [&] { return get("/slow"); });
  // The other thread may not have connected yet, so this call has to block until the request is
  // recorded.
  auto requests = server_.requests(1);
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(later.get().status, 200);
  // Asking for more than will come returns what there is once the wait is over.
  EXPECT_EQ(server_.requests(5, std::chrono::milliseconds(100)).size(), 1u);
}

TEST_F(FakePlatformTest, ClearAndResetForget) {
  server_.respond("/x", Response::text(200, "ok"));
  get("/x");
  server_.clear_requests();
  EXPECT_TRUE(server_.requests().empty());
  // Clearing drops only the recorded requests: the script still answers 200. After reset() the
  // script is gone too, hence the 404 below.
  EXPECT_EQ(get("/x").status, 200);
  server_.reset();
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(get("/x").status, 404);
}

TEST_F(FakePlatformTest, StopEndsHeldConnections) {
  Response silent;
  silent.never_answer = true;
  server_.respond("/hold", silent);
  auto held = std::async(std::launch::async, [&] { return get("/hold"); });
  // Stopping before the request has arrived would test a refused connection instead of a held one.
  ASSERT_EQ(server_.requests(1).size(), 1u);
  server_.stop();
  EXPECT_FALSE(server_.running());
  EXPECT_NE(held.get().code, CURLE_OK);
}

TEST(FakePlatform, InstancesAreIndependentAndRestartable) {
  FakePlatform a;
  FakePlatform b;
  a.start();
  b.start();
  EXPECT_NE(a.port(), b.port());
  // The servers share one CA file, so a client that trusts it can talk to either.
  EXPECT_EQ(a.ca_file(), b.ca_file());
  a.respond("/only-a", Response::text(200, "a"));
  EXPECT_EQ(request(a.url("/only-a"), a.ca_file()).body, "a");
  EXPECT_EQ(request(b.url("/only-a"), b.ca_file()).status, 404);
  a.stop();
  a.start();
  // The earlier request to `/only-a` was recorded before the stop, so an empty list shows that a
  // restart begins with no records.
  EXPECT_TRUE(a.requests().empty());
}

TEST(FakePlatform, CertificateCoversLocalhostAndExtraNames) {
  FakePlatform server({.dns_names = {"api.github.com"}});
  server.start();
  server.respond("/n", Response::text(200, "ok"));
  // Connect to the local port under the extra name; the certificate must match it.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  // The HOST:PORT:ADDRESS entry replaces the DNS lookup, so nothing leaves the machine, while
  // libcurl still checks the certificate against the host name in the URL. The port here must
  // equal the URL's, or the entry is not used.
  std::string resolve = "api.github.com:" + std::to_string(server.port()) + ":127.0.0.1";
  curl_slist* hosts = curl_slist_append(nullptr, resolve.c_str());
  std::string body;
  std::string url = "https://api.github.com:" + std::to_string(server.port()) + "/n";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_RESOLVE, hosts);
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, server.ca_file().c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &append);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  EXPECT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
  curl_slist_free_all(hosts);
  EXPECT_EQ(body, "ok");
  // Adding extra names must not displace localhost from the certificate.
  EXPECT_EQ(
      request("https://localhost:" + std::to_string(server.port()) + "/n", server.ca_file()).body,
      "ok");
}

}  // namespace
}  // namespace korvane::test
