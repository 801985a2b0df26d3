/*
 * Builds the tray icon with its menu and turns clicks on them into actions on the main window, a
 * check or an exit. create_tray registers the two handlers, which look the window up by label on
 * each event and do nothing to it when it is absent. Check Now starts a check and returns; the
 * page is refreshed later, from a task posted to the main thread.
 */
#include "lib/tray_menu.hpp"

#include "lib/app_state.hpp"
#include "lib/check_cycle.hpp"
#include "lib/config.hpp"
#include "shell/app.hpp"

namespace korvane {

namespace {

void show_and_focus(shell::Window& window) {
  // Focus is asked for even when showing failed; neither failure is reported.
  (void)window.show();
  (void)window.focus();
}

}  // namespace

// The first string of an entry is the id that on_tray_menu compares, so both must change together.
std::vector<shell::MenuEntry> tray_menu_entries() {
  return {
      {"check_now", "Check Now", ""},
      {"preferences", "Preferences…", "CommandOrControl+,"},
      shell::MenuEntry::separator(),
      {"quit", "Quit Korvane", "CommandOrControl+Q"},
  };
}

Result<void> create_tray(shell::App& app, const std::vector<std::string>& libraries) {
  const auto& icon = app.config().default_icon;
  if (!icon) return Error{"The configuration has no default window icon for the tray"};
  auto tray = shell::create_indicator_tray(app,
                                           {
                                               .id = kMain,
                                               .icon = *icon,
                                               .icon_theme = app.config().icon_theme,
                                               .tooltip = "Korvane",
                                               .menu = tray_menu_entries(),
                                               .on_menu = on_tray_menu,
                                               .on_icon = on_tray_icon,
                                           },
                                           libraries);
  if (!tray) return Error{tray.error()};
  // The app takes ownership of the tray here, once creation has succeeded.
  app.add_tray(std::move(tray).value());
  return {};
}

void on_tray_menu(shell::App& app, const std::string& item_id) {
  if (item_id == "check_now") {
    run_tray_check(app);
  } else if (item_id == "preferences") {
    if (auto* window = app.window(kMain)) show_and_focus(*window);
  } else if (item_id == "quit") {
    app.exit(0);
  }
}

void on_tray_icon(shell::App& app, const shell::TrayIconEvent& event) {
  using shell::TrayIconEvent;
  // A click reports its press and its release separately; acting on the left button's release
  // alone toggles the window once per click.
  if (event.kind != TrayIconEvent::Kind::Click || event.button != shell::MouseButton::Left ||
      event.state != shell::ButtonState::Up) {
    return;
  }
  auto* window = app.window(kMain);
  if (!window) return;
  auto visible = window->is_visible();
  // When visibility can't be read, the window is shown rather than hidden, so the click still
  // brings it up.
  if (visible && visible.value()) {
    (void)window->hide();
  } else {
    show_and_focus(*window);
  }
}

void run_tray_check(shell::App& app) {
  start_check(app, [&app](Result<std::uint32_t>) {
    // The check may end on the network thread, so the window is looked up and used only inside the
    // posted task. The refresh also follows a failed check, and `?.()` makes it a no-op while the
    // page has not defined the hook.
    app.post_to_main([&app] {
      if (auto* window = app.window(kMain)) (void)window->eval("window.refreshNotifications?.()");
    });
  });
}

}  // namespace korvane
