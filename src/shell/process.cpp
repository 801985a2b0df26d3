#include "shell/process.hpp"

#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <system_error>

#include "shell/process_tuning.hpp"

namespace korvane::shell {

namespace {

// Spawn attributes and file actions, destroyed however start_program leaves.
struct SpawnSetup {
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
};

void reap(GPid pid, gint /*status*/, gpointer /*data*/) { g_spawn_close_pid(pid); }

}  // namespace

Result<void> start_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  // The child gets the standard streams and nothing else of ours: no sockets, no pipes.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  // Signals this process ignores or blocks (a worker thread may block some) would otherwise
  // stay ignored or blocked in the opener and in the browser it starts.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  // posix_spawnp reports a failed exec (program missing, not executable) as its own result.
  // The browser gets the user's environment, not the settings made for our WebKit.
  const int error = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes,
                                 argv.data(), user_environment());
  if (error != 0) return Error{std::generic_category().message(error)};
  g_child_watch_add(pid, reap, nullptr);
  return {};
}

}  // namespace korvane::shell
