#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"
#include "shell/tray.hpp"

namespace korvane {

namespace shell {
class App;
}

std::vector<shell::MenuEntry> tray_menu_entries();

// Creates tray icon "main" with the default icon, the tooltip "Korvane" and the menu.
Result<void> create_tray(shell::App& app,
                         const std::vector<std::string>& libraries = shell::kIndicatorLibraries);

// Main thread.
void on_tray_menu(shell::App& app, const std::string& item_id);
void on_tray_icon(shell::App& app, const shell::TrayIconEvent& event);

// The body of Check Now: a check when there is a token, then, once it has ended, the page's
// hook on the main thread.
void run_tray_check(shell::App& app);

}  // namespace korvane
