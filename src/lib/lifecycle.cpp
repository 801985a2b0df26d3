#include "lib/lifecycle.hpp"

#include "lib/app_state.hpp"
#include "lib/config.hpp"
#include "shell/app.hpp"

namespace korvane {

namespace {

void loop_iteration(shell::App& app, LoopTiming timing, Fetcher fetch) {
  start_check(app, fetch, [&app, timing, fetch](Result<std::uint32_t>) {
    // The next wait starts only now, so the loop's checks never overlap.
    app.run_after(timing.interval, [&app, timing, fetch] { loop_iteration(app, timing, fetch); });
  });
}

}  // namespace

void start_background_loop(shell::App& app, LoopTiming timing, Fetcher fetch) {
  app.run_after(timing.initial_delay,
                [&app, timing, fetch = std::move(fetch)] { loop_iteration(app, timing, fetch); });
}

void on_run_event(shell::App& app, const shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::WindowCloseRequested || event.label != kMain) return;
  event.prevent_close();
  if (auto* window = app.window(kMain)) (void)window->hide();
}

}  // namespace korvane
