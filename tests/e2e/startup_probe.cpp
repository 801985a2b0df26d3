// Measures how long the real program takes from its start until its tray item registers with
// the StatusNotifier watcher. Not a test: run it under a display, e.g.
//   xvfb-run -a build/default/tests/e2e/e2e_startup_probe 5
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "e2e/desktop.hpp"

int main(int argc, char** argv) {
  using namespace korvane::e2e;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    SessionBus bus;
    Watcher watcher(bus.connection());
    Korvane::Options options;
    options.bus_address = bus.address();
    Korvane app(std::move(options));
    auto item = watcher.wait_for_item(120s);
    if (!item) {
      std::fprintf(stderr, "run %d: no registration\n%s", i + 1, app.stderr_text().c_str());
      return 1;
    }
    const double ms = std::chrono::duration<double, std::milli>(item->when - app.started()).count();
    times.push_back(ms);
    std::printf("run %d: %.0f ms from start to tray registration\n", i + 1, ms);
  }
  std::sort(times.begin(), times.end());
  std::printf("median %.0f ms, min %.0f ms, max %.0f ms over %d runs\n", times[times.size() / 2],
              times.front(), times.back(), runs);
  return 0;
}
