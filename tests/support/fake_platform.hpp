#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/http.hpp"

namespace korvane::test {

// One scripted answer of the fake platform.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;                                          // raw bytes
  std::chrono::milliseconds delay{0};                        // before the answer is sent
  bool never_answer = false;  // read the request, then hold the connection open unanswered
  // Content-Length to declare when it must differ from the body's size; the server then closes
  // the connection after the body, so a larger value leaves the body cut short.
  std::optional<std::size_t> content_length;
  bool chunked = false;       // send the body with chunked transfer coding
  bool unterminated = false;  // with `chunked`: no last chunk, the connection just closes

  static Response json(std::string body, int status = 200);  // application/json; charset=utf-8
  static Response text(int status, std::string body,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response redirect(int status, std::string location);
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  // Every header line as received, in order: the name as sent, the value's bytes without the
  // blanks after the colon and without the line break.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// A local HTTPS server standing in for GitHub or GitLab: answers each path with what the test
// scripted and records every request. Its certificate is signed by a throw-away authority made
// for this test process (`ca_file()`), valid for 127.0.0.1, ::1, localhost and any extra names.
//
//   FakePlatform server;
//   server.start();
//   server.respond("/notifications", Response::json("[]"));
//   auto items = fetch_github_waiting("token", server.endpoint("/notifications"));
//   auto seen = server.requests();
class FakePlatform {
 public:
  struct Options {
    std::vector<std::string> dns_names;  // more names for the certificate, e.g. "api.github.com"
    std::string host = "127.0.0.1";      // address to listen on
    std::uint16_t port = 0;              // 0: a free port
    // How long a kept connection may stay idle before the server closes it.
    std::chrono::seconds idle_timeout{60};
  };

  FakePlatform();
  explicit FakePlatform(Options options);
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // Generates the certificate and starts the server; throws std::runtime_error on failure.
  void start();
  // Ends the server; requests still held open are dropped. Also done by the destructor.
  void stop();
  bool running() const;

  std::uint16_t port() const { return port_; }
  std::string origin() const;                              // "https://127.0.0.1:<port>"
  std::string url(std::string_view path_and_query) const;  // origin() + path_and_query
  const std::string& ca_file() const;                      // PEM of the test authority
  const std::string& certificate_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }
  Endpoint endpoint(std::string_view path_and_query) const;  // url() trusting ca_file()

  // Scripts the answer for a path. With a query it matches only that exact target; without one
  // it matches the path whatever the query. Unscripted paths get 404 "no scripted response …".
  void respond(std::string_view path, const Response& response);

  // The requests received so far, oldest first (control requests are not recorded). Waits up to
  // `timeout` until at least `at_least` have arrived, then returns what there is.
  std::vector<RecordedRequest> requests(
      std::size_t at_least = 0,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000)) const;
  void clear_requests();
  void reset();  // forget requests and scripted answers

 private:
  std::string control(std::string_view method, std::string_view command,
                      const std::string& body) const;

  struct Process;
  Options options_;
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
  std::string cert_file_;
  std::string key_file_;
};

// The test authority's PEM file, generated once per test process.
const std::string& test_ca_file();

}  // namespace korvane::test
