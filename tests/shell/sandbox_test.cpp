#include "shell/sandbox.hpp"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "assets/page_assets.hpp"
#include "shell/app.hpp"
#include "shell/gobject.hpp"
#include "shell/web_window.hpp"
#include "support/case_name.hpp"
#include "support/kept_app.hpp"
#include "support/temp_dir.hpp"

namespace korvane::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Stand-ins for the two programs, each a script with the given body (none: no such file) and
// mode.
struct ToolCase {
  const char* name;
  std::optional<std::string> bwrap;
  fs::perms bwrap_mode;
  std::optional<std::string> dbus_proxy;
  std::optional<std::string> why;  // a part of the reason given; none: the sandbox can be had
  std::chrono::milliseconds limit = 20s;

  friend void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }
};

constexpr auto kRunnable = fs::perms::owner_all;
constexpr auto kNotRunnable = fs::perms::owner_read | fs::perms::owner_write;
const std::string kSucceeds = "#!/bin/sh\nexit 0\n";
const std::string kNoUserNamespaces =
    "#!/bin/sh\necho 'bwrap: setting up uid map: Permission denied' >&2\n"
    "echo 'bwrap: No permissions to creating new namespace, likely because the kernel does not "
    "allow non-privileged user namespaces. On e.g. debian this can be enabled with "
    "sysctl kernel.unprivileged_userns_clone=1.' >&2\nexit 1\n";

class SandboxProbeTest : public ::testing::TestWithParam<ToolCase> {
 protected:
  fs::path tool(const char* name, const std::optional<std::string>& body, fs::perms mode) {
    const fs::path path = dir_ / name;
    if (body) {
      std::ofstream(path) << *body;
      fs::permissions(path, mode, fs::perm_options::replace);
    }
    return path;
  }

  test::TempDir dir_;
};

TEST_P(SandboxProbeTest, SaysWhyTheSandboxCannotBeHad) {
  const auto& param = GetParam();
  const SandboxTools tools{
      .bwrap = tool("bwrap", param.bwrap, param.bwrap_mode),
      .dbus_proxy = tool("xdg-dbus-proxy", param.dbus_proxy, kRunnable),
      .answer_limit = param.limit,
  };

  GStrvPtr environment(g_get_environ());
  const auto why = tools_unavailable(tools, environment.get());

  if (!param.why) {
    EXPECT_FALSE(why) << *why;
    return;
  }
  ASSERT_TRUE(why) << "the sandbox was found usable";
  EXPECT_THAT(*why, HasSubstr(*param.why));
  EXPECT_EQ(why->find('\n'), std::string::npos) << "not one line: " << *why;
}

INSTANTIATE_TEST_SUITE_P(
    Tools, SandboxProbeTest,
    ::testing::Values(
        ToolCase{"BothWork", kSucceeds, kRunnable, kSucceeds, std::nullopt},
        ToolCase{"NoBubblewrap", std::nullopt, kRunnable, kSucceeds,
                 "bwrap: No such file or directory"},
        ToolCase{"BubblewrapNotRunnable", kSucceeds, kNotRunnable, kSucceeds,
                 "bwrap: Permission denied"},
        ToolCase{"NoDBusProxy", kSucceeds, kRunnable, std::nullopt,
                 "xdg-dbus-proxy: No such file or directory"},
        // Its own last word is the reason.
        ToolCase{"NoUserNamespaces", kNoUserNamespaces, kRunnable, kSucceeds,
                 "bwrap: No permissions to creating new namespace, likely because the kernel "
                 "does not allow non-privileged user namespaces."},
        ToolCase{"BubblewrapFailsSilently", "#!/bin/sh\nexit 1\n", kRunnable, kSucceeds,
                 "exited with code 1"},
        ToolCase{"BubblewrapKilled", "#!/bin/sh\nkill -9 $$\n", kRunnable, kSucceeds,
                 "killed by signal 9"},
        // Judged by its exit, not by the end of its output, which a child of its keeps open.
        ToolCase{"AChildKeepsItsOutputOpen", "#!/bin/sh\nsleep 30 &\nexit 0\n", kRunnable,
                 kSucceeds, std::nullopt},
        ToolCase{"NoAnswer", "#!/bin/sh\nexec sleep 120\n", kRunnable, kSucceeds,
                 "bwrap: no answer within 1 s", 1s}),
    test::kCaseName);

// The session's sockets, as WebKit binds them in. "@" stands for the test's runtime folder, in
// which the sockets "bus" and "wayland-1" are.
struct SessionCase {
  const char* name;
  const char* bus;
  std::optional<std::string> wayland_display;  // none: the page draws on X11
  std::optional<std::string> why;

  friend void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }
};

class SandboxSessionTest : public ::testing::TestWithParam<SessionCase> {
 protected:
  std::string in_runtime_dir(std::string text) const {
    const std::string dir = dir_.path().string();
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + dir.size())) {
      text.replace(at, 1, dir);
    }
    return text;
  }

  test::TempDir dir_;
};

TEST_P(SandboxSessionTest, SaysWhichSocketCannotBeHandedIn) {
  const auto& param = GetParam();
  std::ofstream(dir_ / "bus");
  std::ofstream(dir_ / "wayland-1");
  const std::string bus = param.bus ? in_runtime_dir(param.bus) : "";
  SandboxSession session{.session_bus = param.bus ? bus.c_str() : nullptr,
                         .runtime_dir = dir_.path().string()};
  if (param.wayland_display) session.wayland_display = in_runtime_dir(*param.wayland_display);

  const auto why = session_unavailable(session);

  if (!param.why) {
    EXPECT_FALSE(why) << *why;
    return;
  }
  ASSERT_TRUE(why) << "the session was found usable";
  EXPECT_EQ(*why, in_runtime_dir(*param.why));
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, SandboxSessionTest,
    ::testing::Values(
        SessionCase{"X11", "unix:path=@/bus,guid=0123", std::nullopt, std::nullopt},
        SessionCase{"Wayland", "unix:path=@/bus,guid=0123", "wayland-1", std::nullopt},
        // Without a socket path WebKit gives the page no bus, and runs on.
        SessionCase{"AbstractSessionBus", "unix:abstract=/tmp/dbus-x,guid=0123", std::nullopt,
                    std::nullopt},
        SessionCase{"NoSessionBus", nullptr, "wayland-1", std::nullopt},
        SessionCase{"NoSessionBusSocket", "unix:path=/nonexistent/bus,guid=0123", std::nullopt,
                    "the session bus socket /nonexistent/bus: No such file or directory"},
        SessionCase{"NoWaylandSocket", nullptr, "wayland-2",
                    "the Wayland socket @/wayland-2: No such file or directory"},
        // The compositor's socket given by its path, even one in the runtime folder: WebKit
        // looks for it by name in the runtime folder only.
        SessionCase{"WaylandDisplayAsAPath", nullptr, "@/wayland-1",
                    "the Wayland display @/wayland-1 is not a socket's name in @"}),
    test::kCaseName);

// WebKit's own reading of the variable: any value but "0" turns its sandbox off.
TEST(SandboxDisabledByUserTest, FollowsTheVariableAsWebKitReadsIt) {
  const char* const name = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";
  const std::optional<std::string> kept =
      g_getenv(name) ? std::optional<std::string>(g_getenv(name)) : std::nullopt;
  const struct {
    const char* value;  // null: unset
    bool disabled;
  } cases[] = {{nullptr, false}, {"0", false}, {"1", true}, {"", true}, {"yes", true}};
  for (const auto& c : cases) {
    if (c.value) {
      g_setenv(name, c.value, TRUE);
    } else {
      g_unsetenv(name);
    }
    EXPECT_EQ(sandbox_disabled_by_user(), c.disabled) << (c.value ? c.value : "(unset)");
  }
  if (kept) {
    g_setenv(name, kept->c_str(), TRUE);
  } else {
    g_unsetenv(name);
  }
}

// A stand-in for one of the tools: a script with the given body, runnable.
fs::path stand_in(const test::TempDir& dir, const char* name, const std::string& body) {
  const fs::path path = dir / name;
  std::ofstream(path) << body;
  fs::permissions(path, kRunnable, fs::perm_options::replace);
  return path;
}

// WebKit starts its own processes with every descriptor the program holds that is not
// close-on-exec (its launcher inherits them all). One started while bubblewrap's trial run goes
// on must not hold the run's answer back.
TEST(SandboxTrialTest, AProcessStartedMeanwhileDoesNotHoldTheAnswerBack) {
  const test::TempDir dir;
  const fs::path started = dir / "started";
  const SandboxTools tools{
      .bwrap = stand_in(dir, "bwrap", "#!/bin/sh\ntouch '" + started.string() + "'\nsleep 1\n"),
      .dbus_proxy = stand_in(dir, "xdg-dbus-proxy", kSucceeds),
      .answer_limit = 20s,
  };
  GStrvPtr environment(g_get_environ());
  auto answer =
      std::async(std::launch::async, [&] { return tools_unavailable(tools, environment.get()); });
  for (int i = 0; i < 1000 && !fs::exists(started); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(started)) << "the trial run did not start";

  pid_t holder = 0;
  const char* argv[] = {"/bin/sleep", "60", nullptr};
  ASSERT_EQ(posix_spawn(&holder, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  const bool answered = answer.wait_for(15s) == std::future_status::ready;
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);

  ASSERT_TRUE(answered) << "the trial run's answer waited for the process started meanwhile";
  const auto why = answer.get();
  EXPECT_FALSE(why) << *why;
}

// What a decision says on stderr, and whether it confines the page.
struct Decision {
  bool sandboxed;
  std::string said;
};

// The decision: the session's sockets first, then the tools, then who runs the program; the
// user's own switch before all of them, silently.
struct DecisionCase {
  const char* name;
  std::string bwrap;  // the stand-in's body
  uid_t user;
  bool bus_socket = true;
  bool turned_off = false;
  std::chrono::milliseconds limit = 20s;
  std::optional<std::string> why = std::nullopt;  // a part of the line; none: confined, silent

  friend void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }
};

class SandboxDecisionTest : public ::testing::TestWithParam<DecisionCase> {
 protected:
  void TearDown() override { g_unsetenv(kSwitch); }

  static constexpr const char* kSwitch = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";
  test::TempDir dir_;
};

TEST_P(SandboxDecisionTest, SaysWhyNotInOneLine) {
  const auto& param = GetParam();
  const fs::path ran = dir_ / "ran";
  const SandboxTools tools{
      .bwrap = stand_in(dir_, "bwrap", "#!/bin/sh\ntouch '" + ran.string() + "'\n" + param.bwrap),
      .dbus_proxy = stand_in(dir_, "xdg-dbus-proxy", kSucceeds),
      .answer_limit = param.limit,
  };
  std::ofstream(dir_ / "bus");
  const std::string bus = "unix:path=" + (dir_ / (param.bus_socket ? "bus" : "gone")).string();
  if (param.turned_off) g_setenv(kSwitch, "1", TRUE);

  ::testing::internal::CaptureStderr();
  SandboxProbe probe(tools);
  const bool sandboxed = probe.settle({.session_bus = bus.c_str(),
                                       .runtime_dir = dir_.path().string(),
                                       .effective_user = param.user});
  const std::string said = ::testing::internal::GetCapturedStderr();

  if (!param.why) {
    EXPECT_TRUE(sandboxed);
    EXPECT_THAT(said, IsEmpty());
    return;
  }
  EXPECT_FALSE(sandboxed);
  if (param.turned_off) {
    EXPECT_THAT(said, IsEmpty());
    EXPECT_FALSE(fs::exists(ran)) << "bubblewrap ran although the user turned the sandbox off";
    return;
  }
  EXPECT_EQ(said.rfind("Korvane: the page runs without a sandbox: ", 0), 0u) << said;
  EXPECT_THAT(said, HasSubstr(*param.why));
  EXPECT_EQ(said.find('\n'), said.size() - 1) << "not one line: " << said;
}

constexpr uid_t kUser = 1000;
const std::string kFails = "exit 1\n";
const std::string kHangs = "exec sleep 120\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, SandboxDecisionTest,
    ::testing::Values(
        DecisionCase{"Confined", "exit 0\n", kUser},
        DecisionCase{"ToolsFail", kFails, kUser, true, false, 20s, "exited with code 1"},
        DecisionCase{"ToolsHang", kHangs, kUser, true, false, 1s, "bwrap: no answer within 1 s"},
        // bubblewrap run by root keeps root's capabilities in the sandbox.
        DecisionCase{"AsRoot", "exit 0\n", 0, true, false, 20s, "run as root"},
        DecisionCase{"SessionBeforeTools", kFails, 0, false, false, 20s, "the session bus socket"},
        DecisionCase{"TurnedOffByTheUser", "exit 0\n", kUser, true, true, 20s, ""}),
    test::kCaseName);

// The application's page in a hidden window, built as the program builds it, with stand-in
// tools for the sandbox's trial run.
struct BuiltApp {
  App* app = nullptr;
  std::string said;  // on stderr while it was built and started
};

BuiltApp build_and_start(const SandboxTools& tools, bool headless) {
  Config config;
  config.identity.product_name = "Korvane";
  config.identity.identifier = "dev.korvane.sandbox-test";
  WindowConfig window;
  window.label = "main";
  window.page = "/index.html";
  config.windows.push_back(window);
  config.assets = page_assets();
  config.headless = headless;
  config.sandbox = tools;

  BuiltApp built;
  ::testing::internal::CaptureStderr();
  auto app = Builder().build(std::move(config));
  if (app) {
    built.app = &test::keep(std::move(app).value());
    EXPECT_TRUE(built.app->start().ok());
  } else {
    ADD_FAILURE() << app.error();
  }
  built.said = ::testing::internal::GetCapturedStderr();
  return built;
}

bool window_sandboxed(App& app) {
  auto* window = static_cast<WebWindow*>(app.window("main"));
  return webkit_web_context_get_sandbox_enabled(webkit_web_view_get_context(window->view()));
}

TEST(ApplicationSandboxTest, AHeadlessApplicationNeverTriesTheTools) {
  const test::TempDir dir;
  const fs::path ran = dir / "ran";
  const BuiltApp built =
      build_and_start({.bwrap = stand_in(dir, "bwrap", "#!/bin/sh\ntouch '" + ran.string() + "'\n"),
                       .dbus_proxy = stand_in(dir, "xdg-dbus-proxy", kSucceeds)},
                      true);
  ASSERT_TRUE(built.app);
  EXPECT_FALSE(built.app->sandboxed());
  EXPECT_THAT(built.said, IsEmpty());
  EXPECT_FALSE(fs::exists(ran));
}

// The window's web context is made as the application decided; a trial run that hangs is given
// up after its limit, and the page runs unconfined.
TEST(ApplicationSandboxTest, TheWindowFollowsTheApplicationsDecision) {
  const test::TempDir dir;
  const struct {
    const char* name;
    std::string bwrap;
    std::chrono::milliseconds limit;
    bool hangs;  // otherwise the machine decides: confined unless run by root
  } cases[] = {
      {"hangs", "#!/bin/sh\nexec sleep 120\n", 1s, true},
      {"works", kSucceeds, 20s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BuiltApp built =
        build_and_start({.bwrap = stand_in(dir, c.name, c.bwrap),
                         .dbus_proxy = stand_in(dir, "xdg-dbus-proxy", kSucceeds),
                         .answer_limit = c.limit},
                        false);
    ASSERT_TRUE(built.app);
    EXPECT_EQ(window_sandboxed(*built.app), built.app->sandboxed());
    if (c.hangs) {
      EXPECT_FALSE(built.app->sandboxed());
      EXPECT_THAT(built.said, HasSubstr("Korvane: the page runs without a sandbox: " +
                                        (dir / c.name).string() + ": no answer within 1 s\n"));
    } else if (geteuid() == 0) {
      EXPECT_FALSE(built.app->sandboxed());
      EXPECT_THAT(built.said, HasSubstr("run as root"));
    } else {
      EXPECT_TRUE(built.app->sandboxed()) << built.said;
    }
  }
}

}  // namespace
}  // namespace korvane::shell
