#include "shell/sandbox.hpp"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "shell/gobject.hpp"
#include "support/case_name.hpp"
#include "support/temp_dir.hpp"

namespace korvane::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Stand-ins for the two programs, each a script with the given body (none: no such file) and
// mode.
struct ToolCase {
  const char* name;
  std::optional<std::string> bwrap;
  fs::perms bwrap_mode;
  std::optional<std::string> dbus_proxy;
  std::optional<std::string> why;  // a part of the reason given; none: the sandbox can be had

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
                 "killed by signal 9"}),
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

}  // namespace
}  // namespace korvane::shell
