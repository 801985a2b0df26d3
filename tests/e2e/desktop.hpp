#pragma once

// What the whole-program tests need around the real `korvane` binary: a private session bus,
// a StatusNotifier watcher on it, a client for the item and its menu, a look at the X windows,
// the program itself in a private home, and a private network where the platforms' public
// names lead to a local server.
#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/status_notifier.hpp"
#include "support/main_loop.hpp"
#include "support/temp_dir.hpp"

struct _XDisplay;  // Xlib's Display

namespace korvane::e2e {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using test::spin_for;
using test::spin_until;

// Which authorities the CA bundle holds inside the private network.
enum class Authorities {
  test_only,        // a client trusts nothing but the fake platform
  system_and_test,  // the system's certificates stay in, so a client pays their real parsing cost
};

// Enters a private user, mount and network namespace: loopback up, /etc/hosts mapping
// api.github.com and gitlab.com to 127.0.0.1, the system CA bundle replaced by one holding the
// test authority. Must run before the process has a second thread. Returns why it could not.
std::optional<std::string> enter_private_network(Authorities authorities = Authorities::test_only);
// Empty when enter_private_network() succeeded.
const std::string& private_network_missing();

// A dbus-daemon of our own with a socket path in a temporary directory: it reaches into the
// private network, and no test sees another's names. Services are never activated on it.
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& address() const { return address_; }
  // Our own connection, made on first use (it starts GDBus's worker thread).
  GDBusConnection* connection();

 private:
  test::TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
  GDBusConnection* connection_ = nullptr;
};

// Top-level X windows of one process, read from the display the test runs on. While it exists
// the X server has a client, so it does not reset under a program that is starting.
class Windows {
 public:
  Windows();
  ~Windows();
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  bool ok() const { return display_ != nullptr; }

  struct Info {
    unsigned long id;
    std::string title;
    bool viewable;
  };
  std::vector<Info> of_process(pid_t pid) const;
  // Asks the window to close, as a window manager's close button does.
  void request_close(unsigned long window) const;
  // Moves the pointer to (x, y) inside the window and clicks the first button, through the X
  // server's test extension, as a user's mouse does. The window is moved to the top left corner
  // of the screen and raised first.
  void click(unsigned long window, int x, int y) const;
  // The window's WM_CLASS: instance name and class.
  std::pair<std::string, std::string> wm_class(unsigned long window) const;
  // Moves the window to the top left corner, raises it and puts the pointer in its middle:
  // without a window manager, the keyboard goes to the window under the pointer.
  void point_at(unsigned long window) const;
  // Moves the pointer to the bottom right corner of the screen, away from the top left corner
  // where a window without a position appears and from the middle where a centred one does.
  void park_pointer() const;
  // Presses or releases a key through the X server's test extension, as a keyboard does.
  void key(const char* keysym_name, bool down) const;

  // The windows of process `pid` embedded in another program's window: the icons it docked in
  // an XEmbed tray.
  std::vector<unsigned long> docked(pid_t pid) const;
  // Moves the pointer to (x, y) inside the window, where it is, as a user's mouse does.
  void hover(unsigned long window, int x, int y) const;
  // Presses and releases `button` at (x, y) inside the window, where it is.
  void press(unsigned long window, int x, int y, unsigned button) const;
  struct Geometry {
    int width = 0;
    int height = 0;
  };
  Geometry size(unsigned long window) const;
  // The shown override-redirect windows of process `pid` whose window type is `type`
  // ("_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_POPUP_MENU").
  std::vector<unsigned long> popups(pid_t pid, const char* type) const;

 private:
  ::_XDisplay* display_ = nullptr;
};

// trayer, a panel with an XEmbed system tray as i3bar, polybar and the dwm systray have, and
// no StatusNotifier host: it owns the screen's tray selection and embeds the icons that dock.
class XEmbedTray {
 public:
  XEmbedTray();
  ~XEmbedTray();
  XEmbedTray(const XEmbedTray&) = delete;
  XEmbedTray& operator=(const XEmbedTray&) = delete;

  // Why there is no tray (trayer is not installed, or it took no selection); empty when up.
  const std::string& missing() const { return missing_; }

 private:
  pid_t pid_ = -1;
  std::string missing_;
};

// The real program in a home of its own. Killed with every process it started when the test
// ends.
class Korvane {
 public:
  struct Options {
    std::optional<std::string> token;     // written to token.txt before start
    std::optional<std::string> provider;  // written to provider.txt
    std::string bus_address;
    bool unset_home = false;
    bool unset_runtime_dir = false;           // no XDG_RUNTIME_DIR, as on a desktop without one
    std::vector<std::string> command_prefix;  // e.g. a namespace tool to run it under
    // An xdg-open of our own first on the program's PATH, which records what it is handed
    // instead of starting a browser (see opened()).
    bool stand_in_opener = false;
    // The X display passes through unless the program is to find only a Wayland one.
    bool x_display = true;
    // NAME=VALUE, on top of the rest; each replaces a setting of the same name.
    std::vector<std::string> environment;
  };

  explicit Korvane(Options options);
  ~Korvane();
  Korvane(const Korvane&) = delete;
  Korvane& operator=(const Korvane&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path runtime_dir() const { return dir_ / "run"; }
  std::filesystem::path home_dir() const { return dir_ / "home"; }

  bool running();
  // The wait status once it ended within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  std::string stderr_text() const;
  // What the stand-in opener was handed so far, one entry per run.
  std::vector<std::string> opened() const;

 private:
  test::TempDir dir_;
  std::filesystem::path data_dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  Clock::time_point started_;
};

}  // namespace korvane::e2e
