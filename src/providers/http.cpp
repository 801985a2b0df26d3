#include "providers/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "common/ascii.hpp"
#include "providers/body_text.hpp"
#include "providers/network.hpp"

namespace korvane {

namespace {

constexpr const char* kUserAgent = "Korvane/0.1";
constexpr int kMaxRedirects = 10;
constexpr std::string_view kHttpError = "HTTP error: ";

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
  void operator()(char* text) const { curl_free(text); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, CurlDeleter>;
using UrlPtr = std::unique_ptr<CURLU, CurlDeleter>;
using CurlText = std::unique_ptr<char, CurlDeleter>;

// What the callbacks collect during one exchange (one hop of a redirect chain).
struct Exchange {
  long status = 0;            // of the last status line seen
  bool headers_done = false;  // a final (non-1xx) header block has ended
  bool body_too_large = false;
  std::string body;
};

// Header lines arrive one at a time, status line first and an empty line last, for each
// interim (1xx) and final response.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    exchange->headers_done = false;
    exchange->status = 0;
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        exchange->status = exchange->status * 10 + (line[i] - '0');
      }
    }
  } else if (line == "\r\n" || line == "\n") {
    exchange->headers_done = exchange->status >= 200;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  if (exchange->body.size() + n > kMaxBodyBytes) {
    exchange->body_too_large = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  exchange->body.append(data, n);
  return n;
}

// libcurl puts header values on the wire verbatim, so a CR or LF would end the header early and
// let the rest of the value pose as further headers.
bool is_header_safe(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

// libcurl leaves out a custom header whose value is empty ("Name: " sends nothing); "Name;" is
// its form for a header with an empty value.
std::string header_line(const Header& header) {
  return header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
}

// HTTP strips the blanks around a field value, and libcurl drops a header whose value is only
// blanks, so such a value would not arrive as given.
bool is_blank(std::string_view value) {
  return !value.empty() && value.find_first_not_of(" \t") == std::string_view::npos;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<Origin> origin_of(const std::string& url) {
  UrlPtr handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    CurlText owned(text);
    return std::string(text);
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{ascii_lower(*scheme), ascii_lower(*host), *port};
}

Error http_error(std::string_view description) {
  return Error{std::string(kHttpError) + one_line(description)};
}

// One call, from its first hop to its answer; shared with the network thread while a hop runs.
struct Transfer {
  HttpDone done;
  std::chrono::milliseconds timeout;
  std::chrono::milliseconds connect_timeout;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // set by the first hop
  Origin origin;
  std::string url;
  int redirects = 0;
  CurlPtr curl;
  SlistPtr header_list;
  char error_buffer[CURL_ERROR_SIZE] = {};
  Exchange exchange;
};

void send_hop(const std::shared_ptr<Transfer>& transfer);

void on_hop_finished(const std::shared_ptr<Transfer>& transfer, CURLcode rc) {
  Transfer& t = *transfer;
  CURL* h = t.curl.get();
  auto describe = [&] {
    if (t.exchange.body_too_large) {
      return "response body larger than " + std::to_string(kMaxBodyBytes / (1024 * 1024)) + " MiB";
    }
    std::string text = one_line(t.error_buffer);
    return text.empty() ? std::string(curl_easy_strerror(rc)) : text;
  };
  if (!t.exchange.headers_done) return t.done(http_error(describe()));

  char* location = nullptr;
  if (is_followed_redirect(t.exchange.status) &&
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    if (t.redirects == kMaxRedirects) {
      return t.done(
          http_error("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed"));
    }
    std::string target = location;
    std::optional<Origin> next = origin_of(target);
    if (!next) return t.done(http_error("redirect to a malformed URL"));
    if (next->scheme != "https") {
      return t.done(http_error("refused a redirect to a non-HTTPS address (" + next->scheme + ")"));
    }
    if (next->host != t.origin.host || next->port != t.origin.port) {
      return t.done(
          http_error("refused a redirect to another host (" + next->host + ":" + next->port + ")"));
    }
    ++t.redirects;
    t.url = std::move(target);
    return send_hop(transfer);
  }

  HttpResponse response;
  response.status = t.exchange.status;
  char* content_type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
      content_type != nullptr) {
    response.content_type = content_type;
  }
  response.body = std::move(t.exchange.body);
  if (rc != CURLE_OK) response.body_error = describe();
  t.done(std::move(response));
}

// Sends the request to `transfer->url` with what is left of the call's time.
void send_hop(const std::shared_ptr<Transfer>& transfer) {
  Transfer& t = *transfer;
  const auto now = std::chrono::steady_clock::now();
  // The call's time starts with its first hop, which gets all of it: a first hop that times out
  // is then reported over the whole bound, never a truncated millisecond under it.
  if (!t.deadline) t.deadline = now + t.timeout;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*t.deadline - now);
  if (left.count() <= 0) {
    return t.done(http_error("Operation timed out after " + std::to_string(t.timeout.count()) +
                             " milliseconds"));
  }
  CURL* h = t.curl.get();
  CURLcode setup = curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
  if (setup == CURLE_OK) setup = curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long{left.count()});
  if (setup == CURLE_OK) {
    setup = curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                             long{std::min(left, t.connect_timeout).count()});
  }
  if (setup != CURLE_OK) return t.done(Error{curl_easy_strerror(setup)});

  t.exchange = Exchange{};
  t.error_buffer[0] = '\0';
  net::start(h, [transfer](CURLcode rc) { on_hop_finished(transfer, rc); });
}

}  // namespace

void http_get(const Endpoint& endpoint, std::span<const Header> headers, HttpDone done) {
  auto transfer = std::make_shared<Transfer>();
  Transfer& t = *transfer;
  t.done = std::move(done);
  t.curl.reset(curl_easy_init());
  if (!t.curl) return t.done(Error{curl_easy_strerror(CURLE_FAILED_INIT)});
  CURL* h = t.curl.get();

  // libcurl adds "Accept: */*" unless told otherwise; an empty "Accept:" removes it.
  bool has_accept = std::any_of(headers.begin(), headers.end(), [](const Header& header) {
    return ascii_iequals(header.name, "accept");
  });
  auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(t.header_list.get(), line.c_str());
    if (grown == nullptr) return false;
    t.header_list.release();
    t.header_list.reset(grown);
    return true;
  };
  for (const Header& header : headers) {
    if (!append(header_line(header))) return t.done(Error{curl_easy_strerror(CURLE_OUT_OF_MEMORY)});
  }
  if (!has_accept && !append("Accept:")) {
    return t.done(Error{curl_easy_strerror(CURLE_OUT_OF_MEMORY)});
  }

  CURLcode setup = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (setup == CURLE_OK) setup = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, t.error_buffer);
  set(CURLOPT_USERAGENT, kUserAgent);
  set(CURLOPT_HTTPHEADER, t.header_list.get());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed below, where the host is checked
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &t.exchange);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &t.exchange);
  // Debian's libcurl is built with a CA directory as well as the bundle, and a CA directory
  // turns off libcurl's cache of the parsed store: every call would parse the whole bundle
  // again. The bundle alone holds the same certificates.
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  if (!endpoint.ca_file.empty()) set(CURLOPT_CAINFO, endpoint.ca_file.c_str());
  if (setup != CURLE_OK) return t.done(Error{curl_easy_strerror(setup)});

  for (const Header& header : headers) {
    if (!is_header_safe(header.value)) {
      return t.done(http_error("the value of header \"" + header.name +
                               "\" holds a control character and cannot be sent"));
    }
    if (is_blank(header.value)) {
      return t.done(http_error("the value of header \"" + header.name +
                               "\" is only blanks and cannot be sent"));
    }
  }

  std::optional<Origin> origin = origin_of(endpoint.url);
  if (!origin) return t.done(http_error("malformed URL"));
  t.origin = std::move(*origin);
  t.url = endpoint.url;
  t.timeout = endpoint.timeout;
  t.connect_timeout = endpoint.connect_timeout;
  send_hop(transfer);
}

}  // namespace korvane
