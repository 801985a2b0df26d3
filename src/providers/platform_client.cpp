#include "providers/platform_client.hpp"

#include "providers/body_text.hpp"
#include "providers/status_text.hpp"

namespace korvane {

Result<std::vector<NotificationItem>> fetch_items(std::string_view platform,
                                                  const Endpoint& endpoint,
                                                  std::span<const Header> headers, Decoder decode) {
  Result<HttpResponse> response = http_get(endpoint, headers);
  if (!response) return Error{response.error()};
  const HttpResponse& answer = response.value();
  if (answer.status < 200 || answer.status > 299) {
    // A body that broke off is not shown in part.
    std::string body =
        answer.body_error ? std::string() : decode_body_text(answer.body, answer.content_type);
    return Error{std::string(platform) + " API " + status_text(answer.status) + ": " + body};
  }
  if (answer.body_error) {
    return Error{"JSON parse error: the response body could not be read: " + *answer.body_error};
  }
  return decode(answer.body);
}

}  // namespace korvane
