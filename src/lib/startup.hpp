#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"
#include "shell/app_config.hpp"
#include "shell/tray.hpp"

namespace korvane {

namespace shell {
class App;
class SingleInstance;
}  // namespace shell

// Assembles and runs the application; ends the process with the exit status.
[[noreturn]] void run();

// The same, returning the exit status instead of ending the process: 101 when the
// configuration could not be produced. Activations of `instance` show the window.
int run_app(Result<shell::Config> config,
            const std::vector<std::string>& tray_libraries = shell::kIndicatorLibraries,
            shell::SingleInstance* instance = nullptr);

// Loads the settings, creates the tray and starts the background loop.
Result<void> setup(shell::App& app,
                   const std::vector<std::string>& tray_libraries = shell::kIndicatorLibraries);

}  // namespace korvane
