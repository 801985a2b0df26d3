#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/sandbox.hpp"

namespace korvane::shell {

struct Identity {
  std::string product_name;
  std::string package_name;
  std::string version;
  std::string description;
  std::string identifier;  // reverse-domain; also names the data directory
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string page;  // path of the document among the assets, e.g. "/index.html"
  int width = 800;
  int height = 600;
  bool visible = true;
  bool resizable = true;
  bool decorated = true;
  bool skip_taskbar = false;
  // The page gets a new web process once it has had this many commands answered, when the
  // window is hidden and no command is pending; 0: never.
  unsigned renew_page_after = 0;
  // Once the window has stayed hidden this long, with no command pending and nothing unsaved in
  // the page, the page's web engine is let go until the window is shown again; 0: never.
  unsigned release_page_after_ms = 0;
  // What the view shows where the page has not painted yet (a CSS colour); empty: white.
  std::string background;
};

// Pixels as 8-bit RGBA, rows top to bottom.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// One picture of the application icon as a file of an icon theme: the folder of its size
// ("16x16", …, "scalable"), its file type ("png", "svg") and its bytes.
struct ThemeIcon {
  std::string_view size;
  std::string_view type;
  std::span<const std::uint8_t> bytes;
};

// One page file as embedded in the program: Brotli-compressed bytes plus the original size.
struct EmbeddedAsset {
  std::string_view path;
  std::string_view mime;
  std::span<const std::uint8_t> compressed;
  std::size_t original_size;
};

struct Config {
  Identity identity;
  std::vector<WindowConfig> windows;
  std::span<const EmbeddedAsset> assets;
  std::optional<Icon> default_icon;
  // The same icon in the sizes a tray host may ask for; empty for the default icon alone.
  std::span<const ThemeIcon> icon_theme;
  // Tests build an application without a display: no GTK, no windows, no sandbox probe.
  bool headless = false;
  // The programs that confine the page's web process; tests stand others in.
  SandboxTools sandbox = {};
};

}  // namespace korvane::shell
