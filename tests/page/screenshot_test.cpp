// Pictures of both panels with scripted data, for looking at the page and for the README.
// Disabled by default; run with KORVANE_SCREENSHOT_DIR=<dir> under xvfb-run and dbus-run-session,
// passing --gtest_also_run_disabled_tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "page/contrast.hpp"
#include "page/page_harness.hpp"

namespace korvane::page_test {
namespace {

class ScreenshotTest : public PageTest {
 protected:
  static void shoot(Page& page, const std::string& name) {
    const char* dir = std::getenv("KORVANE_SCREENSHOT_DIR");
    const std::filesystem::path out = dir ? dir : ".";
    std::filesystem::create_directories(out);
    ASSERT_TRUE(page.window().show());
    page.wait_for("document.visibilityState === 'visible'");
    // Xvfb starts with the pointer in the middle of the screen, over the centred window: move it
    // away so that no entry or button is pictured hovered.
    GdkDisplay* display = gdk_display_get_default();
    gdk_device_warp(gdk_seat_get_pointer(gdk_display_get_default_seat(display)),
                    gdk_display_get_default_screen(display), 0, 0);
    page.wait_for(
        "!document.querySelector('body :hover') && document.getAnimations().length === 0");
    // Two frames: the first after showing may still be the unpainted one.
    auto painted = page.eval_async(
        "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
    ASSERT_TRUE(painted) << painted.error();
    auto written = page.snapshot((out / (name + ".png")).string());
    ASSERT_TRUE(written) << written.error();
  }

  static json sample_list(double now) {
    using std::chrono::hours;
    using std::chrono::minutes;
    return json::array({
        notification("1", "Add a tray menu accelerator for Check Now", "korvane/korvane",
                     "https://github.com/korvane/korvane", "review_requested",
                     iso_time(now, -minutes(4))),
        notification("2",
                     "Background checks keep running after the token is removed from the settings "
                     "panel and the window is closed",
                     "korvane/korvane", "https://github.com/korvane/korvane", "mention",
                     iso_time(now, -hours(3))),
        notification("3", "Release 0.2.0", "korvane/website", "https://github.com/korvane/website",
                     "team_mention", iso_time(now, -hours(30))),
        notification("4", "Draft: rework the settings store to write files atomically",
                     "platform-team/infrastructure-tooling-and-developer-experience",
                     "https://gitlab.com/platform-team/infra", "MergeRequest",
                     iso_time(now, -hours(24 * 12))),
    });
  }
};

TEST_F(ScreenshotTest, DISABLED_SettingsEmpty) {
  run_page([](Page& page) {
    page.wait_for("document.getElementById('token-hint').textContent !== ''");
    shoot(page, "settings-empty");
  });
}

TEST_F(ScreenshotTest, DISABLED_SettingsSaved) {
  run_page([](Page& page) {
    page.wait_for("document.getElementById('token-hint').textContent !== ''");
    page.select_provider("gitlab");
    page.set_value("#token-input", "glpat-xxxxxxxxxxxxxxxxxxxx");
    page.click("#save-token-btn");
    page.wait_for("document.getElementById('settings-status').textContent !== ''");
    shoot(page, "settings-saved");
  });
}

TEST_F(ScreenshotTest, DISABLED_SettingsError) {
  commands.reject("check_now", "No access token configured");
  run_page([](Page& page) {
    page.wait_for("document.getElementById('token-hint').textContent !== ''");
    page.set_value("#token-input", "ghp_xxxxxxxxxxxxxxxx");
    page.click("#test-token-btn");
    page.wait_for("document.getElementById('settings-status').textContent !== ''");
    shoot(page, "settings-error");
  });
}

TEST_F(ScreenshotTest, DISABLED_NotificationsList) {
  commands.answer("get_token", "ghp_secret");
  run_page([](Page& page) {
    page.wait_for("document.getElementById('unread-badge').textContent !== ''");
    const json list = sample_list(page.now_ms());
    page.commands().answer("check_now", static_cast<int>(list.size()));
    page.commands().answer("get_notifications", list);
    page.click("#refresh-notifs-btn");
    page.wait_for("document.querySelectorAll('.notification-item').length === 4");
    shoot(page, "notifications");
  });
}

TEST_F(ScreenshotTest, DISABLED_NotificationsLongList) {
  commands.answer("get_token", "ghp_secret");
  run_page([](Page& page) {
    page.wait_for("document.getElementById('unread-badge').textContent !== ''");
    json list = sample_list(page.now_ms());
    for (int i = 0; i < 3; ++i) {
      for (const auto& item : sample_list(page.now_ms())) list.push_back(item);
    }
    list[1]["title"] = "An_unbroken_identifier_in_a_title_" + std::string(60, 'x');
    page.commands().answer("check_now", static_cast<int>(list.size()));
    page.commands().answer("get_notifications", list);
    page.click("#refresh-notifs-btn");
    page.wait_for("document.querySelectorAll('.notification-item').length === 16");
    shoot(page, "notifications-long");
  });
}

TEST_F(ScreenshotTest, DISABLED_NotificationsEmpty) {
  commands.answer("get_token", "ghp_secret");
  run_page([](Page& page) {
    page.wait_for("document.querySelector('.notif-empty')");
    shoot(page, "notifications-empty");
  });
}

TEST_F(ScreenshotTest, DISABLED_NotificationsError) {
  commands.answer("get_token", "ghp_secret");
  commands.reject("check_now",
                  "HTTP error: Failed to connect to api.github.com port 443 after 3 ms: Couldn't "
                  "connect to server");
  run_page([](Page& page) {
    page.wait_for("document.querySelector('.notif-empty')");
    shoot(page, "notifications-error");
  });
}

// Both panels with the keyboard's focus ring on a blue button and on an entry, in the default
// look and with the desktop asking for more contrast.
struct FocusShot {
  const char* name;
  bool more_contrast;
};

class FocusScreenshotTest : public ScreenshotTest, public ::testing::WithParamInterface<FocusShot> {
 protected:
};

TEST_P(FocusScreenshotTest, DISABLED_Panels) {
  const std::string name = GetParam().name;
  const bool more_contrast = GetParam().more_contrast;
  commands.answer("check_now", 4);
  run_page([&](Page& page) {
    page.wait_for("document.getElementById('token-hint').textContent !== ''");
    if (more_contrast) {
      ASSERT_TRUE(ask_for_more_contrast(page));
    }
    page.set_value("#token-input", "ghp_xxxxxxxxxxxxxxxx");
    page.click("#save-token-btn");
    page.wait_for("document.getElementById('settings-status').textContent !== ''");
    ASSERT_TRUE(page.window().show());
    ASSERT_TRUE(tab_focus(page, "#token-link", "#save-token-btn"));
    shoot(page, name + "-settings");
    page.commands().answer("get_notifications", sample_list(page.now_ms()));
    page.click("#show-notifications-btn");
    page.wait_for("document.querySelectorAll('.notification-item').length === 4");
    ASSERT_TRUE(tab_focus(page, "#notification-list > :nth-child(1) > .notification-item",
                          "#notification-list > :nth-child(2) > .notification-item"));
    shoot(page, name + "-notifications");
  });
}

INSTANTIATE_TEST_SUITE_P(Looks, FocusScreenshotTest,
                         ::testing::Values(FocusShot{"focus", false},
                                           FocusShot{"focus-more-contrast", true}),
                         [](const auto& info) {
                           return std::string(info.param.name) == "focus"
                                      ? std::string("Default")
                                      : std::string("MoreContrast");
                         });

}  // namespace
}  // namespace korvane::page_test
