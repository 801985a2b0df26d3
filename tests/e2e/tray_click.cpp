// Clicks an item of a program's tray menu over D-Bus, as a panel's tray host would: finds the
// program's connection on the session bus by its process id, its StatusNotifierItem and that
// item's dbusmenu, and sends the "clicked" event to the item with the given label.
//
//   tray_click LABEL [PID]   (PID defaults to $FOOTPRINT_PID, set by measure.sh --then)
//   tray_click --each-line LABEL [PID]   clicks once per line read from stdin and answers each
//                                        with a line "clicked" (for a soak that clicks thousands
//                                        of times without starting a program each time)
//   measure.sh --case "Korvane shown" build/x/src/korvane
//              --then "build/x/tests/e2e/tray_click 'Preferences…'"
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2e/status_notifier.hpp"

int main(int argc, char** argv) {
  using namespace korvane::e2e;
  using namespace std::chrono_literals;
  const bool each_line = argc > 1 && std::string(argv[1]) == "--each-line";
  if (each_line) {
    --argc;
    ++argv;
  }
  const char* pid_text = argc == 3 ? argv[2] : std::getenv("FOOTPRINT_PID");
  if ((argc != 2 && argc != 3) || !pid_text) {
    std::fprintf(stderr,
                 "usage: tray_click [--each-line] LABEL [PID]   (PID defaults to "
                 "$FOOTPRINT_PID)\n");
    return 2;
  }
  const std::string label = argv[1];
  char* end = nullptr;
  const long pid = std::strtol(pid_text, &end, 10);
  if (*pid_text == '\0' || *end != '\0' || pid <= 0) {
    std::fprintf(stderr, "tray_click: not a process id: %s\n", pid_text);
    return 2;
  }

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "tray_click: no session bus: %s\n", error->message);
    g_clear_error(&error);
    return 1;
  }
  // The program may still be starting: its item and menu appear a moment after it does.
  const auto deadline = Clock::now() + 30s;
  std::string why;
  for (;;) {
    if (auto item = item_of_process(bus, static_cast<pid_t>(pid))) {
      const TrayItemClient client(bus, *item);
      if (each_line) {
        char line[256];
        while (std::fgets(line, sizeof line, stdin)) {
          if (!client.click(label)) {
            std::fprintf(stderr, "tray_click: the click on '%s' was not answered\n", label.c_str());
            return 1;
          }
          std::printf("clicked\n");
          std::fflush(stdout);
        }
        return 0;
      }
      if (client.click(label)) return 0;
      why = "no item labelled '" + label + "' in the menu of " + item->sender + " " +
            item->object_path() + ":";
      for (const MenuNode& node : client.menu()) why += " '" + node.label + "'";
    } else {
      why = "process " + std::to_string(pid) + " exports no StatusNotifierItem on the session bus";
    }
    if (Clock::now() > deadline) break;
    g_usleep(500'000);
  }
  std::fprintf(stderr, "tray_click: %s\n", why.c_str());
  return 1;
}
