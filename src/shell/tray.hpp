#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "shell/app_config.hpp"

namespace korvane::shell {

class App;

struct MenuEntry {
  std::string id;  // empty for a separator
  std::string label;
  std::string accelerator;  // e.g. "CommandOrControl+Q"; empty for none
  bool enabled = true;

  static MenuEntry separator() { return {}; }
  bool is_separator() const { return id.empty(); }
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayConfig {
  std::string id;
  Icon icon;
  // The same picture in more sizes, preferred over `icon` when given.
  std::span<const ThemeIcon> icon_theme;
  std::string tooltip;
  std::vector<MenuEntry> menu;
  std::function<void(App&, const std::string& item_id)> on_menu;
  std::function<void(App&, const TrayIconEvent&)> on_icon;
};

// A tray icon registered with the application. Main thread only.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  virtual const std::string& tooltip() const = 0;
  // Also what a screen reader says for the icon.
  virtual Result<void> set_tooltip(const std::string& text) = 0;
  // Text beside the icon, for hosts that draw no tooltip; empty for none.
  virtual Result<void> set_label(const std::string& text) = 0;
};

// The appindicator libraries to try, in order.
extern const std::vector<std::string> kIndicatorLibraries;

// Creates a StatusNotifier tray icon through the appindicator library, loaded with dlopen from
// the first of `libraries` that loads.
Result<std::unique_ptr<TrayIcon>> create_indicator_tray(
    App& app, TrayConfig config, const std::vector<std::string>& libraries = kIndicatorLibraries);

}  // namespace korvane::shell
