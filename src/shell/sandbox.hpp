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

// Why the web process cannot run in WebKit's bubblewrap sandbox here (a missing tool, a
// bubblewrap that cannot build its namespaces: no unprivileged user namespaces, a container that
// forbids mounting /proc, …, or a session bus socket that is not there to be proxied into it);
// nothing when it can. Runs bubblewrap once with the namespaces and mounts WebKit asks of it.
// `session_bus` is the session bus address (DBUS_SESSION_BUS_ADDRESS), may be null.
std::optional<std::string> sandbox_unavailable(const SandboxTools& tools, const char* session_bus);

// Whether the web process of this run is sandboxed, decided on the first call: the user's own
// WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS turns it off silently; otherwise it is on unless
// sandbox_unavailable() says why not, which goes to stderr as one line.
bool use_sandbox();

}  // namespace korvane::shell
