#pragma once

#include <span>

#include "shell/app_config.hpp"

namespace korvane {

// The application icon at every size it is drawn in, and as a scalable picture.
std::span<const shell::ThemeIcon> icon_theme();

}  // namespace korvane
