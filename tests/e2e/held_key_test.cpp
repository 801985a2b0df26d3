// The real program on an X display without a window manager, where the keyboard goes to the
// window under the pointer and a held key repeats into whichever window is there: however its
// window was hidden, Preferences… and a second start show it, and it stays shown.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <memory>
#include <string>

#include "e2e/desktop.hpp"

namespace korvane::e2e {
namespace {

constexpr auto kStartTimeout = 90s;
constexpr auto kShowTimeout = 10s;
// Longer than the server's auto-repeat delay, over which a held key repeats many times.
constexpr auto kStaysShown = 2s;

class HeldKey : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(windows_.ok()) << "no X display: run the tests under xvfb-run";
  }
  void TearDown() override { windows_.key("Escape", false); }

  std::unique_ptr<Korvane> start() {
    Korvane::Options options;
    options.bus_address = bus_.address();
    return std::make_unique<Korvane>(options);
  }

  std::optional<Windows::Info> main_window(Korvane& app) {
    for (auto& w : windows_.of_process(app.pid())) {
      if (w.title == "Korvane") return w;
    }
    return std::nullopt;
  }
  bool viewable(Korvane& app) {
    auto w = main_window(app);
    return w && w->viewable;
  }
  // Shown now, and still shown a while later.
  ::testing::AssertionResult shown_and_stays(Korvane& app) {
    if (!spin_until([&] { return viewable(app); }, kShowTimeout)) {
      return ::testing::AssertionFailure() << "the window was not shown";
    }
    spin_for(kStaysShown);
    if (!viewable(app)) return ::testing::AssertionFailure() << "the window was hidden again";
    return ::testing::AssertionSuccess();
  }
  // Escape goes down over the window, which hides, and is left down (as an automation tool that
  // sends the release to the window after it hid leaves it).
  ::testing::AssertionResult hide_with_escape_held(Korvane& app) {
    windows_.point_at(main_window(app)->id);
    windows_.key("Escape", true);
    if (!spin_until([&] { return !viewable(app); }, kShowTimeout)) {
      return ::testing::AssertionFailure() << "Escape did not hide the window";
    }
    return ::testing::AssertionSuccess();
  }

  SessionBus bus_;
  Watcher watcher_{bus_.connection()};
  Windows windows_;
};

TEST_F(HeldKey, AWindowHiddenByAnEscapeStillHeldIsShownAgainAndStays) {
  auto app = start();
  auto registered = watcher_.wait_for_item(kStartTimeout);
  ASSERT_TRUE(registered) << app->stderr_text();
  TrayItemClient item(bus_.connection(), *registered);

  ASSERT_TRUE(item.click("Preferences\u2026"));
  ASSERT_TRUE(shown_and_stays(*app));
  ASSERT_TRUE(hide_with_escape_held(*app));
  spin_for(1s);  // the key repeats all this while

  ASSERT_TRUE(item.click("Preferences\u2026"));
  EXPECT_TRUE(shown_and_stays(*app)) << "by Preferences…";

  // Let go, and a fresh Escape hides the window as before.
  windows_.key("Escape", false);
  windows_.point_at(main_window(*app)->id);
  windows_.key("Escape", true);
  windows_.key("Escape", false);
  EXPECT_TRUE(spin_until([&] { return !viewable(*app); }, kShowTimeout))
      << "a fresh Escape did not hide the window";

  ASSERT_TRUE(item.click("Preferences\u2026"));
  ASSERT_TRUE(shown_and_stays(*app));
  ASSERT_TRUE(hide_with_escape_held(*app));
  auto second = start();
  auto status = second->wait(kShowTimeout);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second->stderr_text();
  EXPECT_TRUE(shown_and_stays(*app)) << "by a second start";

  windows_.key("Escape", false);
  (void)item.click("Quit Korvane");
  auto ended = app->wait(15s);
  EXPECT_TRUE(ended && WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << app->stderr_text();
}

}  // namespace
}  // namespace korvane::e2e
