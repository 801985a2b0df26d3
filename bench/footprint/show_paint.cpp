// Show to painted: how long the window takes from a show (Preferences…, a click on the icon) to a
// painted page, in three ways, alternated in one process so that the machine's load falls on all
// of them alike:
//   - after a release: the web engine was let go, the page loads in new web and network
//     processes and starts up (a saved token: the list's panel) before the window appears;
//   - warm: the page was kept, the window only appears;
//   - the floor's cold start: a new web context and view in a new shown window, loading a blank
//     page, as the smallest program of this design does.
// "Painted" is the page's second animation frame after the request: the web process has laid out
// and drawn the page and handed the frame over. It prints each round and the medians; it asserts
// nothing about time.
//
// Usage: show_paint [--rounds N]   (under scripts/virtual-desktop.sh, as the page tests run)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "page/page_harness.hpp"
#include "shell/process_tuning.hpp"

namespace korvane::page_test {
namespace {

int rounds = 7;

constexpr const char* kTwoFrames =
    "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));";

double ms_since(gint64 start_us) {
  return static_cast<double>(g_get_monotonic_time() - start_us) / 1000.0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// The floor's cold start: a new context, view and window; shown at once, loading a blank page.
// `sandboxed`: its web process in bubblewrap, as Korvane's is where the desktop allows it.
double floor_cold_start(bool sandboxed) {
  const gint64 start = g_get_monotonic_time();
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  if (sandboxed) webkit_web_context_set_sandbox_enabled(context, TRUE);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 540);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  webkit_settings_set_hardware_acceleration_policy(
      webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), shell::kHardwareAcceleration);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!DOCTYPE html><html><body></body></html>",
                            nullptr);
  gtk_widget_show(window);
  test::spin_until([&] { return !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view)); }, kTimeout);
  auto painted = test::call_js(WEBKIT_WEB_VIEW(view), kTwoFrames, kTimeout);
  const double ms = ms_since(start);
  if (!painted) ADD_FAILURE() << "the floor's page never painted: " << painted.error();
  gtk_widget_destroy(window);
  g_object_unref(context);
  // Its processes end before the next round starts new ones.
  test::spin_for(std::chrono::milliseconds(500));
  return ms;
}

class ShowPaint : public PageTest {
 protected:
  void SetUp() override {
    // Shown from the start: released only once the rounds hide it, never under the harness's
    // first look at the page.
    configure = [](shell::Config& config) {
      config.windows.at(0).release_page_after_ms = 300;
      config.windows.at(0).visible = true;
    };
    // As most users have it: the page starts up into the list.
    commands.answer("get_token", "ghp_saved");
  }

  // From the show to the page's second frame in the shown window.
  // `mapped_ms`: when the window appeared.
  static double show_to_painted(Page& page, double* mapped_ms = nullptr) {
    const gint64 start = g_get_monotonic_time();
    (void)page.window().show();
    (void)page.window().focus();
    test::spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(page.window().gtk_window())); },
                     kTimeout);
    if (mapped_ms) *mapped_ms = ms_since(start);
    auto painted = page.eval_async(kTwoFrames);
    const double ms = ms_since(start);
    if (!painted) ADD_FAILURE() << "the page never painted: " << painted.error();
    return ms;
  }
};

TEST_F(ShowPaint, AfterAReleaseWarmAndTheFloorsColdStart) {
  run_page([&](Page& page) {
    std::vector<double> released, mapped, warm, floor;
    std::printf("%-6s %14s %12s %10s %16s\n", "round", "released (ms)", "(appeared)", "warm (ms)",
                "floor cold (ms)");
    for (int round = 0; round < rounds; ++round) {
      // Released: hidden past the delay.
      (void)page.window().hide();
      if (!page.spin_until([&] { return page.window().released(); })) {
        ADD_FAILURE() << "never released";
        return;
      }
      // Its processes end before the show starts new ones.
      test::spin_for(std::chrono::milliseconds(500));
      double appeared = 0;
      released.push_back(show_to_painted(page, &appeared));
      mapped.push_back(appeared);
      // The page's start-up settles before the warm show.
      page.settle();

      // Warm: hidden and shown again well within the delay.
      (void)page.window().hide();
      warm.push_back(show_to_painted(page));

      floor.push_back(floor_cold_start(page.app().sandboxed()));
      std::printf("%-6d %14.1f %12.1f %10.1f %16.1f\n", round + 1, released.back(), mapped.back(),
                  warm.back(), floor.back());
      std::fflush(stdout);
    }
    const double r = median(released), w = median(warm), f = median(floor);
    std::printf("median %14.1f %12.1f %10.1f %16.1f\n", r, median(mapped), w, f);
    std::printf("released / floor cold: %.2f; warm / floor cold: %.2f\n", r / f, w / f);
  });
}

}  // namespace
}  // namespace korvane::page_test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) korvane::page_test::rounds = std::atoi(argv[i + 1]);
  }
  return RUN_ALL_TESTS();
}
