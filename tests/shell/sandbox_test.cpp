#include "shell/sandbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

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
  // The session bus address; "@" stands for a socket file of the test's own.
  std::string bus = "unix:path=@";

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

  std::string bus = param.bus;
  if (const auto at = bus.find('@'); at != std::string::npos) {
    std::ofstream(dir_ / "bus");
    bus.replace(at, 1, (dir_ / "bus").string());
  }

  const auto why = sandbox_unavailable(tools, bus.empty() ? nullptr : bus.c_str());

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
        // WebKit binds the bus socket into the sandbox, and ends the program when it is not
        // there; without a socket path it gives the page no bus, and runs on.
        ToolCase{"NoSessionBusSocket", kSucceeds, kRunnable, kSucceeds,
                 "the session bus socket /nonexistent/bus: No such file or directory",
                 "unix:path=/nonexistent/bus,guid=0123"},
        ToolCase{"AbstractSessionBus", kSucceeds, kRunnable, kSucceeds, std::nullopt,
                 "unix:abstract=/tmp/dbus-x,guid=0123"},
        ToolCase{"NoSessionBus", kSucceeds, kRunnable, kSucceeds, std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::shell
