#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "shell/app_config.hpp"

namespace korvane::shell {

// Sent with every answer of the page's scheme. The page shows text that anyone on the platform
// can write, and one escaping slip would let such text run script with the bridge at hand: the
// policy allows only the page's own files and no request to any other place, so such a script
// could neither start from inline markup nor send the token away. Sent as a header rather than a
// <meta>, so that it covers every document the scheme serves, also one that forgets it, and
// frame-ancestors (ignored in a <meta>) counts. No report-uri: a violation is told to no one.
inline constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

struct ServedAsset {
  std::string mime;
  std::string body;
};

// Answers a request path with a page file; the root and any unknown path get `index`.
Result<ServedAsset> serve_asset(std::span<const EmbeddedAsset> assets, std::string_view path,
                                std::string_view index = "/index.html");

Result<std::string> decompress(const EmbeddedAsset& asset);

}  // namespace korvane::shell
