// A stand-in for a panel's tray: owns org.kde.StatusNotifierWatcher, reports a host as present,
// and reads each item that registers (its title, icon and menu) once, as a panel does when it
// draws the icon. Without a host, tray libraries fall back to an XEmbed icon of their own, a
// path users of a panel never take.
//
//   tray_host [COMMAND [ARG...]]
//
// With a command, runs it beside the host and ends with its exit status; without one, runs
// until it is stopped.
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

#include "e2e/status_notifier.hpp"
#include "support/main_loop.hpp"

namespace {

using namespace korvane::e2e;
using namespace std::chrono_literals;
using korvane::test::spin_until;

volatile std::sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGTERM, on_stop);
  std::signal(SIGINT, on_stop);
  try {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      std::fprintf(stderr, "tray_host: no session bus: %s\n", error->message);
      g_clear_error(&error);
      return 1;
    }
    Watcher watcher(bus);

    pid_t child = -1;
    if (argc > 1) {
      const int failed = posix_spawnp(&child, argv[1], nullptr, nullptr, argv + 1, environ);
      if (failed) {
        std::fprintf(stderr, "tray_host: cannot run %s: %s\n", argv[1], std::strerror(failed));
        return 127;
      }
    }

    std::size_t read = 0;
    int status = 0;
    while (!stop_requested) {
      spin_until([&] { return stop_requested || watcher.items().size() > read; }, 200ms);
      for (; read < watcher.items().size(); ++read) {
        const TrayItemClient item(bus, watcher.items()[read]);
        item.title();
        item.text("IconName");
        item.text("IconThemePath");
        item.menu();
      }
      if (child > 0 && waitpid(child, &status, WNOHANG) == child) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    if (child > 0) {
      kill(child, SIGTERM);
      waitpid(child, &status, 0);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tray_host: %s\n", e.what());
    return 1;
  }
}
