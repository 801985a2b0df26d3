// The three roads that start a check (the background loop, the tray's Check Now and the page's
// check_now) all go through one seam: none asks anything without a token, and a client that
// throws turns into an error text on that road while the application goes on checking.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/commands.hpp"
#include "lib/fake_shell.hpp"
#include "lib/lifecycle.hpp"
#include "lib/tray_menu.hpp"

namespace korvane {
namespace {

using fake::spin_for;
using fake::spin_until;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

enum class Road { Loop, Tray, Command };

// What the window's record holds after the page is told to refresh. The optional call means that a
// page without this function ignores it.
constexpr const char* kRefreshHook = "eval:window.refreshNotifications?.()";

// A client whose first call throws and whose later calls answer `answer`.
class ThrowingOnce {
 public:
  explicit ThrowingOnce(std::size_t answer) : shared_(std::make_shared<Shared>()) {
    shared_->answer = answer;
  }

  // The function holds the shared counters, not this object, because the loop may still be
  // checking when a test's local ThrowingOnce is gone.
  Fetcher fetcher() const {
    return [shared = shared_](const std::string&, Provider, ItemsDone done) {
      // The first call reads 0 and throws without ever calling `done`; the second reads 1 and
      // answers. The failed call is counted too, so one failure and one success give calls() == 2.
      if (shared->calls++ == 0) throw std::runtime_error("the client broke");
      done(fake::items(shared->answer));
    };
  }
  int calls() const { return shared_->calls; }

 private:
  struct Shared {
    std::atomic<int> calls{0};
    std::size_t answer = 0;
  };
  std::shared_ptr<Shared> shared_;
};

class CheckRoadTest : public ::testing::TestWithParam<Road> {
 protected:
  // Starts the road once (the loop: for good, every 100 ms).
  void start() {
    switch (GetParam()) {
      case Road::Loop:
        start_background_loop(app_.app(), {.initial_delay = 0ms, .interval = 100ms});
        break;
      case Road::Tray:
        on_tray_menu(app_.app(), "check_now");
        break;
      case Road::Command: {
        // The responder gets its own share of the record, since the answer can arrive after
        // start() has returned.
        auto answers = answers_;
        shell::dispatch(app_.app(), *commands_, R"({"command":"check_now"})",
                        shell::Responder([answers](bool ok, std::string payload) {
                          std::lock_guard lock(answers->mutex);
                          answers->texts.push_back((ok ? "ok:" : "error:") + payload);
                        }));
        break;
      }
    }
  }

  // How many times the road has handed on an outcome where the test can see it.
  std::size_t ended() {
    switch (GetParam()) {
      case Road::Loop:
        // The loop's outcomes show only in the state and the tray, so the tests must not wait on
        // this value for it.
        return 0;
      case Road::Tray:
        return window_->snapshot().size();
      case Road::Command: {
        std::lock_guard lock(answers_->mutex);
        return answers_->texts.size();
      }
    }
    return 0;
  }

  std::vector<std::string> answers() {
    std::lock_guard lock(answers_->mutex);
    return answers_->texts;
  }

  struct Answers {
    std::mutex mutex;
    std::vector<std::string> texts;
  };

  // Must come before the window and tray records, whose initialisers call into it.
  fake::TestApp app_;
  std::shared_ptr<fake::WindowRecord> window_ = app_.add_window();
  std::shared_ptr<fake::TrayRecord> tray_ = app_.add_tray();
  std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
  std::unique_ptr<shell::CommandTable> commands_ =
      std::make_unique<shell::CommandTable>(make_commands());
};

TEST_P(CheckRoadTest, WithoutATokenNothingIsAsked) {
  fake::ScriptedFetcher platform({fake::items(1)});
  app_.state().fetch = platform.fetcher();

  start();
  if (GetParam() == Road::Loop) {
    // There is no outcome to wait for, so the loop simply gets time: with no delay and 100 ms
    // between checks, 500 ms leaves room for about five rounds.
    spin_for(500ms);
  } else {
    ASSERT_TRUE(spin_until([&] { return ended() == 1; }));
  }

  EXPECT_EQ(platform.started(), 0u);
  EXPECT_FALSE(app_.state().last_check.get());
  // The tray road refreshes the page even when the check could not ask anything.
  if (GetParam() == Road::Tray) {
    EXPECT_THAT(window_->snapshot(), ElementsAre(kRefreshHook));
  }
  if (GetParam() == Road::Command) {
    EXPECT_THAT(answers(), ElementsAre("error:No access token configured"));
  }
}

TEST_P(CheckRoadTest, AClientThatThrowsBecomesTheErrorTextAndTheNextCheckRuns) {
  app_.state().token.set("tok");
  ThrowingOnce platform(2);
  app_.state().fetch = platform.fetcher();

  start();
  // The loop repeats by itself; the other roads need a second start. Waiting for the first outcome
  // keeps the two checks from overlapping. Only here can last_check be tested, because on the loop
  // a later check may already have set it.
  if (GetParam() != Road::Loop) {
    ASSERT_TRUE(spin_until([&] { return ended() == 1; }));
    EXPECT_FALSE(app_.state().last_check.get());
    start();
  }
  // The count can only come from a later call, as the first one never answers.
  ASSERT_TRUE(spin_until([&] { return app_.state().unread_count.get() == 2; }));
  ASSERT_TRUE(spin_until([&] { return tray_->current() == "Korvane \u2014 2 unread"; }));

  // Not an exact count, because the loop may have checked again by now.
  EXPECT_GE(platform.calls(), 2);
  if (GetParam() == Road::Tray) {
    // The new count can be visible in the state before the road has handed on its outcome, hence
    // another wait.
    ASSERT_TRUE(spin_until([&] { return ended() == 2; }));
    EXPECT_THAT(window_->snapshot(), ElementsAre(kRefreshHook, kRefreshHook));
  }
  if (GetParam() == Road::Command) {
    ASSERT_TRUE(spin_until([&] { return ended() == 2; }));
    EXPECT_THAT(answers(), ElementsAre("error:the client broke", "ok:2"));
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, CheckRoadTest,
                         ::testing::Values(Road::Loop, Road::Tray, Road::Command),
                         [](const auto& info) {
                           switch (info.param) {
                             case Road::Loop:
                               return "Loop";
                             case Road::Tray:
                               return "Tray";
                             case Road::Command:
                               return "Command";
                           }
                           // Reached only by a value outside the enum.
                           return "";
                         });

}  // namespace
}  // namespace korvane
