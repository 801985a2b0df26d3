// The start-up tuning, in a process tuned as the application's is (its own main, before any
// thread starts). The page must load and look the same as in an untuned process — rendered by a
// child of this program that skips the tuning — while the GL driver, the memory-pressure poller
// and the JIT are gone. A WebKit or libglvnd update that stops honouring a setting fails here.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "page/page_harness.hpp"
#include "page/web_process.hpp"
#include "shell/process.hpp"
#include "shell/process_tuning.hpp"
#include "support/temp_dir.hpp"
#include "support/web_harness.hpp"

namespace korvane::page_test {
namespace {

using shell::kHardwareAcceleration;
using shell::plan_process_tuning;
using shell::TuningPlan;

// ---------------------------------------------------------------------------------------------
// What is set, from what the user set.

struct PlanCase {
  const char* name;
  std::map<std::string, std::string> user_env;
  WebKitHardwareAccelerationPolicy policy;
  std::vector<std::string> expected_env;  // NAME=VALUE in order
  bool limit_arenas;
  bool keep_gl_driver_out;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class PlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, LeavesWhatTheUserSetAlone) {
  const PlanCase& c = GetParam();
  const TuningPlan plan = plan_process_tuning(
      [&](const char* name) -> const char* {
        auto it = c.user_env.find(name);
        return it == c.user_env.end() ? nullptr : it->second.c_str();
      },
      c.policy);
  std::vector<std::string> env;
  for (const auto& setting : plan.environment) env.push_back(setting.name + "=" + setting.value);
  EXPECT_EQ(env, c.expected_env);
  EXPECT_EQ(plan.limit_malloc_arenas, c.limit_arenas);
  EXPECT_EQ(plan.keep_gl_driver_out, c.keep_gl_driver_out);
}

constexpr auto kNever = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
const std::vector<std::string> kAll = {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR=1", "JSC_useJIT=0",
                                       "GALLIUM_DRIVER=softpipe"};

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanTest,
    ::testing::Values(
        PlanCase{"Nothing_set", {}, kNever, kAll, true, true},
        PlanCase{"Monitor_chosen_by_the_user",
                 {{"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "0"}},
                 kNever,
                 {"JSC_useJIT=0", "GALLIUM_DRIVER=softpipe"},
                 true,
                 true},
        PlanCase{"Jit_chosen_by_the_user",
                 {{"JSC_useJIT", "1"}},
                 kNever,
                 {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR=1", "GALLIUM_DRIVER=softpipe"},
                 true,
                 true},
        PlanCase{"Empty_value_counts_as_set",
                 {{"JSC_useJIT", ""},
                  {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", ""},
                  {"GALLIUM_DRIVER", ""}},
                 kNever,
                 {},
                 true,
                 true},
        PlanCase{"Arena_count_chosen_by_the_user",
                 {{"MALLOC_ARENA_MAX", "8"}},
                 kNever,
                 kAll,
                 false,
                 true},
        PlanCase{"Arena_count_among_the_tunables",
                 {{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=4"}},
                 kNever,
                 kAll,
                 false,
                 true},
        PlanCase{"Other_tunables",
                 {{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0"}},
                 kNever,
                 kAll,
                 true,
                 true},
        PlanCase{"Egl_vendor_directories_chosen_by_the_user",
                 {{"__EGL_VENDOR_LIBRARY_DIRS", "/opt/egl"}},
                 kNever,
                 kAll,
                 true,
                 false},
        PlanCase{"Egl_vendor_files_chosen_by_the_user",
                 {{"__EGL_VENDOR_LIBRARY_FILENAMES", "/opt/egl/10_nvidia.json"}},
                 kNever,
                 kAll,
                 true,
                 false},
        PlanCase{"Software_renderer_chosen_by_the_user",
                 {{"GALLIUM_DRIVER", "llvmpipe"}},
                 kNever,
                 {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR=1", "JSC_useJIT=0"},
                 true,
                 true},
        PlanCase{"Acceleration_on_demand_needs_the_driver",
                 {},
                 WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS,
                 {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR=1", "JSC_useJIT=0"},
                 true,
                 false}),
    kCaseName);

// ---------------------------------------------------------------------------------------------
// The tuned process against an untuned one.

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Mapped files of the software GL stack and of any EGL driver.
std::vector<std::string> gl_driver_mappings(pid_t pid) {
  std::vector<std::string> found;
  for (const auto& line : lines_of(read_file("/proc/" + std::to_string(pid) + "/maps"))) {
    for (const char* part : {"libLLVM", "swrast", "/dri/", "libgallium", "libEGL_"}) {
      if (line.find(part) != std::string::npos) {
        found.push_back(line.substr(line.find('/')));
        break;
      }
    }
  }
  return found;
}

// Anonymous executable memory: where a JIT puts its code.
std::vector<std::string> anonymous_executable_mappings(pid_t pid) {
  std::vector<std::string> found;
  for (const auto& line : lines_of(read_file("/proc/" + std::to_string(pid) + "/maps"))) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    if (perms.size() > 2 && perms[2] == 'x' && path.empty()) found.push_back(range + " " + perms);
  }
  return found;
}

std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::string name = read_file(task.path().string() + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> environment_of(pid_t pid) {
  std::vector<std::string> entries;
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/environ");
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\0', start);
    entries.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return entries;
}

// The environment the user started this test with.
const std::vector<std::string>& environ_of_user() {
  static const std::vector<std::string> entries = [] {
    std::vector<std::string> all;
    for (char** entry = shell::user_environment(); *entry; ++entry) all.emplace_back(*entry);
    return all;
  }();
  return entries;
}

// Shows the window and writes what the X server holds of it, once two grabs a little apart
// agree (the first frames after mapping may still be unpainted).
void capture_window(Page& page, const std::string& path) {
  GdkDisplay* display = gdk_display_get_default();
  // In the bottom right corner, clear of the centred windows that other tests show on the same
  // display at the same time: the X server holds no pixels for a covered part of a window.
  GtkWindow* toplevel = page.window().gtk_window();
  GdkRectangle screen;
  gdk_monitor_get_geometry(gdk_display_get_monitor(display, 0), &screen);
  int width = 0, height = 0;
  gtk_window_get_size(toplevel, &width, &height);
  gtk_window_move(toplevel, screen.x + screen.width - width, screen.y + screen.height - height);
  ASSERT_TRUE(page.window().show());
  page.wait_for("document.visibilityState === 'visible'");
  // The pointer starts over the centred window; away from it nothing is drawn hovered.
  gdk_device_warp(gdk_seat_get_pointer(gdk_display_get_default_seat(display)),
                  gdk_display_get_default_screen(display), 0, 0);
  page.wait_for("!document.querySelector('body :hover') && document.getAnimations().length === 0");
  auto painted = page.eval_async(
      "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
  ASSERT_TRUE(painted) << painted.error();

  GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(page.view())));
  ASSERT_NE(window, nullptr);
  std::string previous;
  for (int attempt = 0; attempt < 50; ++attempt) {
    page.spin_until([] { return false; }, std::chrono::milliseconds(100));
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                                   gdk_window_get_height(window));
    ASSERT_NE(pixbuf, nullptr);
    const std::string pixels(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(pixbuf)),
                             gdk_pixbuf_get_byte_length(pixbuf));
    if (pixels == previous) {
      GError* error = nullptr;
      const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
      g_object_unref(pixbuf);
      ASSERT_TRUE(saved) << (error ? error->message : "");
      return;
    }
    previous = pixels;
    g_object_unref(pixbuf);
  }
  FAIL() << "the window kept changing";
}

// The settings panel as it shows after start-up, without a token.
void show_start_page(Page& page, const std::string& path) {
  page.wait_for("document.getElementById('token-hint').textContent !== ''");
  capture_window(page, path);
}

// Pixels of a PNG file as RGBA rows, with its size first.
std::string pixels_of(const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!pixbuf) {
    ADD_FAILURE() << "cannot read " << path << ": " << (error ? error->message : "");
    if (error) g_error_free(error);
    return {};
  }
  std::string pixels = std::to_string(gdk_pixbuf_get_width(pixbuf)) + "x" +
                       std::to_string(gdk_pixbuf_get_height(pixbuf)) + ":";
  pixels.append(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(pixbuf)),
                gdk_pixbuf_get_byte_length(pixbuf));
  g_object_unref(pixbuf);
  return pixels;
}

class TunedProcessTest : public PageTest {};

TEST_F(TunedProcessTest, PageLooksTheSameWithoutGlDriverPollerOrJit) {
  test::TempDir dir;
  const std::string reference = (dir.path() / "untuned.png").string();
  const std::string tuned = (dir.path() / "tuned.png").string();

  // The untuned child runs first, also because the first GTK program on a fresh X server probes
  // GLX (loading the software renderer) to cache the server's GL visuals on its root window; a
  // desktop session has done that long before the application starts.
  {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<char*> argv = {const_cast<char*>(self.c_str()),
                               const_cast<char*>("--untuned-reference"),
                               const_cast<char*>(reference.c_str()), nullptr};
    gint status = 0;
    GError* error = nullptr;
    const gboolean ran =
        g_spawn_sync(nullptr, argv.data(), shell::user_environment(), G_SPAWN_DEFAULT, nullptr,
                     nullptr, nullptr, nullptr, &status, &error);
    ASSERT_TRUE(ran) << (error ? error->message : "");
    ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << "the untuned process failed";
  }

  run_page([&](Page& page) {
    show_start_page(page, tuned);
    // The page ran its scripts (it asked for the token and the provider) and renders.
    EXPECT_GE(page.commands().count("get_token"), 1u);
    EXPECT_EQ(pixels_of(tuned), pixels_of(reference))
        << "tuned: " << tuned << ", untuned: " << reference;
    // The window is shown and painted: whatever the engine could load lazily is loaded.
    EXPECT_EQ(gl_driver_mappings(getpid()), std::vector<std::string>{});
    for (const auto& name : thread_names(getpid())) {
      EXPECT_EQ(name.find("PressureMonitor"), std::string::npos) << name;
      EXPECT_EQ(name.find("llvmpipe"), std::string::npos) << name;
    }

    const pid_t web = web_process_of_this_one();
    ASSERT_NE(web, 0) << "no web process";
    EXPECT_EQ(anonymous_executable_mappings(web), std::vector<std::string>{});
    // It inherits the user's EGL settings, so it can still render with the driver, and opens
    // its display (which it never draws with) with Mesa's lighter software renderer.
    const auto web_environment = environment_of(web);
    for (const auto& entry : web_environment) {
      EXPECT_NE(entry.rfind("__EGL_VENDOR_LIBRARY", 0), 0u) << entry;
    }
    EXPECT_NE(std::find(web_environment.begin(), web_environment.end(), "GALLIUM_DRIVER=softpipe"),
              web_environment.end());
  });
  if (HasFailure()) {
    // Kept in the working directory for a look.
    for (const auto& picture : {tuned, reference}) {
      std::error_code ignored;
      std::filesystem::copy_file(
          picture, "tuned_process_" + std::filesystem::path(picture).filename().string(),
          std::filesystem::copy_options::overwrite_existing, ignored);
    }
  }
}

// The browser opened for the user must not run with the settings made for our WebKit.
TEST(TunedEnvironmentTest, ProgramsStartedForTheUserGetTheUserEnvironment) {
  test::TempDir dir;
  const std::string out = (dir / "env.txt").string();
  const std::string done = (dir / "done").string();
  ASSERT_TRUE(shell::start_program("sh", {"-c", "env > \"$0\" && touch \"$1\"", out, done}));
  ASSERT_TRUE(test::spin_until([&] { return std::filesystem::exists(done); }));
  const auto entries = lines_of(read_file(out));
  for (const auto& setting :
       shell::plan_process_tuning([](const char*) -> const char* { return nullptr; },
                                  kHardwareAcceleration)
           .environment) {
    const std::string entry = setting.name + "=" + setting.value;
    const char* ours = std::getenv(setting.name.c_str());
    // Set here unless the test's caller set it; never handed on when we set it.
    const bool user_set =
        std::find_if(environ_of_user().begin(), environ_of_user().end(), [&](const std::string& e) {
          return e.rfind(setting.name + "=", 0) == 0;
        }) != environ_of_user().end();
    if (user_set) continue;
    EXPECT_STREQ(ours, setting.value.c_str());
    EXPECT_EQ(std::count(entries.begin(), entries.end(), entry), 0) << entry;
  }
}

std::string untuned_reference_path;

// Runs only in the untuned child (see main).
TEST_F(TunedProcessTest, DISABLED_UntunedReference) {
  run_page([&](Page& page) { show_start_page(page, untuned_reference_path); });
}

}  // namespace
}  // namespace korvane::page_test

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--untuned-reference") == 0) {
    korvane::page_test::untuned_reference_path = argv[2];
    int child_argc = 3;
    char filter[] = "--gtest_filter=TunedProcessTest.DISABLED_UntunedReference";
    char also[] = "--gtest_also_run_disabled_tests";
    char* child_argv[] = {argv[0], filter, also, nullptr};
    ::testing::InitGoogleTest(&child_argc, child_argv);
    return RUN_ALL_TESTS();
  }
  // As the application does, before anything else.
  korvane::shell::tune_process();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
