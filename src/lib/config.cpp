#include "lib/config.hpp"

#include <algorithm>

#include "assets/default_icon.hpp"
#include "assets/icon_theme.hpp"
#include "assets/page_assets.hpp"
#include "korvane/identity.hpp"

namespace korvane {

shell::Identity app_identity() {
  return {
      .product_name = identity::kProductName,
      .package_name = identity::kPackageName,
      .version = identity::kVersion,
      .description = identity::kDescription,
      .identifier = identity::kAppId,
  };
}

shell::WindowConfig main_window_config() {
  return {
      .label = kMain,
      .title = identity::kProductName,
      .page = "/index.html",
      .width = 420,
      .height = 540,
      .visible = false,
      .resizable = true,
      .decorated = true,
      .skip_taskbar = false,
      // WebKit's web process keeps a few MiB per thousand refreshes of the list that no
      // setting makes it give back; a fresh one every 500 or so (each refresh is two commands)
      // keeps a tray application that runs for weeks at its first day's size.
      .renew_page_after = 1000,
      // Hidden this long, the window lets its web engine go (about 100 MiB of the tree) and
      // loads the page again when shown. Long enough that a window closed to look something up
      // and opened again soon after is still there at once, and that the engine is not started
      // and ended over and over by a user who comes back to it every minute or two; short
      // enough that a window looked at a few times a day leaves the engine gone for nearly all
      // of it.
      .release_page_after_ms = 3 * 60 * 1000,
      // The page's own background (styles.css): a frame shown before the page paints is not a
      // white flash in a dark window.
      .background = "#1a1b1e",
  };
}

Result<shell::Config> make_config() {
  shell::Config config{
      .identity = app_identity(),
      .windows = {main_window_config()},
      .assets = page_assets(),
      .default_icon = shell::Icon{32, 32, {default_icon_rgba().begin(), default_icon_rgba().end()}},
      .icon_theme = icon_theme(),
  };
  for (const char* path : {"/index.html", "/main.js", "/styles.css"}) {
    const bool present = std::any_of(config.assets.begin(), config.assets.end(),
                                     [&](const auto& asset) { return asset.path == path; });
    if (!present) return Error{std::string("the page file ") + path + " is missing"};
  }
  return config;
}

}  // namespace korvane
