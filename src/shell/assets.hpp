#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "shell/app_config.hpp"

namespace korvane::shell {

struct ServedAsset {
  std::string mime;
  std::string body;
};

// Answers a request path with a page file; the root and any unknown path get `index`.
Result<ServedAsset> serve_asset(std::span<const EmbeddedAsset> assets, std::string_view path,
                                std::string_view index = "/index.html");

Result<std::string> decompress(const EmbeddedAsset& asset);

}  // namespace korvane::shell
