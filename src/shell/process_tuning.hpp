#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

namespace korvane::shell {

// The engine never composites on the GPU: the window is small and mostly hidden, and this saves
// tens of MiB while it is shown with no visible change. Process tuning depends on it.
inline constexpr WebKitHardwareAccelerationPolicy kHardwareAcceleration =
    WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;

struct EnvSetting {
  std::string name;
  std::string value;
};

// What start-up changes in the process, decided from the environment the user gave it.
struct TuningPlan {
  // Kept for the life of the process; WebKit's processes inherit them.
  std::vector<EnvSetting> environment;
  // Two malloc arenas instead of eight per core.
  bool limit_malloc_arenas = false;
  // This process loads no EGL driver; the web process still does.
  bool keep_gl_driver_out = false;
};

using GetEnv = std::function<const char*(const char* name)>;

// Nothing the user set is overridden: a variable already present, even empty, stays as it is.
TuningPlan plan_process_tuning(const GetEnv& getenv, WebKitHardwareAccelerationPolicy policy);

// Applies the plan for this process's environment. Call it first in main, before any thread
// starts (setenv races with every getenv on another thread), before gtk_init and curl.
void tune_process();

// The environment as the user started the application, for the programs it starts on the
// user's behalf (the browser): they must not inherit what was set for WebKit. The process's own
// environment until tune_process has run.
char** user_environment();

}  // namespace korvane::shell
