/*
 * Carries one GET from request to decoded items or a single error text: fetch_items starts it, and
 * its callback passes the outcome to to_items, which calls the platform's decoder only for a
 * complete 2xx body.
 */
#include "providers/platform_client.hpp"

#include <string>

#include "providers/body_text.hpp"
#include "providers/status_text.hpp"

namespace korvane {

namespace {

Items to_items(std::string_view platform, Result<HttpResponse> response, Decoder decode) {
  // This is already a whole error text, so it passes on without the platform's name.
  if (!response) return Error{response.error()};
  const HttpResponse& answer = response.value();
  if (answer.status < 200 || answer.status > 299) {
    // A body that broke off is not shown in part.
    std::string body =
        answer.body_error ? std::string() : decode_body_text(answer.body, answer.content_type);
    return Error{std::string(platform) + " API " + status_text(answer.status) + ": " + body};
  }
  if (answer.body_error) {
    return json_parse_error("the response body could not be read: " + *answer.body_error);
  }
  return decode(answer.body);
}

}  // namespace

Error json_parse_error(std::string_view detail) {
  return Error{"JSON parse error: " + std::string(detail)};
}

void fetch_items(std::string_view platform, const Endpoint& endpoint,
                 std::span<const Header> headers, Decoder decode, ItemsDone done) {
  // The callback may run after this function has returned and holds platform as a view, so the
  // characters must outlive the call; both clients pass string literals.
  http_get(endpoint, headers,
           [platform, decode, done = std::move(done)](Result<HttpResponse> response) {
             done(to_items(platform, std::move(response), decode));
           });
}

}  // namespace korvane
