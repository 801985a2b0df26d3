// The page from the keyboard alone: keys reach the shown window as GTK receives them from the
// server, and where the page's focus is gets checked after every step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "lib/config.hpp"
#include "lib/tray_menu.hpp"
#include "page/page_harness.hpp"
#include "page/window_keys.hpp"

namespace korvane::page_test {
namespace {

using page_test::PrintTo;
using ::testing::ElementsAre;

// What has the page's focus: an element's id, an entry's link, or the element's tag.
constexpr const char* kFocused =
    "(() => { const e = document.activeElement; if (!e) return 'nothing'; "
    "if (e.classList.contains('notification-item')) return 'entry ' + e.dataset.url; "
    "return e.id || e.tagName.toLowerCase(); })()";

class KeyboardTest : public PageTest {
 protected:
  static GtkWidget* toplevel(Page& page) { return GTK_WIDGET(page.window().gtk_window()); }

  // Shows the window the way the tray's Preferences… (and a second start) does, and hands it
  // the keyboard as a window manager would.
  static void open_window(Page& page, const std::string& how) {
    if (how == "icon click") {
      on_tray_icon(page.app(), {shell::TrayIconEvent::Kind::Click, shell::MouseButton::Left,
                                shell::ButtonState::Up});
    } else {
      on_tray_menu(page.app(), "preferences");
    }
    ASSERT_TRUE(page.spin_until([&] { return gtk_widget_get_mapped(toplevel(page)) != FALSE; }));
    give_window_focus(toplevel(page));
  }

  static void key(Page& page, guint keyval, GdkModifierType modifiers = GdkModifierType(0)) {
    type_key(gtk_widget_get_window(toplevel(page)), keyval, modifiers);
  }

  // Presses `keyval` and waits until the focus is on `expected`.
  static void press_to(Page& page, guint keyval, const std::string& expected,
                       GdkModifierType modifiers = GdkModifierType(0)) {
    key(page, keyval, modifiers);
    focus_is(page, expected);
  }

  static void focus_is(Page& page, const std::string& expected) {
    const std::string condition = std::string(kFocused) + " === " + js_string(expected);
    EXPECT_TRUE(page.spin_until([&] {
      auto value = page.eval(condition);
      return value && value.value() == true;
    })) << "focus is on "
        << page.js(kFocused) << ", not on " << expected;
  }
};

TEST_F(KeyboardTest, KeysAloneSaveTestSwitchAndOpenEntries) {
  commands.answer("check_now", 3);
  commands.answer(
      "get_notifications",
      json::array({notification("1", "First", "octo/a", "https://github.com/octo/a", "issue",
                                "2020-01-01T00:00:00Z"),
                   notification("2", "No project", "", "", "todo", "2020-01-01T00:00:00Z"),
                   notification("3", "Third", "octo/c", "https://github.com/octo/c", "pull_request",
                                "2020-01-01T00:00:00Z")}));
  run_page([&](Page& page) {
    page.wait_for("document.getElementById('token-hint').textContent !== ''");
    open_window(page, "preferences");
    EXPECT_EQ(gtk_window_get_focus(page.window().gtk_window()), GTK_WIDGET(page.view()))
        << "the web view does not have the window's keyboard";
    focus_is(page, "provider-select");
    // The web process learns of the window's focus by a message of its own, after the element's.
    EXPECT_TRUE(page.wait_for("document.hasFocus()"));

    press_to(page, GDK_KEY_Tab, "token-input");
    for (guint letter : {GDK_KEY_t, GDK_KEY_o, GDK_KEY_k}) key(page, letter);
    page.wait_for("document.getElementById('token-input').value === 'tok'");
    press_to(page, GDK_KEY_Tab, "token-link");
    press_to(page, GDK_KEY_Tab, "save-token-btn");
    key(page, GDK_KEY_Return);
    page.wait_for(
        "document.getElementById('settings-status').textContent === "
        "'Token saved ✓ Connected to GitHub'");
    focus_is(page, "save-token-btn");
    EXPECT_THAT(page.commands().args_of("save_token"), ElementsAre(json{{"token", "tok"}}));

    press_to(page, GDK_KEY_Tab, "test-token-btn");
    key(page, GDK_KEY_space);
    page.wait_for(
        "document.getElementById('settings-status').textContent === "
        "'Connection OK! 3 unread notification(s).'");
    focus_is(page, "test-token-btn");

    // The pressed button goes away with its panel; the focus goes into the new one.
    press_to(page, GDK_KEY_Tab, "show-notifications-btn");
    key(page, GDK_KEY_Return);
    focus_is(page, "refresh-notifs-btn");
    EXPECT_EQ(page.shown_panel(), "notifications");
    page.wait_for("document.querySelectorAll('.notification-item').length === 3");

    press_to(page, GDK_KEY_Tab, "settings-btn");
    press_to(page, GDK_KEY_Tab, "entry https://github.com/octo/a");
    press_to(page, GDK_KEY_Tab, "entry ");
    key(page, GDK_KEY_Return);  // nothing to open
    press_to(page, GDK_KEY_Tab, "entry https://github.com/octo/c");
    key(page, GDK_KEY_Return);
    page.wait_for_calls("open_url", 1);
    press_to(page, GDK_KEY_Tab, "entry ", GDK_SHIFT_MASK);
    press_to(page, GDK_KEY_Tab, "entry https://github.com/octo/a", GDK_SHIFT_MASK);
    key(page, GDK_KEY_space);
    page.wait_for_calls("open_url", 2);
    page.settle();
    EXPECT_THAT(page.commands().args_of("open_url"),
                ElementsAre(json{{"url", "https://github.com/octo/c"}},
                            json{{"url", "https://github.com/octo/a"}}));

    // Past either end the focus wraps around inside the page, never onto the bare window.
    press_to(page, GDK_KEY_Tab, "settings-btn", GDK_SHIFT_MASK);
    press_to(page, GDK_KEY_Tab, "refresh-notifs-btn", GDK_SHIFT_MASK);
    press_to(page, GDK_KEY_Tab, "entry https://github.com/octo/c", GDK_SHIFT_MASK);
    press_to(page, GDK_KEY_Tab, "refresh-notifs-btn");
    EXPECT_EQ(gtk_window_get_focus(page.window().gtk_window()), GTK_WIDGET(page.view()));

    press_to(page, GDK_KEY_Tab, "settings-btn");
    key(page, GDK_KEY_Return);
    focus_is(page, "provider-select");
    EXPECT_EQ(page.shown_panel(), "settings");
    press_to(page, GDK_KEY_Tab, "show-notifications-btn", GDK_SHIFT_MASK);
    press_to(page, GDK_KEY_Tab, "provider-select");
  });
}

// A refresh replaces the entries (the tray's Check Now asks for one while the user may be on an
// entry): the keyboard stays in the list, on the same entry where it is still there.
TEST_F(KeyboardTest, ARefreshLeavesTheKeyboardOnTheSameEntry) {
  const auto entries = [](std::vector<const char*> ids) {
    json list = json::array();
    for (const char* id : ids) {
      list.push_back(notification(id, std::string("Entry ") + id, "octo/" + std::string(id),
                                  "https://github.com/octo/" + std::string(id), "issue",
                                  "2020-01-01T00:00:00Z"));
    }
    return list;
  };
  const auto on = [](const char* id) { return std::string("entry https://github.com/octo/") + id; };
  commands.answer("get_token", "tok");
  commands.script("check_now", {Answer::value(3), Answer::value(3).held(), Answer::value(2).held(),
                                Answer::error("GitHub API 502 Bad Gateway: later").held(),
                                Answer::value(2).held(), Answer::value(1).held()});
  commands.script("get_notifications",
                  {Answer::value(entries({"1", "2", "3"})), Answer::value(entries({"2", "4", "1"})),
                   Answer::value(entries({"5", "6"})), Answer::value(entries({"7", "8"})),
                   Answer::value(entries({"9"}))});
  run_page([&](Page& page) {
    page.wait_for("document.querySelectorAll('.notification-item').length === 3");
    open_window(page, "preferences");
    focus_is(page, "refresh-notifs-btn");
    press_to(page, GDK_KEY_Tab, "settings-btn");
    press_to(page, GDK_KEY_Tab, on("1"));
    press_to(page, GDK_KEY_Tab, on("2"));

    std::size_t checks = 1;
    // As the tray's Check Now does; the answer is held until `release`.
    const auto refresh = [&] {
      page.js("void window.refreshNotifications()");
      ASSERT_TRUE(page.wait_for_calls("check_now", ++checks));
    };
    const auto release = [&] { ASSERT_TRUE(page.commands().release("check_now")); };

    // While the list says "Refreshing…", the keyboard waits in the panel, never on the bare page.
    refresh();
    focus_is(page, "refresh-notifs-btn");
    release();
    focus_is(page, on("2"));  // moved to the top: found by its id

    refresh();
    release();
    focus_is(page, on("5"));  // gone: the entry now in its place

    refresh();
    release();
    page.wait_for("document.querySelector('#notification-list [role=alert]')");
    focus_is(page, "refresh-notifs-btn");
    refresh();
    release();
    focus_is(page, on("7"));  // after the error, back in the list

    // Moved on while the list was refreshing: the focus stays where the user put it.
    refresh();
    press_to(page, GDK_KEY_Tab, "settings-btn");
    release();
    page.wait_for("document.querySelectorAll('.notification-item').length === 1");
    page.settle();
    focus_is(page, "settings-btn");
  });
}

struct OpenCase {
  const char* name;
  const char* token;    // the saved token, or nullptr
  const char* how;      // how the window is shown
  const char* focused;  // where the page's focus lands
};

class WindowOpenTest : public KeyboardTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(WindowOpenTest, ShowingTheWindowPutsTheKeyboardInTheShownPanel) {
  const auto& param = GetParam();
  commands.answer("get_token", param.token ? json(param.token) : json(nullptr));
  run_page([&](Page& page) {
    page.wait_for("document.getElementById('token-hint').textContent !== ''");
    if (param.token) page.wait_for_calls("get_notifications", 1);
    page.settle();
    // The start-up switch ran while the window was hidden and moved nothing.
    EXPECT_EQ(page.js(kFocused), "body");
    open_window(page, param.how);
    focus_is(page, param.focused);
    // The web process learns of the window's focus by a message of its own, after the element's.
    EXPECT_TRUE(page.wait_for("document.hasFocus()"));
  });
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WindowOpenTest,
    ::testing::Values(OpenCase{"FirstRunByPreferences", nullptr, "preferences", "provider-select"},
                      OpenCase{"SavedTokenByPreferences", "tok", "preferences",
                               "refresh-notifs-btn"},
                      OpenCase{"SavedTokenByIconClick", "tok", "icon click", "refresh-notifs-btn"}),
    kCaseName);

}  // namespace
}  // namespace korvane::page_test
