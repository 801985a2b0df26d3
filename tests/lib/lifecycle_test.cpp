/*
 * Exercises the background check loop and the run-event handler against a headless application.
 * The loop tests put a fetcher into the application's state, start the loop and turn the main
 * context until enough checks have ended; then they judge the recorded times, tokens and tray
 * text. Fetches run on threads of their own, so shared records are read through locked copies or
 * under their mutex. The event tests hand events to the handler directly or through the
 * application, and look at the cancel flag and the calls the main window received.
 */
#include "lib/lifecycle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "lib/fake_shell.hpp"
#include "lib/tray_menu.hpp"
#include "providers/github.hpp"
#include "support/case_name.hpp"
#include "support/fake_platform.hpp"

namespace korvane {
namespace {

using fake::Clock;
using fake::ScriptedFetcher;
using fake::spin_for;
using fake::spin_until;
using shell::RunEvent;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// With checks that take 300 ms, starts fall at about 50, 550 and 1050 ms: each waits 200 ms from
// the end of the one before.
constexpr LoopTiming kFast{.initial_delay = 50ms, .interval = 200ms};

// The application comes first among the members because the window and tray initialisers call into
// it. It owns both objects, while the fixture keeps only their records.
class BackgroundLoopTest : public ::testing::Test {
 protected:
  // Tokens in the order the calls began, including calls still running. The list is empty before
  // the first call, so back() and front() may be used only once a call is known.
  std::vector<std::string> tokens() const {
    std::vector<std::string> seen;
    for (const auto& call : platform_.calls()) seen.push_back(call.token);
    return seen;
  }

  fake::TestApp app_;
  std::shared_ptr<fake::WindowRecord> window_ = app_.add_window();
  std::shared_ptr<fake::TrayRecord> tray_ = app_.add_tray();
  // The one scripted answer repeats, so every check in these tests brings the same two items.
  ScriptedFetcher platform_{{fake::items(2)}};
};

TEST_F(BackgroundLoopTest, WaitsTheIntervalAfterEachCheckHasEnded) {
  app_.state().token.set("tok");
  // Longer than the interval: a loop that counted from the start of a check would overlap.
  platform_.set_duration(300ms);
  // Taken before the loop starts, so the measured delay can come out longer than the real one but
  // not shorter.
  const auto started = Clock::now();

  app_.state().fetch = platform_.fetcher();
  start_background_loop(app_.app(), kFast);
  ASSERT_TRUE(spin_until([&] { return platform_.finished() >= 3; }, 20s));

  // A copy made under the lock. A fourth check may already have begun, which is why the token
  // comparison below uses calls.size() and not 3.
  const auto calls = platform_.calls();
  EXPECT_GE(calls[0].started - started, kFast.initial_delay);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_GE(calls[i].started - calls[i - 1].ended, kFast.interval) << "check " << i;
  }
  EXPECT_EQ(platform_.most_at_once(), 1u);
  EXPECT_EQ(tokens(), std::vector<std::string>(calls.size(), "tok"));
  // The loop stores and sets the tooltip through the check cycle, and never calls the page.
  EXPECT_EQ(app_.state().unread_count.get(), 2u);
  // The finished count rises before an answer is handed on, so the third may not be stored yet;
  // the earlier ones carried the same two items and give the same text.
  EXPECT_EQ(tray_->current(), "Korvane \u2014 2 unread");
  EXPECT_THAT(window_->snapshot(), IsEmpty());
}

TEST_F(BackgroundLoopTest, FailedChecksKeepThePace) {
  ScriptedFetcher failing({Error{"HTTP error: Connection refused"}});
  app_.state().token.set("tok");

  app_.state().fetch = failing.fetcher();
  start_background_loop(app_.app(), kFast);
  ASSERT_TRUE(spin_until([&] { return failing.finished() >= 3; }, 20s));

  const auto calls = failing.calls();
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_GE(calls[i].started - calls[i - 1].ended, kFast.interval) << "check " << i;
  }
  // A failed check must leave no time of a last check, and the tooltip stays as add_tray() set it.
  EXPECT_FALSE(app_.state().last_check.get());
  EXPECT_EQ(tray_->current(), "Korvane");
}

TEST_F(BackgroundLoopTest, ATokenSavedLaterIsUsedWithoutRestart) {
  app_.state().fetch = platform_.fetcher();
  start_background_loop(app_.app(), kFast);
  // Several iterations find no token and ask nothing.
  spin_for(kFast.initial_delay + 3 * kFast.interval);
  // The wait was 50 + 3 * 200 = 650 ms, long enough for checks due at about 50, 250 and 450 ms.
  EXPECT_EQ(platform_.started(), 0u);

  app_.state().token.set("saved-later");
  ASSERT_TRUE(spin_until([&] { return platform_.finished() >= 1; }));
  app_.state().token.set("replaced");
  // Calling back() is valid here because at least one call has finished. The loop has to read the
  // token anew for each check to get past this line.
  ASSERT_TRUE(spin_until([&] { return tokens().back() == "replaced"; }));

  EXPECT_EQ(tokens().front(), "saved-later");
  EXPECT_EQ(platform_.most_at_once(), 1u);
}

TEST_F(BackgroundLoopTest, AnEmptyTokenIsATokenToo) {
  // An optional that holds an empty string is not the same as no token: the check must still go
  // out.
  app_.state().token.set("");

  app_.state().fetch = platform_.fetcher();
  start_background_loop(app_.app(), kFast);
  ASSERT_TRUE(spin_until([&] { return platform_.finished() >= 1; }));

  EXPECT_EQ(tokens().front(), "");
}

TEST_F(BackgroundLoopTest, QuitEndsTheApplicationWhileACheckIsRunning) {
  app_.state().token.set("tok");
  // The check blocks on its own thread, so the main loop stays free to handle the quit.
  platform_.hold();
  app_.state().fetch = platform_.fetcher();
  start_background_loop(app_.app(), {.initial_delay = 0ms, .interval = 200ms});
  ASSERT_TRUE(spin_until([&] { return platform_.started() == 1; }));

  app_.app().post_to_main([this] { on_tray_menu(app_.app(), "quit"); });
  // A guard, should quit not end the loop.
  const guint guard = g_timeout_add_seconds(
      10,
      +[](gpointer app) {
        static_cast<shell::App*>(app)->exit(77);
        return G_SOURCE_REMOVE;
      },
      &app_.app());
  const int status = app_.app().run(on_run_event);
  // Once the guard has fired, its source is already gone, and removing it again would make GLib
  // complain about an unknown id.
  if (status != 77) g_source_remove(guard);

  EXPECT_EQ(status, 0);
  // Still zero, so run() returned without waiting for the held check. The release afterwards lets
  // that thread end instead of waiting out its minute.
  EXPECT_EQ(platform_.finished(), 0u);
  platform_.release();
}

// The loop's checks keep their pace while the user's own checks hang on the network: both go
// through the real client, and nothing makes the loop's request wait behind the others.
TEST_F(BackgroundLoopTest, KeepsItsScheduleWhileManualChecksHang) {
  test::FakePlatform server;
  server.start();
  test::Response hang;
  hang.never_answer = true;
  server.respond("/hang/notifications", hang);
  server.respond("/loop/notifications", test::Response::json("[]"));
  const Endpoint hung = server.endpoint("/hang/notifications");
  const Endpoint answering = server.endpoint("/loop/notifications");
  app_.state().token.set("tok");

  app_.state().fetch = [hung](const std::string& token, Provider, ItemsDone done) {
    fetch_github(token, std::move(done), hung);
  };
  for (int i = 0; i < 12; ++i) on_tray_menu(app_.app(), "check_now");
  // In line behind one another, the second would arrive only when the first gave up (30 s).
  ASSERT_EQ(server.requests(12, 20s).size(), 12u);

  // An end equal to the default time point marks a check that is still running.
  struct Times {
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> checks;  // start, end
  };
  // Shared and not a plain local, because the application and the fetch function in its state
  // outlive this test.
  auto times = std::make_shared<Times>();
  // The checks from here on, the loop's, are answered at once.
  app_.state().fetch = [answering, times](const std::string& token, Provider, ItemsDone done) {
    std::size_t index;
    {
      std::lock_guard lock(times->mutex);
      // Each check claims its slot by index, since a reference would dangle when the vector grows.
      // The lock is dropped before the request, because the answer's callback takes the same
      // mutex.
      index = times->checks.size();
      times->checks.emplace_back(Clock::now(), Clock::time_point{});
    }
    fetch_github(
        token,
        [times, index, done = std::move(done)](Items items) {
          {
            std::lock_guard lock(times->mutex);
            times->checks[index].second = Clock::now();
          }
          done(std::move(items));
        },
        answering);
  };
  start_background_loop(app_.app(), kFast);
  // The outcome: four of the loop's checks have ended while every manual check still hangs
  // (they give up 30 s after they started, and each then runs the refresh hook). Had the loop
  // waited in line behind them, not one would have ended by then.
  ASSERT_TRUE(spin_until(
      [&] {
        std::lock_guard lock(times->mutex);
        // The size is tested first so that slot 3, the fourth check, exists before its end is
        // read.
        return times->checks.size() >= 4 && times->checks[3].second != Clock::time_point{};
      },
      25s));
  EXPECT_TRUE(window_->snapshot().empty()) << "a hung manual check ended before the loop's four";

  // Held to the end of the test: the loop goes on, and a fifth check could move the vector's
  // storage during the comparison.
  std::lock_guard lock(times->mutex);
  const auto& checks = times->checks;
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_GE(checks[i].first - checks[i - 1].second, kFast.interval) << "check " << i;
  }
}

// One event and its expected outcome; calls lists what the main window must have been asked, while
// the other window must never be asked anything.
struct RunEventCase {
  std::string name;
  RunEvent::Kind kind;
  std::string label;
  bool prevented;
  std::vector<std::string> calls;

  // Found by GoogleTest through the argument's type, so a failure prints the case's name and not
  // its raw bytes.
  friend void PrintTo(const RunEventCase& c, std::ostream* os) { *os << c.name; }
};

class RunEventTest : public ::testing::TestWithParam<RunEventCase> {};

TEST_P(RunEventTest, OnlyAMainCloseRequestIsTurnedIntoHiding) {
  const auto& param = GetParam();
  fake::TestApp app;
  auto main = app.add_window("main");
  auto other = app.add_window("other");
  main->visible = other->visible = true;

  bool prevented = false;
  RunEvent event{param.kind, param.label};
  // Points the event's cancel flag at a local, which shows after the handler returns whether the
  // close was cancelled.
  event.prevented_ = &prevented;
  on_run_event(app.app(), event);

  EXPECT_EQ(prevented, param.prevented);
  EXPECT_EQ(main->snapshot(), param.calls);
  EXPECT_THAT(other->snapshot(), IsEmpty());
  EXPECT_FALSE(app.app().requested_exit());
}

// The exit events carry the label "main" too, so a handler that went by the label and ignored the
// kind would fail. "Main" and "main " rule out comparisons that fold case or match only a prefix.
INSTANTIATE_TEST_SUITE_P(
    Events, RunEventTest,
    ::testing::Values(
        RunEventCase{"CloseOfMainIsCancelledAndHides",
                     RunEvent::Kind::WindowCloseRequested,
                     "main",
                     true,
                     {"hide"}},
        RunEventCase{"CloseOfAnotherWindowIsLeftAlone",
                     RunEvent::Kind::WindowCloseRequested,
                     "other",
                     false,
                     {}},
        RunEventCase{"LabelsCompareCaseSensitively",
                     RunEvent::Kind::WindowCloseRequested,
                     "Main",
                     false,
                     {}},
        RunEventCase{
            "LabelsCompareWhole", RunEvent::Kind::WindowCloseRequested, "main ", false, {}},
        RunEventCase{"ExitRequestIsLeftAlone", RunEvent::Kind::ExitRequested, "main", false, {}},
        RunEventCase{"ReadyIsLeftAlone", RunEvent::Kind::Ready, "", false, {}},
        RunEventCase{"ExitIsLeftAlone", RunEvent::Kind::Exit, "main", false, {}}),
    test::kCaseName);

// No window is added, so there is nothing to hide, yet the close must be cancelled all the same.
TEST(RunEvent, CloseOfMainWithoutTheWindowStillCancels) {
  fake::TestApp app;
  bool prevented = false;
  RunEvent event{RunEvent::Kind::WindowCloseRequested, "main"};
  event.prevented_ = &prevented;
  on_run_event(app.app(), event);
  EXPECT_TRUE(prevented);
}

// Three rounds show that hiding leaves the window fit to be shown again. The flag is read straight
// after each call, so showing and hiding must be complete when on_tray_menu() and emit() return.
TEST(RunEvent, ClosingAndReopeningNeverEndsTheApplication) {
  fake::TestApp app;
  auto main = app.add_window();
  ASSERT_TRUE(app.app().start(on_run_event));
  for (int i = 0; i < 3; ++i) {
    on_tray_menu(app.app(), "preferences");
    EXPECT_TRUE(main->visible);
    EXPECT_TRUE(app.app().emit({RunEvent::Kind::WindowCloseRequested, "main"}));
    EXPECT_FALSE(main->visible);
  }
  EXPECT_FALSE(app.app().requested_exit());
}

}  // namespace
}  // namespace korvane
