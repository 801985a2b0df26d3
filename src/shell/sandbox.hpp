#pragma once

#include <optional>
#include <string>

namespace korvane::shell {

// The programs WebKit confines its web process with. WebKitGTK runs them from the paths it was
// built with, whatever PATH says; Debian's build uses these.
struct SandboxTools {
  std::string bwrap = "/usr/bin/bwrap";
  std::string dbus_proxy = "/usr/bin/xdg-dbus-proxy";
};

// What WebKit binds into the sandbox from the session, by the names it uses for them.
struct SandboxSession {
  const char* session_bus = nullptr;  // DBUS_SESSION_BUS_ADDRESS, may be null
  // The Wayland display's name (WAYLAND_DISPLAY, "wayland-0" when unset) when the page draws on
  // Wayland; none on X11.
  std::optional<std::string> wayland_display = std::nullopt;
  std::string runtime_dir = {};  // XDG_RUNTIME_DIR as GLib reads it
};

// Why the tools cannot confine a process here (a missing tool, a bubblewrap that cannot build its
// namespaces: no unprivileged user namespaces, a container that forbids mounting /proc, …);
// nothing when they can. Runs bubblewrap once with the namespaces and mounts WebKit asks of it.
// `environment` is the environment bubblewrap runs with ("KEY=value" strings, null-terminated).
std::optional<std::string> tools_unavailable(const SandboxTools& tools, char** environment);

// Why the session cannot be handed into the sandbox: a bus or display socket that WebKit would
// bind in and is not there makes the web process's launch fail, and WebKit then ends the whole
// program.
std::optional<std::string> session_unavailable(const SandboxSession& session);

// The user's own WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS (any value but "0") turns it off.
bool sandbox_disabled_by_user();

// Starts tools_unavailable() on a thread of its own, so that bubblewrap's run overlaps with the
// program's start-up; call it once, before GTK opens the display. Does nothing when the user
// turned the sandbox off.
void probe_sandbox_early();

// Whether the web process of this run is sandboxed, decided on the first call (after GTK has
// opened the display): off silently when the user turned it off; otherwise it is on unless the
// tools or the session say why not, which goes to stderr as one line.
bool use_sandbox();

}  // namespace korvane::shell
