#pragma once

#include "common/result.hpp"
#include "shell/app_config.hpp"

namespace korvane {

// The label of the one window and the id of the one tray icon.
inline constexpr const char* kMain = "main";

shell::Identity app_identity();
shell::WindowConfig main_window_config();

// Identity, the main window, the embedded page files and the default icon.
Result<shell::Config> make_config();

}  // namespace korvane
