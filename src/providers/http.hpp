#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"

namespace korvane {

// Where a platform client sends its one request. The application always uses the fixed public
// addresses; tests point the clients at a local server with its own certificate authority.
struct Endpoint {
  std::string url;      // full URL including path and query
  std::string ca_file;  // PEM bundle to trust; empty for the system store
  // Bounds of one call, redirects included. Tests shorten them; the application keeps these.
  std::chrono::milliseconds timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
};

struct Header {
  std::string name;
  std::string value;
};

struct HttpResponse {
  long status = 0;
  std::string content_type;  // the raw Content-Type value; empty when none
  std::string body;
  // Set when the body could not be read whole (connection lost, time-out, too large): the
  // description of that failure. `body` then holds what had arrived.
  std::optional<std::string> body_error;
};

// Largest body kept in memory; a longer one counts as unreadable.
inline constexpr std::size_t kMaxBodyBytes = 32 * 1024 * 1024;

// One GET of `endpoint.url` over HTTPS carrying the User-Agent and then `headers` in order, and
// no other header of libcurl's own beyond Host. Redirects are followed (at most 10) only to
// HTTPS addresses on the same host and port, so that the headers, which carry the token, never
// reach another host; any other redirect fails the call. A header value holding a control
// character other than tab, or made of blanks only, fails the call before anything is sent; an
// empty value is sent as an empty header.
// The error is the call's whole error text: "HTTP error: " and a description when no response
// was obtained, or libcurl's own description, without prefix, when it cannot set up the call.
// Starts the call and returns at once: `done` gets the outcome exactly once, on the network
// thread, or before this returns when nothing could be sent. Waiting for the answer occupies
// no thread, and any number of calls may be in flight.
using HttpDone = std::function<void(Result<HttpResponse>)>;
void http_get(const Endpoint& endpoint, std::span<const Header> headers, HttpDone done);

}  // namespace korvane
