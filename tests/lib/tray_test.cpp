/*
 * Drives the tray's menu and icon handlers against a fake app and reads the outcome back from the
 * window's recorded calls, the requested exit and the app state. The table-driven tests set a
 * window's visibility or make one of its calls fail, send one item id or icon event, and compare
 * the whole call list, so an extra call fails as surely as a missing one. The background check is
 * different: its work leaves the calling thread, so those tests spin until the result shows up.
 * The last tests cover the errors that creating the tray reports.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "lib/fake_shell.hpp"
#include "lib/tray_menu.hpp"
#include "support/case_name.hpp"

namespace korvane {
namespace {

using fake::spin_for;
using fake::spin_until;
using shell::ButtonState;
using shell::MouseButton;
using shell::TrayIconEvent;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Calls = std::vector<std::string>;
using namespace std::chrono_literals;

// The window record logs an evaluated script as "eval:" followed by its text, so this must match
// the handler's script character for character. The ?.() turns the call into a no-op on a page
// that has not defined the function.
constexpr const char* kRefreshHook = "eval:window.refreshNotifications?.()";

TEST(TrayMenu, HasTheFourEntriesInOrder) {
  const auto entries = tray_menu_entries();
  // An assertion rather than an expectation, because the indexing below would run past the end of
  // a shorter list.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].id, "check_now");
  EXPECT_EQ(entries[0].label, "Check Now");
  EXPECT_EQ(entries[0].accelerator, "");
  EXPECT_EQ(entries[1].id, "preferences");
  EXPECT_EQ(entries[1].label, "Preferences\u2026");
  EXPECT_EQ(entries[1].accelerator, "CommandOrControl+,");
  EXPECT_TRUE(entries[2].is_separator());
  EXPECT_EQ(entries[3].id, "quit");
  EXPECT_EQ(entries[3].label, "Quit Korvane");
  EXPECT_EQ(entries[3].accelerator, "CommandOrControl+Q");
  // The separator at index 2 has to be enabled as well.
  for (const auto& entry : entries) EXPECT_TRUE(entry.enabled);
}

// One row: the item id sent, the window's state beforehand and the full list of calls expected
// afterwards. The exit defaults to nullopt, meaning no exit was requested, which differs from a
// requested exit code of 0.
struct MenuCase {
  std::string name;
  std::string item_id;
  bool visible_before;
  bool show_fails;
  Calls calls;
  std::optional<int> exit = std::nullopt;

  // GoogleTest finds this overload and prints the row's name instead of a dump of the struct.
  friend void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.name; }
};

class TrayMenuHandlerTest : public ::testing::TestWithParam<MenuCase> {};

TEST_P(TrayMenuHandlerTest, DoesWhatTheItemMeans) {
  const auto& param = GetParam();
  fake::TestApp app;
  auto window = app.add_window();
  window->visible = param.visible_before;
  window->fail_show = param.show_fails;

  on_tray_menu(app.app(), param.item_id);
  // A row that expects no calls could pass too early, so late ones get 50 ms to arrive before the
  // comparison.
  spin_for(50ms);

  EXPECT_EQ(window->snapshot(), param.calls);
  EXPECT_EQ(app.app().requested_exit(), param.exit);
}

// Ids are matched exactly: "Quit" and "preferences " with its trailing space both count as unknown
// and leave the window and the exit untouched. Preferences is no toggle, so a visible window gets
// show and focus again, and a failed show does not hold back the focus.
INSTANTIATE_TEST_SUITE_P(
    Items, TrayMenuHandlerTest,
    ::testing::Values(
        MenuCase{"PreferencesShowsAHiddenWindow", "preferences", false, false, {"show", "focus"}},
        MenuCase{"PreferencesNeverHidesAVisibleOne", "preferences", true, false, {"show", "focus"}},
        MenuCase{"PreferencesFocusesEvenWhenShowingFailed",
                 "preferences",
                 false,
                 true,
                 {"show", "focus"}},
        MenuCase{"QuitRequestsExitZero", "quit", true, false, {}, 0},
        MenuCase{"UnknownIdIsIgnored", "about", false, false, {}},
        MenuCase{"EmptyIdIsIgnored", "", true, false, {}},
        MenuCase{"IdsAreCaseSensitive", "Quit", true, false, {}},
        MenuCase{"IdsAreNotTrimmed", "preferences ", false, false, {}},
        MenuCase{"LabelsAreNotIds", "Check Now", false, false, {}}),
    test::kCaseName);

TEST(TrayMenuHandler, PreferencesWithoutAWindowDoesNothing) {
  fake::TestApp app;
  on_tray_menu(app.app(), "preferences");
  on_tray_icon(app.app(), {TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Up});
  EXPECT_FALSE(app.app().requested_exit());
}

// Members are initialised in the order they are declared, so app_ has to stay above the two
// records it hands out.
class TrayCheckTest : public ::testing::Test {
 protected:
  fake::TestApp app_;
  std::shared_ptr<fake::WindowRecord> window_ = app_.add_window();
  std::shared_ptr<fake::TrayRecord> tray_ = app_.add_tray();
};

TEST_F(TrayCheckTest, WithoutATokenOnlyTheRefreshHookRunsOnTheMainThread) {
  on_tray_menu(app_.app(), "check_now");
  // The handler hands the work to the pool and returns.
  EXPECT_THAT(window_->snapshot(), IsEmpty());

  // The first wait ends as soon as the hook has run. The further 100 ms give a stray second call
  // time to appear before the list is compared.
  ASSERT_TRUE(spin_until([&] { return !window_->snapshot().empty(); }));
  spin_for(100ms);

  EXPECT_THAT(window_->snapshot(), ElementsAre(kRefreshHook));
  EXPECT_FALSE(window_->visible);
  // The record keeps the thread of its calls. The check starts on the pool, so a match with the
  // test's own thread shows that the window call was handed back.
  for (auto id : window_->threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_FALSE(app_.state().last_check.get());
  EXPECT_EQ(tray_->current(), "Korvane");
  EXPECT_TRUE(tray_->sets().empty());
}

// Two choices in a row must give two hooks; merging them while one is pending would leave the list
// at size 1 and time out the wait.
TEST_F(TrayCheckTest, EachChoiceRunsItsOwnTask) {
  on_tray_menu(app_.app(), "check_now");
  on_tray_menu(app_.app(), "check_now");

  ASSERT_TRUE(spin_until([&] { return window_->snapshot().size() == 2; }));
  EXPECT_THAT(window_->snapshot(), ElementsAre(kRefreshHook, kRefreshHook));
}

TEST(TrayCheck, WithoutAWindowEndsQuietly) {
  fake::TestApp app;
  app.state().token.set("tok");
  fake::ScriptedFetcher platform({fake::items(1)});
  app.state().fetch = platform.fetcher();
  run_tray_check(app.app());
  // The platform has answered before the check stores what it said.
  EXPECT_TRUE(spin_until([&] { return app.state().unread_count.get() == 1u; }));
}

struct IconCase {
  std::string name;
  TrayIconEvent event;
  bool visible_before;
  // Makes the visibility query itself fail, whatever visible_before says.
  bool visibility_fails;
  Calls calls;

  friend void PrintTo(const IconCase& c, std::ostream* os) { *os << c.name; }
};

class TrayIconHandlerTest : public ::testing::TestWithParam<IconCase> {};

TEST_P(TrayIconHandlerTest, OnlyAReleasedLeftClickToggles) {
  const auto& param = GetParam();
  fake::TestApp app;
  auto window = app.add_window();
  window->visible = param.visible_before;
  window->fail_is_visible = param.visibility_fails;

  on_tray_icon(app.app(), param.event);
  spin_for(20ms);

  EXPECT_EQ(window->snapshot(), param.calls);
  EXPECT_FALSE(app.app().requested_exit());
}

constexpr TrayIconEvent event(TrayIconEvent::Kind kind, MouseButton button, ButtonState state) {
  return {kind, button, state};
}
constexpr auto kClick = TrayIconEvent::Kind::Click;
constexpr auto kLeft = MouseButton::Left;
constexpr auto kUp = ButtonState::Up;
constexpr auto kDown = ButtonState::Down;

// A left click released is the one event that acts. When the visibility query fails the window is
// treated as hidden: that row starts visible, yet expects show and focus rather than hide.
INSTANTIATE_TEST_SUITE_P(
    Events, TrayIconHandlerTest,
    ::testing::Values(
        IconCase{
            "LeftUpShowsAHiddenWindow", event(kClick, kLeft, kUp), false, false, {"show", "focus"}},
        IconCase{"LeftUpHidesAVisibleWindow", event(kClick, kLeft, kUp), true, false, {"hide"}},
        IconCase{"LeftUpShowsWhenVisibilityIsUnknown",
                 event(kClick, kLeft, kUp),
                 true,
                 true,
                 {"show", "focus"}},
        IconCase{"LeftDownIsIgnored", event(kClick, kLeft, kDown), false, false, {}},
        IconCase{"LeftDownOnAVisibleWindowIsIgnored", event(kClick, kLeft, kDown), true, false, {}},
        IconCase{"RightUpIsIgnored", event(kClick, MouseButton::Right, kUp), false, false, {}},
        IconCase{"RightDownIsIgnored", event(kClick, MouseButton::Right, kDown), true, false, {}},
        IconCase{"MiddleUpIsIgnored", event(kClick, MouseButton::Middle, kUp), false, false, {}},
        IconCase{"DoubleClickIsIgnored",
                 event(TrayIconEvent::Kind::DoubleClick, kLeft, kUp),
                 true,
                 false,
                 {}},
        IconCase{"EnterIsIgnored", event(TrayIconEvent::Kind::Enter, kLeft, kUp), false, false, {}},
        IconCase{"MoveIsIgnored", event(TrayIconEvent::Kind::Move, kLeft, kUp), true, false, {}},
        IconCase{
            "LeaveIsIgnored", event(TrayIconEvent::Kind::Leave, kLeft, kUp), false, false, {}}),
    test::kCaseName);

TEST(TrayIconHandler, RepeatedClicksAlternate) {
  fake::TestApp app;
  auto window = app.add_window();
  // Starting hidden, click 1 shows and focuses, click 2 hides, click 3 shows and focuses again.
  // Nothing spins in between, so each click must see the state the previous one left.
  for (int i = 0; i < 3; ++i) on_tray_icon(app.app(), event(kClick, kLeft, kUp));
  EXPECT_THAT(window->snapshot(), ElementsAre("show", "focus", "hide", "show", "focus"));
  EXPECT_TRUE(window->visible);
}

TEST(TrayIconHandler, ActsOnTheMainWindowOnly) {
  fake::TestApp app;
  // Added before the main window, so a handler that simply took the first window would be caught.
  auto other = app.add_window("settings");
  auto main = app.add_window("main");
  on_tray_icon(app.app(), event(kClick, kLeft, kUp));
  on_tray_menu(app.app(), "preferences");
  EXPECT_THAT(other->snapshot(), IsEmpty());
  EXPECT_THAT(main->snapshot(), ElementsAre("show", "focus", "show", "focus"));
}

TEST(TrayCreation, FailsWhenNoTrayLibraryLoads) {
  shell::Config config;
  // An icon is supplied so that creation gets as far as loading a library; without one it fails
  // for the other reason, tested below.
  config.default_icon = shell::Icon{1, 1, {0, 0, 0, 0}};
  config.headless = true;
  auto built = shell::Builder().manage(std::make_shared<AppState>()).build(std::move(config));
  ASSERT_TRUE(built);
  shell::App& app = test::keep(std::move(built).value());
  auto created = create_tray(app, {"libdoesnotexist.so", "libneither.so.1"});
  ASSERT_FALSE(created);
  EXPECT_THAT(created.error(), ::testing::HasSubstr("tray library"));
  EXPECT_THAT(created.error(), ::testing::HasSubstr("libdoesnotexist.so"));
  EXPECT_EQ(app.tray("main"), nullptr);
}

TEST(TrayCreation, FailsWithoutADefaultIcon) {
  fake::TestApp app;
  auto created = create_tray(app.app());
  ASSERT_FALSE(created);
  EXPECT_THAT(created.error(), ::testing::HasSubstr("icon"));
  // A failed creation must not leave a half-made tray registered under its name.
  EXPECT_EQ(app.app().tray("main"), nullptr);
}

}  // namespace
}  // namespace korvane
