#pragma once

#include <span>

#include "shell/app_config.hpp"

namespace korvane {

// The page files, Brotli-compressed at build time.
std::span<const shell::EmbeddedAsset> page_assets();

}  // namespace korvane
