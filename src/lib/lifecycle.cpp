#include "lib/lifecycle.hpp"

#include "lib/app_state.hpp"
#include "lib/config.hpp"
#include "shell/app.hpp"

namespace korvane {

namespace {

void loop_iteration(shell::App& app, LoopTiming timing, Fetcher fetch) {
  if (auto token = app.state<AppState>().token.get()) (void)fetch_and_store(app, *token, fetch);
  // The next wait starts only now, so the loop's checks never overlap.
  app.spawn_after(timing.interval, [&app, timing, fetch = std::move(fetch)]() mutable {
    loop_iteration(app, timing, std::move(fetch));
  });
}

}  // namespace

void start_background_loop(shell::App& app, LoopTiming timing, Fetcher fetch) {
  app.spawn_after(timing.initial_delay, [&app, timing, fetch = std::move(fetch)]() mutable {
    loop_iteration(app, timing, std::move(fetch));
  });
}

void on_run_event(shell::App& app, const shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::WindowCloseRequested || event.label != kMain) return;
  event.prevent_close();
  if (auto* window = app.window(kMain)) (void)window->hide();
}

}  // namespace korvane
