#include "lib/startup.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "lib/app_state.hpp"
#include "lib/commands.hpp"
#include "lib/config.hpp"
#include "lib/lifecycle.hpp"
#include "lib/settings.hpp"
#include "lib/tray_menu.hpp"
#include "shell/app.hpp"
#include "shell/process_tuning.hpp"
#include "shell/single_instance.hpp"

namespace korvane {

Result<void> setup(shell::App& app, const std::vector<std::string>& tray_libraries) {
  if (auto loaded = load_settings(app.state<AppState>(), app.data_dir()); !loaded) return loaded;
  if (auto tray = create_tray(app, tray_libraries); !tray) return tray;
  start_background_loop(app);
  return {};
}

int run_app(Result<shell::Config> config, const std::vector<std::string>& tray_libraries,
            shell::SingleInstance* instance) {
  shell::Builder builder;
  // No URL-opener facility is offered to the page: it opens links only through open_url.
  builder.manage(std::make_shared<AppState>());
  builder.commands(make_commands());
  builder.setup([&tray_libraries](shell::App& app) { return setup(app, tray_libraries); });
  if (!config) {
    std::fprintf(stderr, "Korvane: could not produce the application configuration: %s\n",
                 config.error().c_str());
    return 101;
  }
  auto app = builder.build(std::move(config).value());
  if (!app) {
    std::fprintf(stderr, "Korvane: failed to build the application: %s\n", app.error().c_str());
    return 1;
  }
  // Never destroyed: a check still waiting for the network when the loop ends may yet store its
  // answer, and must find the state, the command table and the rest where they were. The process
  // leaves without running destructors (see run()).
  shell::App* kept = app.value().release();
  // A later start in the session asks for the window, as Preferences… does.
  if (instance) instance->on_activate([kept] { on_tray_menu(*kept, "preferences"); });
  return kept->run(on_run_event);
}

void run() {
  // First of all: it sets variables that libraries read, which is safe only while no other
  // thread exists.
  shell::tune_process();
  // Before any thread exists: libcurl's global set-up is not thread-safe.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Before the settings are read or a check starts: a second start in the session only brings
  // the first one's window forward.
  auto instance = shell::SingleInstance::claim(app_identity().identifier);
  if (instance->role() == shell::SingleInstance::Role::Forwarded) {
    if (!instance->error().empty()) {
      std::fprintf(stderr, "Korvane: already running, but it did not answer: %s\n",
                   instance->error().c_str());
    }
    std::fflush(nullptr);
    std::_Exit(instance->error().empty() ? 0 : 1);
  }
  const int status = run_app(make_config(), shell::kIndicatorLibraries, instance.get());
  // Checks still waiting on the network are abandoned, not awaited: leave without running
  // destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace korvane
