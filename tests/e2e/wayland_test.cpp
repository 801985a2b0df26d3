// The real program as a native Wayland client (GDK_BACKEND unset, no X display at all) on
// weston's headless compositor, seen through its tray item and weston's screenshots: the page is
// drawn in the window that Preferences… or a second start shows, at scale 1 and 2, and the
// window's app id is the desktop entry's id.
//
// weston's headless output has no seat, so keys are typed on sway's headless compositor instead,
// through the virtual keyboard protocol (wtype), with sway's own account of the focus.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/desktop.hpp"
#include "shell/gobject.hpp"
#include "support/subprocess.hpp"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kStartTimeout = 90s;
constexpr auto kShowTimeout = 20s;

// The program's path on PATH; empty when it is not installed.
std::string find(const char* program) {
  gchar* path = g_find_program_in_path(program);
  std::string found = path ? path : "";
  g_free(path);
  return found;
}

std::string read_all(const fs::path& file) {
  gchar* text = nullptr;
  if (!g_file_get_contents(file.c_str(), &text, nullptr, nullptr)) return "";
  std::string out = text;
  g_free(text);
  return out;
}

// A picture of the compositor's output, in buffer pixels.
class Picture {
 public:
  // Takes over the reference to `pixbuf`.
  explicit Picture(GdkPixbuf* pixbuf) : pixbuf_(pixbuf) {}

  int width() const { return gdk_pixbuf_get_width(pixbuf_.get()); }
  int height() const { return gdk_pixbuf_get_height(pixbuf_.get()); }
  std::uint32_t at(int x, int y) const {
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf_.get()) +
                      y * gdk_pixbuf_get_rowstride(pixbuf_.get()) +
                      x * gdk_pixbuf_get_n_channels(pixbuf_.get());
    return (p[0] << 16) | (p[1] << 8) | p[2];
  }

 private:
  shell::GObjectPtr<GdkPixbuf> pixbuf_;
};

struct Box {
  int left = 0, top = 0, right = -1, bottom = -1;  // inclusive
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
};

// Where `after` differs from `before`.
Box changed(const Picture& before, const Picture& after) {
  Box box{after.width(), after.height(), -1, -1};
  for (int y = 0; y < std::min(before.height(), after.height()); ++y) {
    for (int x = 0; x < std::min(before.width(), after.width()); ++x) {
      if (before.at(x, y) == after.at(x, y)) continue;
      box.left = std::min(box.left, x);
      box.top = std::min(box.top, y);
      box.right = std::max(box.right, x);
      box.bottom = std::max(box.bottom, y);
    }
  }
  return box;
}

// What the part of a window below its title bar holds: how many colours, and the share of its
// pixels that are not its commonest colour (a page's text, fields and buttons; none when blank).
struct Content {
  std::size_t colours = 0;
  double drawn_share = 0;
};

Content content_of(const Picture& picture, const Box& window) {
  std::map<std::uint32_t, int> counts;
  const int top = window.top + window.height() / 8;
  int total = 0;
  for (int y = top; y <= window.bottom; ++y) {
    for (int x = window.left; x <= window.right; ++x) {
      ++counts[picture.at(x, y)];
      ++total;
    }
  }
  int commonest = 0;
  for (const auto& [colour, count] : counts) commonest = std::max(commonest, count);
  return {counts.size(), total ? 1.0 - static_cast<double>(commonest) / total : 0.0};
}

// weston with its headless back end and the software renderer, on a socket in a runtime folder
// of its own, with screenshots allowed.
class Weston {
 public:
  explicit Weston(int scale) {
    weston_ = find("weston");
    screenshooter_ = find("weston-screenshooter");
    if (weston_.empty() || screenshooter_.empty()) {
      error_ = "weston is not installed (scripts/deps.sh installs it)";
      return;
    }
    fs::permissions(dir_.path(), fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(dir_ / "shots");
    // A plain desktop that stays the same between pictures: no panel, so no clock.
    g_file_set_contents((dir_ / "weston.ini").c_str(),
                        "[shell]\npanel-position=none\nbackground-color=0xff336699\n", -1, nullptr);
    test::Subprocess::Options options;
    options.argv = {weston_,
                    "--backend=headless-backend.so",
                    "--use-pixman",
                    "--debug",  // lets weston-screenshooter take pictures
                    "--idle-time=0",
                    "--config=" + (dir_ / "weston.ini").string(),
                    "--width=1024",  // logical pixels
                    "--height=768",
                    "--scale=" + std::to_string(scale),
                    std::string("--socket=") + kSocketName};
    options.env = {"XDG_RUNTIME_DIR=" + dir_.path().string()};
    options.stderr_path = (dir_ / "weston.log").string();
    options.merge_stdout = true;
    process_ = std::make_unique<test::Subprocess>(std::move(options));
    // Up once its shell has drawn the desktop: the first picture is the empty desktop.
    const bool up = spin_until(
        [&] {
          if (process_->wait(0ms)) return true;
          return fs::exists(socket()) && screenshot().has_value();
        },
        30s);
    if (!up || !fs::exists(socket()) || process_->wait(0ms)) {
      error_ = "weston could not start its headless compositor:\n" + log();
      process_.reset();
    }
  }

  // Its desktop once the shell has drawn it: two pictures in a row the same.
  std::optional<Picture> settled_desktop() const {
    std::optional<Picture> last;
    std::optional<Picture> settled;
    spin_until(
        [&] {
          auto now = screenshot();
          if (now && last && changed(*last, *now).width() < 1) settled = std::move(now);
          if (!settled) {
            last = std::move(now);
            spin_for(200ms);
          }
          return settled.has_value();
        },
        30s);
    return settled;
  }

  // Empty once the compositor runs.
  const std::string& error() const { return error_; }
  std::string socket() const { return (dir_ / kSocketName).string(); }
  std::string runtime_dir() const { return dir_.path().string(); }
  static constexpr const char* kSocketName = "wayland-korvane";
  std::string log() const { return read_all(dir_ / "weston.log"); }

  std::optional<Picture> screenshot() const {
    for (const auto& entry : fs::directory_iterator(dir_ / "shots")) fs::remove(entry.path());
    const auto run = test::run_program(
        {"/bin/sh", "-c", "cd \"$1\" && XDG_RUNTIME_DIR=\"$2\" WAYLAND_DISPLAY=\"$3\" exec \"$4\"",
         "sh", (dir_ / "shots").string(), dir_.path().string(), socket(), screenshooter_},
        20s);
    if (run.status != 0) return std::nullopt;
    for (const auto& entry : fs::directory_iterator(dir_ / "shots")) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(entry.path().c_str(), nullptr)) {
        return Picture(pixbuf);
      }
    }
    return std::nullopt;
  }

 private:
  test::TempDir dir_;
  std::string weston_;
  std::string screenshooter_;
  std::string error_;
  std::unique_ptr<test::Subprocess> process_;
};

// How the window is asked for: the tray menu's Preferences…, or starting the program again.
enum class Road { Preferences, SecondStart };

struct WaylandCase {
  int scale;
  Road road;
  // WAYLAND_DISPLAY is the socket's path rather than its name in the runtime folder.
  bool display_by_path = false;

  std::string name() const {
    return std::string(road == Road::Preferences ? "Preferences" : "SecondStart") + "AtScale" +
           std::to_string(scale) + (display_by_path ? "DisplayByPath" : "");
  }
  friend void PrintTo(const WaylandCase& c, std::ostream* os) { *os << c.name(); }
};

class OnWayland : public ::testing::TestWithParam<WaylandCase> {
 protected:
  std::unique_ptr<Korvane> start(const Weston& weston, bool protocol_log = false) {
    const std::string display = GetParam().display_by_path ? weston.socket() : Weston::kSocketName;
    Korvane::Options options;
    options.bus_address = bus_.address();
    options.x_display = false;
    // As in a session: the compositor's socket by name in the runtime folder the two share, which
    // is also where WebKit's sandbox finds it to hand on to the web process.
    options.unset_runtime_dir = true;
    options.environment = {"XDG_RUNTIME_DIR=" + weston.runtime_dir(), "WAYLAND_DISPLAY=" + display};
    // Every request the program makes of the compositor, on its standard error.
    if (protocol_log) options.environment.push_back("WAYLAND_DEBUG=client");
    return std::make_unique<Korvane>(options);
  }

  SessionBus bus_;
  Watcher watcher_{bus_.connection()};
};

TEST_P(OnWayland, TheWindowIsShownWithItsPageDrawnAndTheEntrysAppId) {
  const auto& param = GetParam();
  Weston weston(param.scale);
  if (!weston.error().empty()) GTEST_SKIP() << weston.error();
  const auto desktop = weston.settled_desktop();
  ASSERT_TRUE(desktop) << "no picture of the empty desktop\n" << weston.log();

  auto app = start(weston, /*protocol_log=*/true);
  auto registered = watcher_.wait_for_item(kStartTimeout);
  ASSERT_TRUE(registered) << "no tray item; the program said:\n" << app->stderr_text();
  TrayItemClient item(bus_.connection(), *registered);
  // Hidden at start: nothing of it on the screen.
  spin_for(1s);
  auto hidden = weston.screenshot();
  ASSERT_TRUE(hidden);
  EXPECT_LT(changed(*desktop, *hidden).width(), 1) << "something was shown at start";

  if (param.road == Road::Preferences) {
    ASSERT_TRUE(item.click("Preferences\u2026"));
  } else {
    auto second = start(weston);
    auto status = second->wait(30s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second->stderr_text();
  }

  // The window, drawn at the output's scale (420 × 540 logical pixels and a title bar), with the
  // page in it once the web process has drawn it.
  Box window;
  Content content;
  spin_until(
      [&] {
        auto now = weston.screenshot();
        if (!now) return false;
        window = changed(*desktop, *now);
        if (window.width() < 420 * param.scale || window.height() < 540 * param.scale) {
          spin_for(300ms);
          return false;
        }
        content = content_of(*now, window);
        if (content.colours < 20 || content.drawn_share < 0.01) {
          spin_for(300ms);
          return false;
        }
        return true;
      },
      kShowTimeout);
  EXPECT_GE(window.width(), 420 * param.scale) << app->stderr_text();
  EXPECT_LE(window.width(), 480 * param.scale);
  EXPECT_GE(window.height(), 540 * param.scale);
  EXPECT_GE(content.colours, 20u) << "the page was not drawn";
  EXPECT_GE(content.drawn_share, 0.01) << "the page was not drawn";

  EXPECT_THAT(app->stderr_text(), HasSubstr(".set_app_id(\"dev.korvane.korvane\")"));
  // WebKit hands the sandboxed web process the compositor only by its name in the runtime folder,
  // and ends the program when that fails: given a path, the page runs unconfined, and says so.
  if (param.display_by_path) {
    EXPECT_THAT(app->stderr_text(),
                HasSubstr("Korvane: the page runs without a sandbox: the Wayland display " +
                          weston.socket() + " is not a socket's name in " + weston.runtime_dir()));
  }
  EXPECT_TRUE(app->running());
  (void)item.click("Quit Korvane");
  auto status = app->wait(15s);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << (status ? "status " + std::to_string(*status) : "still running");
}

INSTANTIATE_TEST_SUITE_P(Roads, OnWayland,
                         ::testing::Values(WaylandCase{1, Road::Preferences},
                                           WaylandCase{2, Road::Preferences},
                                           WaylandCase{1, Road::SecondStart},
                                           WaylandCase{1, Road::Preferences, true}),
                         [](const auto& info) { return info.param.name(); });

// A Wayland session whose panel runs no StatusNotifier watcher, or that has no panel: no tray
// icon can be had there, and none is tried (a GtkStatusIcon cannot exist on Wayland, and GTK
// says so on stderr when one is made). The program runs on, and a second start shows its window.
TEST(OnWaylandWithoutAWatcher, NoIconIsTriedAndASecondStartShowsTheWindow) {
  Weston weston(1);
  if (!weston.error().empty()) GTEST_SKIP() << weston.error();
  const auto desktop = weston.settled_desktop();
  ASSERT_TRUE(desktop) << "no picture of the empty desktop\n" << weston.log();
  SessionBus bus;
  const auto start = [&] {
    Korvane::Options options;
    options.bus_address = bus.address();
    options.x_display = false;
    options.unset_runtime_dir = true;
    options.environment = {"XDG_RUNTIME_DIR=" + weston.runtime_dir(),
                           std::string("WAYLAND_DISPLAY=") + Weston::kSocketName};
    return std::make_unique<Korvane>(options);
  };
  auto app = start();
  // Well past the moment the indicator library, left to itself, falls back.
  spin_for(5s);
  ASSERT_TRUE(app->running()) << app->stderr_text();

  auto second = start();
  auto status = second->wait(30s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second->stderr_text();
  Box window;
  spin_until(
      [&] {
        auto now = weston.screenshot();
        if (now) window = changed(*desktop, *now);
        return window.width() >= 420;
      },
      kShowTimeout);
  EXPECT_GE(window.width(), 420) << "the second start did not show the window\n"
                                 << app->stderr_text();
  EXPECT_TRUE(app->running());
  // GDK's own complaints about the headless output's missing seat aside, nothing: a status icon
  // made on Wayland is a Gtk-CRITICAL.
  EXPECT_THAT(app->stderr_text(), Not(HasSubstr("Gtk-CRITICAL")));
  EXPECT_THAT(app->stderr_text(), Not(HasSubstr("StatusIcon")));
}

// sway with its headless back end, on a runtime folder of its own. sway refuses to run as root:
// as root, it runs as nobody, in a folder that nobody owns (root reaches its sockets all the
// same).
class Sway {
 public:
  explicit Sway(int scale) {
    sway_ = find("sway");
    swaymsg_ = find("swaymsg");
    wtype_ = find("wtype");
    if (sway_.empty() || swaymsg_.empty() || wtype_.empty()) {
      error_ = "sway or wtype is not installed (scripts/deps.sh installs them)";
      return;
    }
    fs::permissions(dir_.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                        fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
    fs::create_directory(runtime_dir());
    fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
    g_file_set_contents(
        (dir_ / "config").c_str(),
        ("output HEADLESS-1 resolution 1024x768 scale " + std::to_string(scale) + "\n").c_str(), -1,
        nullptr);
    fs::permissions(dir_ / "config",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read,
                    fs::perm_options::replace);
    test::Subprocess::Options options;
    if (getuid() == 0) {
      constexpr uid_t kNobody = 65534;
      if (chown(runtime_dir().c_str(), kNobody, kNobody) != 0) {
        error_ = "cannot hand the runtime folder to nobody";
        return;
      }
      options.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    options.argv.insert(options.argv.end(), {sway_, "--config", (dir_ / "config").string()});
    options.env = {"XDG_RUNTIME_DIR=" + runtime_dir(),
                   "WLR_BACKENDS=headless",
                   "WLR_LIBINPUT_NO_DEVICES=1",
                   "WLR_RENDERER=pixman",
                   "HOME=" + dir_.path().string(),
                   "WAYLAND_DISPLAY=",
                   "DISPLAY="};
    options.stderr_path = (dir_ / "sway.log").string();
    options.merge_stdout = true;
    process_ = std::make_unique<test::Subprocess>(std::move(options));
    const bool up = spin_until(
        [&] {
          if (process_->wait(0ms)) return true;
          find_sockets();
          return !socket_.empty() && !ipc_socket_.empty() && tree().has_value();
        },
        30s);
    if (!up || process_->wait(0ms)) {
      error_ = "sway could not start its headless compositor:\n" + log();
      process_.reset();
      return;
    }
    // A keyboard on the seat from the start, as on a desktop: a client takes the keyboard only
    // while the seat has one, and each typed key's own virtual keyboard comes and goes with it.
    test::Subprocess::Options keyboard;
    keyboard.argv = {wtype_, "-s", "3600000"};
    keyboard.env = {"XDG_RUNTIME_DIR=" + runtime_dir(), "WAYLAND_DISPLAY=" + socket_};
    keyboard_ = std::make_unique<test::Subprocess>(std::move(keyboard));
  }

  // Empty once the compositor runs.
  const std::string& error() const { return error_; }
  std::string runtime_dir() const { return (dir_ / "run").string(); }
  const std::string& socket_name() const { return socket_; }
  std::string log() const { return read_all(dir_ / "sway.log"); }

  // The program's window as sway sees it: absent when not mapped.
  struct View {
    bool focused = false;
    bool visible = false;
  };
  std::optional<View> view_of(const std::string& app_id) const {
    auto root = tree();
    if (!root) return std::nullopt;
    std::optional<View> found;
    std::vector<const nlohmann::json*> todo{&*root};
    while (!todo.empty()) {
      const nlohmann::json& node = *todo.back();
      todo.pop_back();
      if (node.value("app_id", nlohmann::json()).is_string() && node["app_id"] == app_id) {
        found = View{node.value("focused", false), node.value("visible", false)};
      }
      for (const char* children : {"nodes", "floating_nodes"}) {
        if (!node.contains(children)) continue;
        for (const auto& child : node[children]) todo.push_back(&child);
      }
    }
    return found;
  }

  // Types a key, with Ctrl held when asked, on a virtual keyboard: it reaches the focused window.
  bool type(const std::string& key, bool ctrl = false) const {
    std::vector<std::string> argv = {"/usr/bin/env", "XDG_RUNTIME_DIR=" + runtime_dir(),
                                     "WAYLAND_DISPLAY=" + socket_, wtype_};
    if (ctrl) argv.insert(argv.end(), {"-M", "ctrl"});
    argv.insert(argv.end(), {"-k", key});
    if (ctrl) argv.insert(argv.end(), {"-m", "ctrl"});
    return test::run_program(argv, 20s).status == 0;
  }

 private:
  void find_sockets() {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(runtime_dir(), error)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("wayland-") && !name.ends_with(".lock")) socket_ = name;
      if (name.starts_with("sway-ipc.")) ipc_socket_ = entry.path().string();
    }
  }
  std::optional<nlohmann::json> tree() const {
    if (ipc_socket_.empty()) return std::nullopt;
    const auto run = test::run_program(
        {"/usr/bin/env", "SWAYSOCK=" + ipc_socket_, swaymsg_, "-r", "-t", "get_tree"}, 20s);
    if (run.status != 0) return std::nullopt;
    auto parsed = nlohmann::json::parse(run.output, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }

  test::TempDir dir_;
  std::string sway_, swaymsg_, wtype_;
  std::string socket_, ipc_socket_;
  std::string error_;
  std::unique_ptr<test::Subprocess> process_;
  std::unique_ptr<test::Subprocess> keyboard_;
};

class OnSway : public ::testing::TestWithParam<int> {
 protected:
  std::unique_ptr<Korvane> start(const Sway& sway) {
    Korvane::Options options;
    options.bus_address = bus_.address();
    options.x_display = false;
    options.unset_runtime_dir = true;
    options.environment = {"XDG_RUNTIME_DIR=" + sway.runtime_dir(),
                           "WAYLAND_DISPLAY=" + sway.socket_name()};
    return std::make_unique<Korvane>(options);
  }

  SessionBus bus_;
  Watcher watcher_{bus_.connection()};
};

constexpr const char* kAppId = "dev.korvane.korvane";

// Shown by Preferences… or by a second start, the window has the keyboard (sway says it is the
// focused window), and Escape, Ctrl+W and Ctrl+Q typed into it do what they do on X.
TEST_P(OnSway, TheShownWindowHasTheKeyboardAndItsKeysWork) {
  Sway sway(GetParam());
  if (!sway.error().empty()) GTEST_SKIP() << sway.error();
  auto app = start(sway);
  auto registered = watcher_.wait_for_item(kStartTimeout);
  ASSERT_TRUE(registered) << "no tray item; the program said:\n" << app->stderr_text();
  TrayItemClient item(bus_.connection(), *registered);
  const auto shown_and_focused = [&] {
    return spin_until(
        [&] {
          auto view = sway.view_of(kAppId);
          return view && view->focused && view->visible;
        },
        kShowTimeout);
  };
  const auto gone = [&] { return spin_until([&] { return !sway.view_of(kAppId); }, kShowTimeout); };
  EXPECT_FALSE(sway.view_of(kAppId)) << "a window was shown at start";

  ASSERT_TRUE(item.click("Preferences\u2026"));
  ASSERT_TRUE(shown_and_focused()) << "not shown and focused after Preferences…\n" << sway.log();
  ASSERT_TRUE(sway.type("Escape"));
  EXPECT_TRUE(gone()) << "Escape did not hide the window";
  EXPECT_TRUE(app->running());

  auto second = start(sway);
  auto status = second->wait(30s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second->stderr_text();
  ASSERT_TRUE(shown_and_focused()) << "not shown and focused after a second start";
  ASSERT_TRUE(sway.type("w", /*ctrl=*/true));
  EXPECT_TRUE(gone()) << "Ctrl+W did not hide the window";
  EXPECT_TRUE(app->running());

  ASSERT_TRUE(item.click("Preferences\u2026"));
  ASSERT_TRUE(shown_and_focused());
  ASSERT_TRUE(sway.type("q", /*ctrl=*/true));
  status = app->wait(15s);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << (status ? "status " + std::to_string(*status) : "Ctrl+Q did not end the program");
}

INSTANTIATE_TEST_SUITE_P(Scales, OnSway, ::testing::Values(1, 2),
                         [](const auto& info) { return "AtScale" + std::to_string(info.param); });

}  // namespace
}  // namespace korvane::e2e
