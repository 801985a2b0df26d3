#pragma once

#include <chrono>

#include "lib/check_cycle.hpp"

namespace korvane {

namespace shell {
class App;
struct RunEvent;
}  // namespace shell

struct LoopTiming {
  std::chrono::milliseconds initial_delay{2000};
  std::chrono::milliseconds interval{60000};
};

// Checks after the initial delay, then `interval` after each check has ended, forever.
void start_background_loop(shell::App& app, LoopTiming timing = {});

// A close request of the main window hides it instead.
void on_run_event(shell::App& app, const shell::RunEvent& event);

}  // namespace korvane
