// The whole program as a blind user meets it: Orca, Debian's screen reader, runs headless on the
// test's display and its own accessibility bus, and what it would speak is read from a
// transcript. A keyboard user opens the window, saves a token, tests the connection and looks at
// the list; each status text must be heard exactly once, after the control the user landed on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/desktop.hpp"
#include "support/fake_platform.hpp"
#include "support/fixtures.hpp"
#include "support/screen_reader.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace korvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Bounds on waits for an outcome, not measures: the sanitizer build under load starts a web
// engine many times slower than a desktop does.
constexpr auto kStartTimeout = 120s;
constexpr auto kHearing = 60s;
// How long a text that was heard is watched for a second time.
constexpr auto kRepeatWatch = 4s;

std::string transcript(const std::vector<test::Utterance>& said) {
  std::string out;
  for (const auto& u : said) out += "  \"" + u.text + "\"\n";
  return out;
}

std::size_t count_of(const std::vector<test::Utterance>& said, const std::string& text) {
  return static_cast<std::size_t>(std::count_if(said.begin(), said.end(), [&](const auto& u) {
    return u.text.find(text) != std::string::npos;
  }));
}

class HeardByOrca : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!private_network_missing().empty()) {
      GTEST_SKIP() << "no private network for the fake platform (" << private_network_missing()
                   << "); this test needs unprivileged user namespaces (unshare)";
    }
    ASSERT_TRUE(windows_.ok()) << "no X display: run the tests under xvfb-run";
    // Orca, the program and the accessibility bus all meet on the test's own session bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    test::Subprocess::Options launcher;
    launcher.argv = {AT_SPI_BUS_LAUNCHER, "--launch-immediately"};
    // Its bus and registry inherit its output: on ctest's pipe they would hold the test open.
    launcher.stderr_path = "/dev/null";
    launcher.merge_stdout = true;
    // Its socket is named after the display, in the user's runtime or cache folder: in those of
    // the session it would take the place of the session's own accessibility bus.
    launcher.env = {"XDG_RUNTIME_DIR=" + (a11y_dir_.path() / "run").string(),
                    "XDG_CACHE_HOME=" + (a11y_dir_.path() / "cache").string()};
    std::filesystem::create_directories(a11y_dir_.path() / "run");
    std::filesystem::create_directories(a11y_dir_.path() / "cache");
    a11y_bus_ = std::make_unique<test::Subprocess>(launcher);
    platform_.start();
    platform_.respond("/notifications",
                      test::Response::json(test::read_fixture("github/notifications.json")));
  }

  void TearDown() override {
    // Asked, the launcher ends the bus it started, and the registry goes with the bus.
    if (a11y_bus_) {
      a11y_bus_->kill(SIGTERM);
      a11y_bus_->wait(10s);
    }
  }

  // Presses and releases a key on the display, as a keyboard does.
  void type(const char* keysym) {
    windows_.key(keysym, true);
    windows_.key(keysym, false);
  }

  SessionBus bus_;
  test::TempDir a11y_dir_;
  std::unique_ptr<test::Subprocess> a11y_bus_;
  Windows windows_;
  test::FakePlatform platform_{test::FakePlatform::Options{
      .dns_names = {"api.github.com", "gitlab.com"}, .host = "127.0.0.1", .port = 443}};
};

TEST_F(HeardByOrca, AKeyboardUserHearsEachStatusTextOnceAfterTheControl) {
  // Orca 48 says each key pressed, which only adds to what is heard between the control and the
  // text.
  test::ScreenReader::Options hearing;
  hearing.orca_settings = {{"enableKeyEcho", "false"}};
  test::ScreenReader reader(hearing);

  Korvane::Options options;
  options.bus_address = bus_.address();
  options.environment = {"NO_AT_BRIDGE=0"};
  Korvane app(options);
  ASSERT_TRUE(spin_until([&] { return !windows_.of_process(app.pid()).empty(); }, kStartTimeout))
      << "the program made no window:\n"
      << app.stderr_text();
  // Its page loads while the window is hidden; the window is opened as a user opens it from the
  // menu or a launcher: a second start shows the first one's.
  spin_for(2s);
  // On a desktop the window manager gives the shown window the keyboard, once, and GTK pays no
  // heed to the pointer. Without one, X lets the keyboard follow the pointer: a window shown
  // under it would get the keyboard from the pointer, lose it and get it again as GTK asks for
  // it, and Orca, told that the window was left, would cut its name off. So the pointer is kept
  // off the window until it is shown.
  windows_.park_pointer();
  const std::size_t opened = reader.mark();
  {
    Korvane::Options again;
    again.bus_address = bus_.address();
    Korvane second(again);
    ASSERT_TRUE(second.wait(30s)) << second.stderr_text();
  }
  unsigned long window = 0;
  ASSERT_TRUE(spin_until(
      [&] {
        for (const auto& w : windows_.of_process(app.pid())) {
          if (w.title == "Korvane" && w.viewable) window = w.id;
        }
        return window != 0;
      },
      kStartTimeout))
      << "the window was not shown:\n"
      << app.stderr_text();
  // Without a window manager the keyboard goes to the window under the pointer.
  windows_.point_at(window);

  // Opening: first the window's name, then the control that has the keyboard (the platform
  // list of the settings panel), and nothing unnamed or greyed out between.
  auto landed = reader.wait_for_text("Platform", kHearing, opened);
  ASSERT_TRUE(landed) << "the focused control was never named; Orca said:\n"
                      << transcript(reader.spoken(opened)) << app.stderr_text();
  const auto opening = reader.spoken(opened);
  std::printf("opening, Orca said:\n%s", transcript(opening).c_str());
  EXPECT_THAT(opening.front().text, HasSubstr("Korvane"))
      << "the window's name was not the first thing heard:\n"
      << transcript(opening);
  for (const auto& u : opening) {
    if (u.time > landed->time) break;
    EXPECT_THAT(u.text, Not(HasSubstr("grayed"))) << transcript(reader.spoken(opened));
  }

  // Each action as a user makes it: keys that move to a control, whose name is heard before the
  // key that presses it; then the status text it brings, and the control the keyboard lands on
  // after it, whose name must come before the text.
  struct Action {
    const char* what;
    std::vector<const char*> to_control;
    const char* control;  // heard before the key is pressed
    const char* landing;  // heard after it, before the text
    const char* status;
  };
  const std::vector<Action> actions = {
      // Into the token field, a token, then past the hint's link to Save Token.
      {"save the token",
       {"Tab", "g", "h", "p", "1", "2", "3", "Tab", "Tab"},
       "Save Token",
       "",
       "Token saved"},
      {"test the connection", {"Tab"}, "Test Connection", "", "Connection OK! 3 unread"},
      // The list's panel comes with the keyboard on its Refresh button, and refreshes.
      {"show the notifications",
       {"Tab"},
       "Show Notifications",
       "Refresh",
       "3 unread notifications"},
      {"refresh", {}, "", "", "3 unread notifications"},
  };
  for (const auto& action : actions) {
    SCOPED_TRACE(action.what);
    const std::size_t before = reader.mark();
    for (const char* key : action.to_control) {
      type(key);
      spin_for(150ms);
    }
    if (*action.control) {
      ASSERT_TRUE(reader.wait_for_text(action.control, kHearing, before))
          << "the control was not named; Orca said:\n"
          << transcript(reader.spoken(before));
    }
    const std::size_t from = reader.mark();
    const auto pressed = std::chrono::system_clock::now();
    type("Return");
    auto heard = reader.wait_for_text(action.status, kHearing, from);
    ASSERT_TRUE(heard) << "never heard; Orca said:\n" << transcript(reader.spoken(from));
    spin_for(kRepeatWatch);
    const auto said = reader.spoken(from);
    EXPECT_EQ(count_of(said, action.status), 1u) << transcript(said);
    if (*action.landing) {
      auto landing = reader.wait_for_text(action.landing, 0ms, from);
      ASSERT_TRUE(landing) << "where the keyboard landed was not named:\n" << transcript(said);
      EXPECT_LE(landing->time, heard->time) << "the text cut the control's name off:\n"
                                            << transcript(said);
    }
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(heard->time - pressed);
    RecordProperty(std::string("ms_to_") + action.what, std::to_string(after.count()));
    std::printf("%s: \"%s\" heard %lld ms after its key\n", action.what, heard->text.c_str(),
                static_cast<long long>(after.count()));
  }
  EXPECT_TRUE(app.running()) << app.stderr_text();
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
