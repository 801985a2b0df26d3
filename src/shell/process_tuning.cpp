#include "shell/process_tuning.hpp"

#include <dlfcn.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace korvane::shell {

namespace {

constexpr const char* kEglVendorDirs = "__EGL_VENDOR_LIBRARY_DIRS";
constexpr const char* kEglVendorFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";
constexpr const char* kGalliumDriver = "GALLIUM_DRIVER";

// Filled once, before any thread starts; read-only afterwards.
struct UserEnvironment {
  std::vector<std::string> entries;
  std::vector<char*> pointers;
};
UserEnvironment* saved_environment = nullptr;

void save_user_environment() {
  auto* saved = new UserEnvironment;
  for (char** entry = environ; *entry; ++entry) saved->entries.emplace_back(*entry);
  for (auto& entry : saved->entries) saved->pointers.push_back(entry.data());
  saved->pointers.push_back(nullptr);
  saved_environment = saved;
}

// WebKit opens an EGL display while its web context is built, even when it will never composite
// on the GPU, and the driver brings the software renderer (libLLVM, swrast: ~22 MiB and two
// threads) into this process. libglvnd's libEGL reads its vendor list once per process, on the
// first call that needs it: make that call now, with the list pointing at no directory, and
// restore the variable before anything else runs, so the web process (which renders with EGL)
// inherits the user's environment. WebKit then finds no display and shares no GPU buffers with
// the web process, which is what the NEVER policy means anyway.
void keep_gl_driver_out() {
  // Only when WebKit brought libEGL in; never load it for this.
  void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (!egl) return;
  using QueryString = const char* (*)(void* display, int name);
  constexpr int kEglExtensions = 0x3055;
  if (auto query = reinterpret_cast<QueryString>(dlsym(egl, "eglQueryString"))) {
    // Not a directory, so no vendor file is found whatever the machine holds.
    setenv(kEglVendorDirs, "/dev/null", 1);
    // The client extensions of no display: answered from the vendor list, which this loads.
    query(nullptr, kEglExtensions);
    unsetenv(kEglVendorDirs);
  }
  dlclose(egl);
}

bool is_set(const GetEnv& getenv, const char* name) { return getenv(name) != nullptr; }

}  // namespace

TuningPlan plan_process_tuning(const GetEnv& getenv, WebKitHardwareAccelerationPolicy policy) {
  TuningPlan plan;
  // The UI process polls /proc/meminfo every 5 s to tell the web process to drop caches under
  // system memory pressure, and the web process reads its own smaps every 30 s. The page is small
  // and keeps no memory cache (document-viewer model): both only wake an idle machine up.
  if (!is_set(getenv, "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR")) {
    plan.environment.push_back({"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1"});
  }
  // The page's scripts run for a few milliseconds per refresh: the interpreter is fast enough,
  // and without the JIT the web process reserves no executable memory.
  if (!is_set(getenv, "JSC_useJIT")) plan.environment.push_back({"JSC_useJIT", "0"});

  // The web process cannot start without an EGL display, even when it never draws with GL.
  // Where Mesa has no GPU driver it opens its software renderer, and llvmpipe (the default one)
  // sets up LLVM's code generator for shaders that never run; softpipe starts without it. Only
  // Mesa's choice among its software renderers reads this variable.
  if (policy == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER && !is_set(getenv, kGalliumDriver)) {
    plan.environment.push_back({kGalliumDriver, "softpipe"});
  }

  const char* tunables = getenv("GLIBC_TUNABLES");
  plan.limit_malloc_arenas = !is_set(getenv, "MALLOC_ARENA_MAX") &&
                             !(tunables && std::strstr(tunables, "glibc.malloc.arena_max"));

  plan.keep_gl_driver_out = policy == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER &&
                            !is_set(getenv, kEglVendorDirs) && !is_set(getenv, kEglVendorFiles);
  return plan;
}

void tune_process() {
  if (saved_environment) return;
  save_user_environment();
  const TuningPlan plan = plan_process_tuning([](const char* name) { return std::getenv(name); },
                                              kHardwareAcceleration);
  // Worker threads would each get an arena of their own (64 MiB reserved, a few MiB touched)
  // for a handful of small allocations per minute.
  if (plan.limit_malloc_arenas) mallopt(M_ARENA_MAX, 2);
  if (plan.keep_gl_driver_out) keep_gl_driver_out();
  for (const auto& setting : plan.environment) {
    setenv(setting.name.c_str(), setting.value.c_str(), 1);
  }
}

char** user_environment() {
  return saved_environment ? saved_environment->pointers.data() : environ;
}

}  // namespace korvane::shell
