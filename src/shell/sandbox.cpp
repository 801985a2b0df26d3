#include "shell/sandbox.hpp"

#include <gdk/gdkwayland.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include "shell/gobject.hpp"

namespace korvane::shell {

namespace {

std::optional<std::string> missing(const std::string& tool) {
  if (access(tool.c_str(), X_OK) == 0) return std::nullopt;
  return tool + ": " + std::strerror(errno);
}

// bubblewrap's own message is its last line of output ("bwrap: No permissions to create new
// namespace, …").
std::string last_line(const char* text) {
  std::string all = text ? text : "";
  while (!all.empty() && (all.back() == '\n' || all.back() == '\r')) all.pop_back();
  const auto newline = all.find_last_of('\n');
  return newline == std::string::npos ? all : all.substr(newline + 1);
}

// WebKit hands the web process the session bus through xdg-dbus-proxy, inside bubblewrap, with
// the bus socket bound in. Other kinds of address get no proxy and no bus, which it survives.
std::optional<std::string> missing_bus_socket(const char* address) {
  if (!address || !g_str_has_prefix(address, "unix:")) return std::nullopt;
  const char* path = std::strstr(address, "path=");
  if (!path) return std::nullopt;
  path += std::strlen("path=");
  const std::string socket(path, std::strcspn(path, ","));
  if (access(socket.c_str(), F_OK) == 0) return std::nullopt;
  return "the session bus socket " + socket + ": " + std::strerror(errno);
}

// WebKit binds the compositor's socket in by its name in the runtime folder, the one place a
// Wayland client finds it by default: a display given as a path elsewhere is never bound.
std::optional<std::string> missing_wayland_socket(const std::string& display,
                                                  const std::string& runtime_dir) {
  if (display.find('/') != std::string::npos) {
    return "the Wayland display " + display + " is not a socket's name in " + runtime_dir;
  }
  const std::string socket = runtime_dir + "/" + display;
  if (access(socket.c_str(), F_OK) == 0) return std::nullopt;
  return "the Wayland socket " + socket + ": " + std::strerror(errno);
}

using Probe = std::future<std::optional<std::string>>;

// The early probe's outcome, while nobody has collected it.
Probe& early_probe() {
  static Probe probe;
  return probe;
}

SandboxSession this_session() {
  SandboxSession session{.session_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                         .runtime_dir = g_get_user_runtime_dir()};
  if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    session.wayland_display = display ? display : "wayland-0";
  }
  return session;
}

}  // namespace

std::optional<std::string> tools_unavailable(const SandboxTools& tools, char** environment) {
  if (auto why = missing(tools.bwrap)) return why;
  if (auto why = missing(tools.dbus_proxy)) return why;
  // The web process's own sandbox: private PID, UTS and network namespaces (and a user namespace
  // when not run as root), a fresh /proc and /dev. A kernel without unprivileged user namespaces
  // or a container that masks /proc fails here exactly as it would for WebKit.
  const char* argv[] = {tools.bwrap.c_str(),
                        "--ro-bind",
                        "/",
                        "/",
                        "--proc",
                        "/proc",
                        "--dev",
                        "/dev",
                        "--unshare-pid",
                        "--unshare-uts",
                        "--unshare-net",
                        "--die-with-parent",
                        "--",
                        "true",
                        nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GErrorPtr error;
  const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), environment, G_SPAWN_DEFAULT,
                                nullptr, nullptr, &out, &err, &status, out_ptr(error));
  GCharPtr out_text(out);
  GCharPtr err_text(err);
  if (!ran) return tools.bwrap + ": " + error->message;
  if (!g_spawn_check_wait_status(status, out_ptr(error))) {
    const std::string said = last_line(err_text.get());
    return said.empty() ? tools.bwrap + ": " + error->message : said;
  }
  return std::nullopt;
}

std::optional<std::string> session_unavailable(const SandboxSession& session) {
  if (auto why = missing_bus_socket(session.session_bus)) return why;
  if (session.wayland_display)
    return missing_wayland_socket(*session.wayland_display, session.runtime_dir);
  return std::nullopt;
}

bool sandbox_disabled_by_user() {
  const char* disabled = std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
  return disabled && std::strcmp(disabled, "0") != 0;
}

void probe_sandbox_early() {
  Probe& probe = early_probe();
  if (probe.valid() || sandbox_disabled_by_user()) return;
  // A copy of the environment taken now: GTK changes the process's own while it starts.
  probe = std::async(std::launch::async, [environment = GStrvPtr(g_get_environ())] {
    return tools_unavailable({}, environment.get());
  });
}

bool use_sandbox() {
  static const bool use = [] {
    Probe probe = std::move(early_probe());
    if (sandbox_disabled_by_user()) return false;
    auto why = session_unavailable(this_session());
    if (!why) {
      if (probe.valid()) {
        why = probe.get();
      } else {
        GStrvPtr environment(g_get_environ());
        why = tools_unavailable({}, environment.get());
      }
    }
    if (why) {
      std::fprintf(stderr, "Korvane: the page runs without a sandbox: %s\n", why->c_str());
      return false;
    }
    return true;
  }();
  return use;
}

}  // namespace korvane::shell
