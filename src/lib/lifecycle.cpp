/*
 * Keeps checks going through timers that re-arm themselves, and keeps the main window alive by
 * turning its close request into a hide.
 */
#include "lib/lifecycle.hpp"

#include "lib/app_state.hpp"
#include "lib/config.hpp"
#include "shell/app.hpp"

namespace korvane {

namespace {

void loop_iteration(shell::App& app, LoopTiming timing) {
  // The result is ignored, so a failed check or a missing token still schedules the next one. With
  // the defaults, a check lasting 5 s starts its successor 65 s after its own start.
  start_check(app, [&app, timing](Result<std::uint32_t>) {
    // The next wait starts only now, so the loop's checks never overlap.
    app.run_after(timing.interval, [&app, timing] { loop_iteration(app, timing); });
  });
}

}  // namespace

void start_background_loop(shell::App& app, LoopTiming timing) {
  app.run_after(timing.initial_delay, [&app, timing] { loop_iteration(app, timing); });
}

void on_run_event(shell::App& app, const shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::WindowCloseRequested || event.label != kMain) return;
  event.prevent_close();
  if (auto* window = app.window(kMain)) (void)window->hide();
}

}  // namespace korvane
