// Start-up failures, in-process: each run happens in a forked child, so that a start-up that
// wrongly succeeds and runs forever is ended by the time-out, and its standard error is ours to
// read.
#include "lib/startup.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "e2e/desktop.hpp"
#include "lib/config.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

struct Outcome {
  std::optional<int> status;  // run_app's result; absent when it did not return in time
  std::string stderr_text;
};

// The child writes its standard error to a file in dir and hands body's result back as its exit
// status, which carries only the low 8 bits; the parent polls for the end and reads the file
// afterwards. A child ended by a signal, whether by the time-out or by a crash, leaves the status
// absent.
Outcome in_child(const std::function<int()>& body, std::chrono::seconds timeout = 60s) {
  // A bus of its own: nothing the child asks for on the bus is started, or outlives the test.
  e2e::SessionBus bus;
  test::TempDir dir;
  const auto log = dir / "stderr.txt";
  // Text still buffered at the fork would be copied into the child and written a second time by
  // its own flush.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    const int status = body();
    std::fflush(nullptr);
    // Leaves without running destructors or exit handlers, since the child holds copies of bus,
    // dir and the test framework's state that are the parent's to clean up.
    _exit(status);
  }
  Outcome outcome;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Waits for the killed child, so that no zombie is left and it no longer writes to the log
      // while that is read.
      waitpid(pid, &status, 0);
      outcome.stderr_text = test::read_file(log);
      return outcome;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  outcome.stderr_text = test::read_file(log);
  return outcome;
}

// Counts line ends, so a last line without one is not counted: "a\nb" gives 1.
std::size_t lines(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

class StartupFailure : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(display_.ok()) << "no X display: run under xvfb-run"; }

  e2e::Windows display_;
};

TEST_F(StartupFailure, AConfigurationThatCannotBeProducedEndsWith101AndOneLine) {
  auto outcome = in_child([] { return run_app(Error{"the page file /main.js is missing"}); });

  ASSERT_TRUE(outcome.status) << "run_app did not return";
  EXPECT_EQ(*outcome.status, 101);
  EXPECT_THAT(outcome.stderr_text, HasSubstr("the page file /main.js is missing"));
  EXPECT_EQ(lines(outcome.stderr_text), 1u) << outcome.stderr_text;
}

TEST_F(StartupFailure, ATrayLibraryThatCannotBeLoadedEndsStartUp) {
  auto outcome = in_child([] { return run_app(make_config(), {"libdoesnotexist.so"}); });

  ASSERT_TRUE(outcome.status) << "start-up went on without a tray:\n" << outcome.stderr_text;
  EXPECT_NE(*outcome.status, 0);
  // 101 is the status of a failed configuration, so this failure must be told apart from it.
  EXPECT_NE(*outcome.status, 101);
  EXPECT_THAT(outcome.stderr_text, HasSubstr("tray library"));
  EXPECT_THAT(outcome.stderr_text, HasSubstr("libdoesnotexist.so"));
}

TEST_F(StartupFailure, AConfigurationWithoutADefaultIconEndsStartUp) {
  auto outcome = in_child([] {
    auto config = make_config();
    // Only a configuration that was made has an icon to remove; an error goes on to run_app as it
    // is.
    if (config) config.value().default_icon.reset();
    return run_app(std::move(config));
  });

  ASSERT_TRUE(outcome.status) << "start-up went on without an icon:\n" << outcome.stderr_text;
  EXPECT_NE(*outcome.status, 0);
  EXPECT_THAT(outcome.stderr_text, HasSubstr("icon"));
}

}  // namespace
}  // namespace korvane
