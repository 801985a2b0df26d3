// The real program under a private session bus, seen the way a desktop panel sees it: through
// its StatusNotifier item and dbusmenu menu, its X windows and its exit status. Requests to the
// platforms' public names reach a local fake server inside a private network.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/desktop.hpp"
#include "shell/gobject.hpp"
#include "shell/sandbox.hpp"
#include "support/case_name.hpp"
#include "support/fake_platform.hpp"
#include "support/fixtures.hpp"
#include "support/subprocess.hpp"

namespace korvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Shortcut = std::vector<std::vector<std::string>>;

// Generous: the sanitizer build starts a web engine several times slower.
constexpr auto kStartTimeout = 90s;
constexpr auto kExitTimeout = 15s;
constexpr auto kCheckTimeout = 30s;
// A window shown or hidden on a menu click, on a loaded machine.
constexpr auto kShowTimeout = 30s;

const std::string kUnread3 = "Korvane \u2014 3 unread";

// Settings saved by an earlier run.
Korvane::Options saved(std::string token, std::optional<std::string> provider = std::nullopt) {
  Korvane::Options options;
  options.token = std::move(token);
  options.provider = std::move(provider);
  return options;
}

bool exited_with(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// The sizes of the pictures of the icon theme under `theme`, as decoded; "scalable" when the
// scalable one decodes.
std::vector<std::string> icon_sizes(const std::filesystem::path& theme) {
  std::vector<std::string> sizes;
  for (const char* size : {"16x16", "22x22", "24x24", "32x32", "48x48", "64x64", "128x128"}) {
    const auto file = theme / "hicolor" / size / "apps" / "dev.korvane.korvane.png";
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr)) {
      sizes.push_back(std::to_string(gdk_pixbuf_get_width(pixbuf)) + "x" +
                      std::to_string(gdk_pixbuf_get_height(pixbuf)));
      g_object_unref(pixbuf);
    }
  }
  const auto svg = theme / "hicolor/scalable/apps/dev.korvane.korvane.svg";
  if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(svg.c_str(), nullptr)) {
    sizes.push_back("scalable");
    g_object_unref(pixbuf);
  }
  return sizes;
}

const std::vector<std::string> kIconSizes = {"16x16", "22x22", "24x24",   "32x32",
                                             "48x48", "64x64", "128x128", "scalable"};

class WholeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(windows_.ok()) << "no X display: run the tests under xvfb-run";
  }

  // The platforms' names lead to a fresh local server on port 443.
  test::FakePlatform& platform() {
    if (!server_) {
      server_ = std::make_unique<test::FakePlatform>(test::FakePlatform::Options{
          .dns_names = {"api.github.com", "gitlab.com"}, .host = "127.0.0.1", .port = 443});
      server_->start();
    }
    return *server_;
  }

  std::unique_ptr<Korvane> start(Korvane::Options options = {}) {
    options.bus_address = bus_.address();
    return std::make_unique<Korvane>(std::move(options));
  }

  // The program with a saved GitHub token, on a platform that never answers a check.
  std::unique_ptr<Korvane> start_with_checks_held() {
    test::Response hang;
    hang.never_answer = true;
    platform().respond("/notifications", hang);
    return start(saved("ghp_saved"));
  }

  // The program's tray item, once it has registered.
  std::optional<TrayItemClient> item_of(Korvane& app) {
    auto item = watcher_.wait_for_item(kStartTimeout);
    if (!item) {
      ADD_FAILURE() << "no tray item registered; the program said:\n" << app.stderr_text();
      return std::nullopt;
    }
    return TrayItemClient(bus_.connection(), *item);
  }

  std::vector<Windows::Info> main_windows(Korvane& app) {
    std::vector<Windows::Info> titled;
    for (auto& w : windows_.of_process(app.pid())) {
      if (w.title == "Korvane") titled.push_back(w);
    }
    return titled;
  }

  bool main_window_viewable(Korvane& app) {
    auto titled = main_windows(app);
    return titled.size() == 1 && titled[0].viewable;
  }

  void quit_and_expect_zero(Korvane& app, const TrayItemClient& item) {
    // The program may be gone before it answers the click.
    (void)item.click("Quit Korvane");
    auto status = app.wait(kExitTimeout);
    EXPECT_TRUE(exited_with(status, 0))
        << (status ? "status " + std::to_string(*status) : "still running") << "\n"
        << app.stderr_text();
  }

  SessionBus bus_;
  Watcher watcher_{bus_.connection()};
  Windows windows_;
  std::unique_ptr<test::FakePlatform> server_;
};

class WholeProgramOnline : public WholeProgram {
 protected:
  void SetUp() override {
    WholeProgram::SetUp();
    if (!private_network_missing().empty()) {
      GTEST_SKIP() << "no private network for the fake platform (" << private_network_missing()
                   << "); these tests need unprivileged user namespaces (unshare)";
    }
  }
};

TEST_F(WholeProgramOnline, FirstRunShowsOnlyTheTrayAndAsksNothing) {
  platform().respond("/notifications",
                     test::Response::json(test::read_fixture("github/notifications.json")));
  auto app = start();
  auto item = item_of(*app);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->title(), "Korvane");
  // Nothing beside the icon until a check has counted something; a screen reader hears the
  // tooltip's text.
  EXPECT_EQ(item->text("XAyatanaLabel"), "");
  EXPECT_EQ(item->text("IconAccessibleDesc"), "Korvane");

  // The main window exists but has never been shown, so it has no X window yet.
  EXPECT_LE(main_windows(*app).size(), 1u);
  for (const auto& w : windows_.of_process(app->pid())) {
    EXPECT_FALSE(w.viewable) << "window \"" << w.title << "\" is shown";
  }

  // Past the loop's first look at the token, and a Check Now with no token.
  ASSERT_TRUE(item->click("Check Now"));
  spin_for(3s);
  EXPECT_TRUE(app->running()) << app->stderr_text();
  EXPECT_THAT(platform().requests(), IsEmpty());
  EXPECT_EQ(item->title(), "Korvane");
  EXPECT_EQ(item->text("XAyatanaLabel"), "");
  EXPECT_EQ(item->text("IconAccessibleDesc"), "Korvane");
  for (const auto& w : windows_.of_process(app->pid())) {
    EXPECT_FALSE(w.viewable) << "window \"" << w.title << "\" is shown";
  }
  for (const auto& registration : watcher_.items()) {
    EXPECT_EQ(registration.bus_name() + registration.object_path(),
              item->bus_name() + item->object_path())
        << "a second tray item";
  }

  quit_and_expect_zero(*app, *item);
}

TEST_F(WholeProgram, MenuReachesTheHostWithLabelsAndShortcuts) {
  auto app = start();
  auto item = item_of(*app);
  ASSERT_TRUE(item);

  auto menu = item->menu();
  ASSERT_EQ(menu.size(), 4u) << app->stderr_text();
  EXPECT_EQ(menu[0].label, "Check Now");
  EXPECT_THAT(menu[0].shortcut, IsEmpty());
  EXPECT_EQ(menu[1].label, "Preferences\u2026");
  EXPECT_EQ(menu[1].shortcut, (Shortcut{{"Control", "comma"}}));
  EXPECT_EQ(menu[2].type, "separator");
  EXPECT_EQ(menu[3].label, "Quit Korvane");
  EXPECT_EQ(menu[3].shortcut, (Shortcut{{"Control", "q"}}));
  for (const auto& node : menu) {
    EXPECT_TRUE(node.enabled) << node.label;
    EXPECT_TRUE(node.visible) << node.label;
  }

  // The image is handed over by name and a theme folder of its own in the runtime directory,
  // in every size a host may draw.
  const std::filesystem::path theme = item->text("IconThemePath").value_or("");
  EXPECT_EQ(item->text("IconName"), "dev.korvane.korvane");
  ASSERT_FALSE(theme.empty());
  EXPECT_EQ(theme.parent_path(), app->runtime_dir());
  struct stat info {};
  ASSERT_EQ(stat(theme.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(icon_sizes(theme), kIconSizes);

  quit_and_expect_zero(*app, *item);
}

TEST_F(WholeProgram, CloseHidesTheWindowAndTheProgramLivesOn) {
  auto app = start();
  auto item = item_of(*app);
  ASSERT_TRUE(item);

  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(item->click("Preferences\u2026"));
    ASSERT_TRUE(spin_until([&] { return main_window_viewable(*app); }, kShowTimeout))
        << "round " << round << ": Preferences… did not show the window";
    const auto shown = main_windows(*app).at(0).id;

    windows_.request_close(shown);
    ASSERT_TRUE(spin_until([&] { return !main_window_viewable(*app); }, kShowTimeout))
        << "round " << round << ": the close request did not hide the window";
    spin_for(500ms);
    ASSERT_TRUE(app->running()) << app->stderr_text();
    auto after = main_windows(*app);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].id, shown) << "the window was replaced instead of hidden";
    EXPECT_FALSE(after[0].viewable);
  }

  quit_and_expect_zero(*app, *item);
}

// The count reaches hosts that draw the tooltip (Title), hosts that draw only the label beside
// the icon, and screen readers (the icon's description), and each follows the next count.
// The desktop finds the window's entry, and so its name and icon, by the window's class (X11)
// or app id (Wayland, the same name in GTK): the entry's file name, or its StartupWMClass.
TEST_F(WholeProgram, TheWindowCarriesTheDesktopEntrysId) {
  const std::filesystem::path entry = KORVANE_DESKTOP_ENTRY;
  const std::string entry_id = entry.stem().string();
  std::string startup_class;
  std::istringstream lines(test::read_file(entry));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("StartupWMClass=", 0) == 0) startup_class = line.substr(15);
  }
  EXPECT_EQ(startup_class, entry_id);

  auto app = start();
  auto item = item_of(*app);
  ASSERT_TRUE(item);
  ASSERT_TRUE(item->click("Preferences\u2026"));
  ASSERT_TRUE(spin_until([&] { return main_window_viewable(*app); }, 10s)) << app->stderr_text();
  const auto [instance, window_class] = windows_.wm_class(main_windows(*app).at(0).id);
  EXPECT_EQ(instance, entry_id);
  EXPECT_EQ(window_class, entry_id);

  quit_and_expect_zero(*app, *item);
}

TEST_F(WholeProgramOnline, ASavedTokenIsCheckedAndTheCountBecomesTheTitleAndLabel) {
  platform().respond("/notifications",
                     test::Response::json(test::read_fixture("github/notifications.json")));
  auto app = start(saved("ghp_saved"));
  auto item = item_of(*app);
  ASSERT_TRUE(item);

  EXPECT_EQ(item->wait_for_title(kUnread3, kCheckTimeout), kUnread3) << app->stderr_text();
  EXPECT_EQ(item->wait_for_text("XAyatanaLabel", "3", 5s), "3");
  EXPECT_EQ(item->wait_for_text("IconAccessibleDesc", kUnread3, 5s), kUnread3);
  EXPECT_EQ(item->text("IconName"), "dev.korvane.korvane") << "the picture changed with the count";
  // Past the loop's first check (the page may have made one of its own on loading): the loop's
  // next one is a minute away.
  spin_for(4s);
  auto seen = platform().requests(1);
  ASSERT_GE(seen.size(), 1u);
  for (const auto& request : seen) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/notifications");
    EXPECT_EQ(request.header("Authorization"), "Bearer ghp_saved");
  }

  platform().respond("/notifications", test::Response::json("[]"));
  ASSERT_TRUE(item->click("Check Now"));
  EXPECT_EQ(item->wait_for_title("Korvane \u2014 all clear", kCheckTimeout),
            "Korvane \u2014 all clear");
  EXPECT_EQ(item->wait_for_text("XAyatanaLabel", "", 5s), "");
  EXPECT_EQ(item->wait_for_text("IconAccessibleDesc", "Korvane \u2014 all clear", 5s),
            "Korvane \u2014 all clear");
  EXPECT_GT(platform().requests(seen.size() + 1).size(), seen.size());

  quit_and_expect_zero(*app, *item);
}

TEST_F(WholeProgramOnline, ASavedGitLabSelectionAsksGitLab) {
  platform().respond("/api/v4/todos",
                     test::Response::json(test::read_fixture("gitlab/todos.json")));
  auto app = start(saved("glpat-saved", "gitlab"));
  auto item = item_of(*app);
  ASSERT_TRUE(item);

  EXPECT_EQ(item->wait_for_title(kUnread3, kCheckTimeout), kUnread3) << app->stderr_text();
  auto seen = platform().requests(1);
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v4/todos?state=pending&per_page=20");
  EXPECT_EQ(seen[0].header("PRIVATE-TOKEN"), "glpat-saved");

  quit_and_expect_zero(*app, *item);
}

// The to-do list as gitlab.com sends it, in the documented shape whose projects have no
// "web_url": the count reaches the tray, and a click on an entry hands the project's page on
// gitlab.com to the opener.
TEST_F(WholeProgramOnline, GitLabsOwnAnswerIsCountedAndAnEntryOpensTheProjectOnGitLab) {
  platform().respond("/api/v4/todos",
                     test::Response::json(test::read_fixture("gitlab/todos_documented.json")));
  auto options = saved("glpat-saved", "gitlab");
  options.stand_in_opener = true;
  auto app = start(std::move(options));
  auto item = item_of(*app);
  ASSERT_TRUE(item);

  const std::string unread2 = "Korvane \u2014 2 unread";
  ASSERT_EQ(item->wait_for_title(unread2, kCheckTimeout), unread2) << app->stderr_text();

  ASSERT_TRUE(item->click("Preferences\u2026"));
  ASSERT_TRUE(spin_until([&] { return main_window_viewable(*app); }, kShowTimeout))
      << "Preferences… did not show the window";
  const auto window = main_windows(*app).at(0).id;
  // The list's first entry lies below the panel's heading and count, at a height that depends on
  // the fonts: walk down the left of the panel until a click lands on an entry. Nothing else
  // there opens anything, and the page may still be drawing the list on the first pass.
  const auto deadline = Clock::now() + kCheckTimeout;
  while (app->opened().empty() && Clock::now() < deadline) {
    for (int y = 40; y <= 320 && app->opened().empty(); y += 10) {
      windows_.click(window, 120, y);
      spin_for(150ms);
    }
  }
  spin_for(1s);  // a later click may also have reached an entry

  const auto opened = app->opened();
  ASSERT_FALSE(opened.empty()) << "no click on the list reached the opener\n" << app->stderr_text();
  for (const auto& url : opened) EXPECT_EQ(url, "https://gitlab.com/gitlab-org/gitlab-foss");

  quit_and_expect_zero(*app, *item);
}

TEST_F(WholeProgramOnline, QuitEndsTheProgramWhileACheckHangs) {
  auto app = start_with_checks_held();
  auto item = item_of(*app);
  ASSERT_TRUE(item);
  ASSERT_EQ(platform().requests(1, kCheckTimeout).size(), 1u) << "the first check never started";

  quit_and_expect_zero(*app, *item);
}

// Quit while several checks wait on the network, and their connections end right after: the
// answers arriving while the program leaves find everything they touch still there (the
// sanitizer build reports any use after free on stderr).
TEST_F(WholeProgramOnline, QuitWhileChecksAreInFlightLeavesCleanly) {
  auto app = start_with_checks_held();
  auto item = item_of(*app);
  ASSERT_TRUE(item);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(item->click("Check Now"));
  ASSERT_GE(platform().requests(7, kCheckTimeout).size(), 7u)
      << "the checks never reached the platform";

  (void)item->click("Quit Korvane");
  platform().stop();
  auto status = app->wait(kExitTimeout);

  EXPECT_TRUE(exited_with(status, 0))
      << (status ? "status " + std::to_string(*status) : "still running") << "\n"
      << app->stderr_text();
  EXPECT_THAT(app->stderr_text(), ::testing::Not(HasSubstr("Sanitizer")));
  EXPECT_THAT(app->stderr_text(), ::testing::Not(HasSubstr("runtime error")));
}

TEST_F(WholeProgramOnline, ASecondStartShowsTheFirstOnesWindowAndLeaves) {
  platform().respond("/notifications",
                     test::Response::json(test::read_fixture("github/notifications.json")));
  auto first = start();
  auto item = item_of(*first);
  ASSERT_TRUE(item);
  ASSERT_FALSE(main_window_viewable(*first));

  // Its own saved token: had it started a loop, the server would hear from it 2 s later (the
  // requests are looked at below, after it has ended).
  auto second = start(saved("ghp_second"));
  auto status = second->wait(kExitTimeout);
  RecordProperty("second_start_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    Clock::now() - second->started())
                                    .count()));
  ASSERT_TRUE(exited_with(status, 0))
      << (status ? "status " + std::to_string(*status) : "still running") << "\n"
      << second->stderr_text();

  EXPECT_TRUE(spin_until([&] { return main_window_viewable(*first); }, kShowTimeout))
      << "the first one's window was not shown";
  spin_for(3s);
  EXPECT_TRUE(first->running()) << first->stderr_text();
  EXPECT_THAT(platform().requests(), IsEmpty());
  for (const auto& registration : watcher_.items()) {
    EXPECT_EQ(registration.sender, watcher_.items().front().sender) << "a second tray item";
  }
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(second->data_dir())) {
    files.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(files, ::testing::ElementsAre("token.txt"));
  EXPECT_EQ(test::read_file(second->data_dir() / "token.txt"), "ghp_second");

  // Once more with the window shown: it stays shown.
  auto third = start();
  EXPECT_TRUE(exited_with(third->wait(kExitTimeout), 0)) << third->stderr_text();
  spin_for(500ms);
  EXPECT_TRUE(main_window_viewable(*first));

  quit_and_expect_zero(*first, *item);
}

TEST_F(WholeProgram, WithoutASessionBusEveryStartRunsAsBefore) {
  Korvane::Options no_bus;
  no_bus.bus_address = "unix:path=/nonexistent/session-bus";
  auto first = std::make_unique<Korvane>(no_bus);
  auto second = std::make_unique<Korvane>(no_bus);
  spin_for(5s);
  EXPECT_TRUE(first->running()) << first->stderr_text();
  EXPECT_TRUE(second->running()) << second->stderr_text();
}

// A desktop whose panel offers no StatusNotifier watcher: the indicator library falls back to
// an XEmbed tray icon after a moment, and the program runs on (the sanitizer build catches the
// library reading past its list of icon folders, as it once did).
TEST_F(WholeProgram, WithoutAStatusNotifierWatcherItRunsOn) {
  SessionBus bare;
  Korvane::Options options;
  options.bus_address = bare.address();
  Korvane app(options);
  spin_for(6s);
  EXPECT_TRUE(app.running()) << app.stderr_text();
  EXPECT_THAT(app.stderr_text(), ::testing::Not(HasSubstr("Sanitizer")));
}

// A panel whose tray speaks only XEmbed (trayer here; i3bar, polybar and the dwm systray alike)
// and no StatusNotifier watcher on the bus: the program docks an icon of its own, with the count
// on hover, the window on a left click and the menu on a right one, and hands over to its
// StatusNotifier item while a watcher runs.
class InAnXEmbedTray : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(windows_.ok()) << "no X display: run the tests under xvfb-run";
    if (!private_network_missing().empty()) {
      GTEST_SKIP() << "no private network for the fake platform (" << private_network_missing()
                   << ")";
    }
    tray_ = std::make_unique<XEmbedTray>();
    if (!tray_->missing().empty()) GTEST_SKIP() << tray_->missing();
    server_ = std::make_unique<test::FakePlatform>(test::FakePlatform::Options{
        .dns_names = {"api.github.com", "gitlab.com"}, .host = "127.0.0.1", .port = 443});
    server_->start();
  }

  // The one icon the program docked, once it has, and no second one beside it.
  std::optional<unsigned long> docked_icon(Korvane& app) {
    std::vector<unsigned long> icons;
    spin_until(
        [&] {
          icons = windows_.docked(app.pid());
          return !icons.empty();
        },
        kStartTimeout);
    spin_for(1s);
    icons = windows_.docked(app.pid());
    EXPECT_EQ(icons.size(), 1u) << "icons docked: " << icons.size() << "\n" << app.stderr_text();
    if (icons.size() != 1) return std::nullopt;
    return icons.front();
  }

  // Hovers over the icon until its tooltip shows; the tooltip window's width, 0 when none
  // showed. The pointer leaves first, so that a tooltip shown before goes.
  int tooltip_width(Korvane& app, unsigned long icon) {
    windows_.hover(icon, -400, 400);
    spin_until([&] { return windows_.popups(app.pid(), kTooltip).empty(); }, 5s);
    const auto [width, height] = windows_.size(icon);
    std::vector<unsigned long> shown;
    // Moved by a pixel every few seconds, as a hand does: a pointer that came back while the
    // menu still held its grab gave the icon no motion, and GTK starts a tooltip only on motion
    // (each motion restarts its delay, so not more often).
    int moves = 0;
    const auto started = std::chrono::steady_clock::now();
    spin_until(
        [&] {
          const auto due = (std::chrono::steady_clock::now() - started) / 3s + 1;
          if (moves < due) windows_.hover(icon, width / 2 + moves++ % 2, height / 2);
          shown = windows_.popups(app.pid(), kTooltip);
          return !shown.empty();
        },
        kShowTimeout);
    if (shown.size() != 1) return 0;
    spin_for(300ms);  // sized to its text once shown
    return windows_.size(shown.front()).width;
  }

  // Right-clicks the icon and picks the menu entry in the menu's first or last row.
  bool pick_from_menu(Korvane& app, unsigned long icon, bool last_row) {
    const auto [width, height] = windows_.size(icon);
    windows_.press(icon, width / 2, height / 2, 3);
    std::vector<unsigned long> menus;
    if (!spin_until(
            [&] {
              menus = windows_.popups(app.pid(), kMenu);
              return menus.size() == 1;
            },
            kShowTimeout)) {
      return false;
    }
    spin_for(300ms);  // the menu takes its pointer grab once mapped
    const auto menu = windows_.size(menus.front());
    // Rows are about 26 pixels high below 4 pixels of padding.
    windows_.press(menus.front(), menu.width / 2, last_row ? menu.height - 14 : 14, 1);
    return spin_until([&] { return windows_.popups(app.pid(), kMenu).empty(); }, kShowTimeout);
  }

  static constexpr const char* kTooltip = "_NET_WM_WINDOW_TYPE_TOOLTIP";
  static constexpr const char* kMenu = "_NET_WM_WINDOW_TYPE_POPUP_MENU";

  SessionBus bus_;
  Windows windows_;
  std::unique_ptr<XEmbedTray> tray_;
  std::unique_ptr<test::FakePlatform> server_;
};

TEST_F(InAnXEmbedTray, TheIconShowsTheCountTheWindowAndTheMenuAndYieldsToAWatcher) {
  // The loop's first check never ends, so the tooltip reads "Korvane" until Check Now.
  test::Response hang;
  hang.never_answer = true;
  server_->respond("/notifications", hang);
  Korvane::Options options = saved("ghp_saved");
  options.bus_address = bus_.address();
  Korvane app(options);

  auto icon = docked_icon(app);
  ASSERT_TRUE(icon);
  const int plain = tooltip_width(app, *icon);
  ASSERT_GT(plain, 0) << "no tooltip on hover\n" << app.stderr_text();

  // The count comes with a check from the icon's own menu, and the tooltip says it: read here
  // as a tooltip sized for "Korvane — 3 unread" instead of "Korvane".
  server_->respond("/notifications",
                   test::Response::json(test::read_fixture("github/notifications.json")));
  ASSERT_TRUE(pick_from_menu(app, *icon, false)) << "no menu on a right click";
  int counted = 0;
  spin_until(
      [&] {
        counted = tooltip_width(app, *icon);
        return counted > plain * 3 / 2;
      },
      kCheckTimeout);
  EXPECT_GT(counted, plain * 3 / 2) << "the tooltip did not grow to the count's text";

  const auto window_shown = [&](bool shown) {
    auto titled = windows_.of_process(app.pid());
    return std::any_of(titled.begin(), titled.end(), [&](const Windows::Info& w) {
      return w.title == "Korvane" && w.viewable == shown;
    });
  };
  spin_for(1s);
  EXPECT_FALSE(window_shown(true)) << "the right click showed the window";

  // A left click shows the window, a second one hides it. A double click is a click and then a
  // double click, which does nothing: the window is shown once and stays.
  const auto [width, height] = windows_.size(*icon);
  struct Step {
    const char* what;
    int presses;
    bool shown;
  };
  for (const auto& step : {Step{"a left click", 1, true}, Step{"a second one", 1, false},
                           Step{"a double click", 2, true}, Step{"a click after it", 1, false}}) {
    spin_for(1s);  // apart from the last click, as a user's separate clicks are
    for (int i = 0; i < step.presses; ++i) windows_.press(*icon, width / 2, height / 2, 1);
    EXPECT_TRUE(spin_until([&] { return window_shown(step.shown); }, kShowTimeout))
        << step.what << " did not " << (step.shown ? "show" : "hide") << " the window";
    spin_for(1s);
    EXPECT_TRUE(window_shown(step.shown)) << "after " << step.what;
  }
  EXPECT_EQ(windows_.docked(app.pid()).size(), 1u);

  // A panel with a StatusNotifier host starts: the item takes over and our icon leaves the tray.
  auto watcher = std::make_unique<Watcher>(bus_.connection());
  auto item = watcher->wait_for_item(kStartTimeout);
  ASSERT_TRUE(item) << "no tray item registered with the watcher\n" << app.stderr_text();
  EXPECT_TRUE(spin_until([&] { return windows_.docked(app.pid()).empty(); }, kShowTimeout))
      << "the XEmbed icon stayed beside the StatusNotifier item";
  EXPECT_EQ(TrayItemClient(bus_.connection(), *item).wait_for_title(kUnread3, 10s), kUnread3);

  // It goes again: the icon comes back, once, with the count.
  watcher.reset();
  icon = docked_icon(app);
  ASSERT_TRUE(icon);
  EXPECT_GT(tooltip_width(app, *icon), plain * 3 / 2);

  ASSERT_TRUE(pick_from_menu(app, *icon, true));
  auto status = app.wait(kExitTimeout);
  EXPECT_TRUE(exited_with(status, 0))
      << (status ? "status " + std::to_string(*status) : "still running") << "\n"
      << app.stderr_text();
  EXPECT_THAT(app.stderr_text(), Not(HasSubstr("CRITICAL")));
}

// How the program ends: by its menu's Quit, or by the signal a session sends at logout.
class WithoutARuntimeDirectory : public WholeProgram,
                                 public ::testing::WithParamInterface<const char*> {};

TEST_P(WithoutARuntimeDirectory, TheIconFolderLastsOnlyAsLongAsTheProgram) {
  const bool by_signal = std::string(GetParam()) == "Sigterm";
  Korvane::Options options;
  options.unset_runtime_dir = true;
  auto app = start(options);
  auto item = item_of(*app);
  ASSERT_TRUE(item);
  const std::filesystem::path theme = item->text("IconThemePath").value_or("");
  ASSERT_FALSE(theme.empty());
  const std::filesystem::path tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  EXPECT_EQ(theme.parent_path(), tmp);
  EXPECT_EQ(icon_sizes(theme), kIconSizes);

  if (by_signal) {
    kill(app->pid(), SIGTERM);
    auto status = app->wait(kExitTimeout);
    ASSERT_TRUE(status) << "still running";
    // The signal's own end, as without the clean-up.
    EXPECT_EQ(*status, SIGTERM) << app->stderr_text();
  } else {
    quit_and_expect_zero(*app, *item);
  }
  EXPECT_FALSE(std::filesystem::exists(theme)) << theme;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(app->home_dir())) {
    ADD_FAILURE() << "left in the home directory: " << entry.path();
  }
  EXPECT_TRUE(std::filesystem::is_empty(app->runtime_dir()));
}

INSTANTIATE_TEST_SUITE_P(Ends, WithoutARuntimeDirectory, ::testing::Values("Quit", "Sigterm"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(WholeProgram, WithoutAHomeDirectoryItDoesNotStart) {
  // A user with no entry in the user database, and no HOME: nothing names a home directory.
  uid_t nobody = 54321;
  while (getpwuid(nobody) != nullptr) ++nobody;
  const std::vector<std::string> prefix = {"unshare", "--map-user=" + std::to_string(nobody),
                                           "--map-group=" + std::to_string(nobody)};
  std::vector<std::string> probe = prefix;
  probe.insert(probe.begin(), "/usr/bin/env");
  probe.push_back("true");
  if (auto tried = test::run_program(probe, 10s); tried.status != 0) {
    GTEST_SKIP() << "cannot run as a user without a passwd entry: " << tried.output;
  }

  Korvane::Options homeless;
  homeless.unset_home = true;
  homeless.command_prefix = prefix;
  auto app = start(std::move(homeless));
  auto status = app->wait(kStartTimeout);

  ASSERT_TRUE(status) << "the program started without a home directory";
  EXPECT_FALSE(exited_with(status, 0));
  EXPECT_THAT(app->stderr_text(), HasSubstr("home directory"));
  EXPECT_THAT(watcher_.items(), IsEmpty());
}

// The process that renders the page: a WebKitWebProcess among the program's descendants
// (inside the sandbox it is a grandchild, under bubblewrap).
std::optional<pid_t> web_process_of(pid_t app) {
  const auto parent_of = [](pid_t pid) -> pid_t {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid ...": comm may hold spaces, so read past the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
  };
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm;
    std::getline(std::ifstream(entry.path() / "comm"), comm);
    if (comm != "WebKitWebProces") continue;
    const pid_t pid = std::stoi(name);
    for (pid_t up = parent_of(pid); up > 1; up = parent_of(up)) {
      if (up == app) return pid;
    }
  }
  return std::nullopt;
}

// The program's web process, once it has started one.
std::optional<pid_t> started_web_process(const Korvane& app) {
  std::optional<pid_t> web;
  spin_until([&] { return (web = web_process_of(app.pid())).has_value(); }, kStartTimeout);
  return web;
}

std::string namespace_of(pid_t pid, const std::string& kind) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + kind, error);
}

// The namespaces bubblewrap gives the web process (the user namespace only when not root).
const std::vector<std::string> kSandboxNamespaces = {"pid", "net", "uts", "mnt"};

constexpr const char* kNoSandbox = "Korvane: the page runs without a sandbox: ";

// An ordinary user of a user namespace of its own, for a test run by root: bubblewrap run by
// root would leave the web process root's capabilities, so root's page runs unconfined.
const std::vector<std::string> kAsAUser = {"unshare", "--user", "--map-user=1000",
                                           "--map-group=1000", "--"};

TEST_F(WholeProgram, ThePageIsRenderedInsideBubblewrap) {
  shell::GStrvPtr environment(g_get_environ());
  auto why = shell::tools_unavailable({}, environment.get());
  if (!why) why = shell::session_unavailable({.session_bus = bus_.address().c_str()});
  if (why) {
    GTEST_SKIP() << "this machine cannot give the page a sandbox: " << *why;
  }
  Korvane::Options options;
  if (geteuid() == 0) options.command_prefix = kAsAUser;
  auto app = start(std::move(options));
  auto item = item_of(*app);
  ASSERT_TRUE(item);
  const std::optional<pid_t> web = started_web_process(*app);
  ASSERT_TRUE(web) << "no web process\n" << app->stderr_text();

  for (const auto& kind : kSandboxNamespaces) {
    const auto own = namespace_of(app->pid(), kind);
    ASSERT_FALSE(own.empty()) << kind;
    EXPECT_NE(namespace_of(*web, kind), own)
        << "the web process shares the " << kind << " namespace";
  }
  // Nor can it undo any of that.
  std::string capabilities;
  std::ifstream status("/proc/" + std::to_string(*web) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) == 0) capabilities = line;
  }
  EXPECT_EQ(capabilities, "CapEff:\t0000000000000000");
  EXPECT_THAT(app->stderr_text(), Not(HasSubstr("sandbox")));
  quit_and_expect_zero(*app, *item);
}

// Where the sandbox cannot be had the program starts all the same, renders the page unconfined
// and says so in one line.
struct NoSandboxCase {
  const char* name;
  std::vector<std::string> prefix;  // what the program runs under
  const char* why;                  // a part of the line's reason

  friend void PrintTo(const NoSandboxCase& c, std::ostream* os) { *os << c.name; }
};

// Runs the program in a private mount namespace where `over` is replaced by `with`.
std::vector<std::string> replacing(const std::string& over, const std::string& with) {
  return {"unshare", "--mount", "--",
          "sh",      "-c",      R"(mount --bind "$1" "$2" && shift 2 && exec "$@")",
          "sh",      with,      over};
}

// The whole lines the program printed as its own. The libraries under it print lines of their
// own beside them, worded as they choose (WebKitGTK 2.54's helper processes report the thread
// priorities they were refused as "Threading:err" lines, and each process writes to the same
// stderr): those are not the program's to count.
std::vector<std::string> own_lines(const std::string& said) {
  std::vector<std::string> own;
  std::size_t start = 0;
  for (std::size_t end; (end = said.find('\n', start)) != std::string::npos; start = end + 1) {
    if (said.compare(start, 8, "Korvane:") == 0) own.push_back(said.substr(start, end - start));
  }
  return own;
}

class WithoutASandbox : public WholeProgram, public ::testing::WithParamInterface<NoSandboxCase> {};

TEST_P(WithoutASandbox, ItStartsAndSaysSoInOneLine) {
  const auto& param = GetParam();
  Korvane::Options options;
  options.command_prefix = param.prefix;
  auto app = start(std::move(options));
  auto item = item_of(*app);
  ASSERT_TRUE(item);
  const std::optional<pid_t> web = started_web_process(*app);
  ASSERT_TRUE(web) << "no web process\n" << app->stderr_text();

  for (const auto& kind : kSandboxNamespaces) {
    EXPECT_EQ(namespace_of(*web, kind), namespace_of(app->pid(), kind)) << kind;
  }
  const std::string said = app->stderr_text();
  const auto own = own_lines(said);
  ASSERT_EQ(own.size(), 1u) << said;
  EXPECT_EQ(own[0].rfind(kNoSandbox, 0), 0u) << said;
  EXPECT_THAT(own[0], HasSubstr(param.why));
  quit_and_expect_zero(*app, *item);
}

const std::string kNotRunnable = [] {
  static const test::TempDir dir;
  const auto file = dir / "not-a-program";
  std::ofstream(file) << "";
  std::filesystem::permissions(file, std::filesystem::perms::owner_read,
                               std::filesystem::perm_options::replace);
  return file.string();
}();

INSTANTIATE_TEST_SUITE_P(
    Cases, WithoutASandbox,
    ::testing::Values(
        NoSandboxCase{"BubblewrapFails", replacing("/usr/bin/bwrap", "/bin/false"),
                      "exited with code 1"},
        NoSandboxCase{"NoBubblewrap", replacing("/usr/bin/bwrap", kNotRunnable),
                      "/usr/bin/bwrap: Permission denied"},
        NoSandboxCase{"NoDBusProxy", replacing("/usr/bin/xdg-dbus-proxy", kNotRunnable),
                      "/usr/bin/xdg-dbus-proxy: Permission denied"},
        // A user, not root, on a kernel that gives them no user namespace: bubblewrap
        // cannot build the sandbox without one. The program runs as an ordinary user
        // of a namespace whose limit of further user namespaces is 0.
        NoSandboxCase{"NoUserNamespaces",
                      {"unshare", "--user", "--map-user=1000", "--map-group=1000", "--keep-caps",
                       "--", "sh", "-c",
                       "echo 0 > /proc/sys/user/max_user_namespaces && "
                       R"(exec setpriv --inh-caps=-all --ambient-caps=-all -- "$@")",
                       "sh"},
                      "bwrap: Creating new namespace failed"},
        // Root of a user namespace of its own when the test is not run by root.
        NoSandboxCase{"AsRoot",
                      geteuid() == 0 ? std::vector<std::string>{}
                                     : std::vector<std::string>{"unshare", "--map-root-user", "--"},
                      "run as root, bubblewrap would leave the web process root's "
                      "capabilities"}),
    test::kCaseName);

// The real pace of the loop: its first check about 2 s after start, the next one a minute after
// the first has ended. Every answer takes 10 s, so a minute counted from the start of a check
// would show. The page makes one check of its own when it loads with a saved token, so the
// first seconds may hold two requests. Loose bounds: this is about the schedule, not speed.
TEST_F(WholeProgramOnline, LoopChecksAfterTwoSecondsThenAMinuteAfterTheCheckEnded) {
  constexpr auto kAnswerTime = 10s;
  test::Response slow = test::Response::json("[]");
  slow.delay = kAnswerTime;
  platform().respond("/notifications", slow);
  auto app = start(saved("ghp_saved"));

  const auto since_start = [&](Clock::time_point t) {
    return std::chrono::duration<double>(t - app->started()).count();
  };
  std::vector<Clock::time_point> arrivals;
  const auto deadline = app->started() + 150s;
  while (Clock::now() < deadline) {
    if (platform().requests(arrivals.size() + 1, 1s).size() > arrivals.size()) {
      arrivals.push_back(Clock::now());
      if (since_start(arrivals.back()) > 30) break;
    }
  }
  std::vector<Clock::time_point> early;
  for (auto t : arrivals) {
    if (since_start(t) <= 30) early.push_back(t);
  }
  ASSERT_FALSE(early.empty()) << "no check in the first 30 s\n" << app->stderr_text();
  ASSERT_GT(arrivals.size(), early.size()) << "no second check of the loop\n" << app->stderr_text();
  EXPECT_LE(early.size(), 2u) << "more checks than the loop's first and the page's own";

  const double first = since_start(early.back());
  const double between = std::chrono::duration<double>(arrivals.back() - early.back()).count();
  RecordProperty("seconds_to_first_check", std::to_string(first));
  RecordProperty("seconds_between_checks", std::to_string(between));
  EXPECT_GE(first, 1.5);
  EXPECT_GE(between, 63.0) << "the minute must count from the end of the 10 s check";
  EXPECT_LE(between, 100.0);

  auto item = item_of(*app);
  ASSERT_TRUE(item);
  quit_and_expect_zero(*app, *item);
}

}  // namespace
}  // namespace korvane::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // While the process still has a single thread: a process with threads cannot enter a user
  // namespace.
  if (!GTEST_FLAG_GET(list_tests)) korvane::e2e::enter_private_network();
  return RUN_ALL_TESTS();
}
