#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

namespace korvane::shell {

// The programs WebKit confines its web process with. WebKitGTK runs them from the paths it was
// built with, whatever PATH says; Debian's build uses these.
struct SandboxTools {
  std::string bwrap = "/usr/bin/bwrap";
  std::string dbus_proxy = "/usr/bin/xdg-dbus-proxy";
  // bubblewrap's trial run takes milliseconds; one that has not ended by then is stuck (a hung
  // mount, a frozen namespace set-up), and start-up does not wait for it any longer.
  std::chrono::milliseconds answer_limit = std::chrono::seconds(5);
};

// What WebKit binds into the sandbox from the session, by the names it uses for them, and who
// runs the program.
struct SandboxSession {
  const char* session_bus = nullptr;  // DBUS_SESSION_BUS_ADDRESS, may be null
  // The Wayland display's name (WAYLAND_DISPLAY, "wayland-0" when unset) when the page draws on
  // Wayland; none on X11.
  std::optional<std::string> wayland_display = std::nullopt;
  std::string runtime_dir = {};  // XDG_RUNTIME_DIR as GLib reads it
  uid_t effective_user = geteuid();
};

// Why the tools cannot confine a process here (a missing tool, a bubblewrap that cannot build its
// namespaces: no unprivileged user namespaces, a container that forbids mounting /proc, …, or
// one that gives no answer within the tools' limit); nothing when they can. Runs bubblewrap once
// with the namespaces and mounts WebKit asks of it, and judges it by its exit status alone.
// `environment` is the environment bubblewrap runs with ("KEY=value" strings, null-terminated).
std::optional<std::string> tools_unavailable(const SandboxTools& tools, char** environment);

// Why the session cannot be handed into the sandbox: a bus or display socket that WebKit would
// bind in and is not there makes the web process's launch fail, and WebKit then ends the whole
// program.
std::optional<std::string> session_unavailable(const SandboxSession& session);

// Why the sandbox would not hold against its own process: bubblewrap run by root leaves the web
// process root's capabilities (WebKit asks for no user namespace and drops none), with which it
// could undo its own confinement.
std::optional<std::string> privileges_unsafe(uid_t effective_user);

// The user's own WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS (any value but "0") turns it off.
bool sandbox_disabled_by_user();

// Whether the web process of this run is sandboxed. bubblewrap's trial run starts when the probe
// is made, on a thread of its own, so that it overlaps with GTK's start; settle() then decides,
// before any WebKit process exists: a process started meanwhile could otherwise hold what the
// trial run is judged by.
class SandboxProbe {
 public:
  // Starts the trial run, unless the user turned the sandbox off.
  explicit SandboxProbe(SandboxTools tools = {});
  SandboxProbe(const SandboxProbe&) = delete;
  SandboxProbe& operator=(const SandboxProbe&) = delete;

  // The decision, once: off silently when the user turned it off; otherwise on unless the
  // session, the tools (waited for no longer than their limit) or the user running the program
  // say why not, which goes to stderr as one line.
  bool settle(const SandboxSession& session);

 private:
  SandboxTools tools_;
  std::future<std::optional<std::string>> answer_;
};

}  // namespace korvane::shell
